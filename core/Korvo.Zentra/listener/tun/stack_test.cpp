// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/tun/stack.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/outbound/direct.h"
#include "common/net/packet/packet.h"
#include "listener/tun/handler.h"
#include "common/ippacket/fragments_testing.h"
#include "listener/tun/packet.h"
#include "log/log.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"
#include "testing/ports.h"
#include "testing/wait_until.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

namespace zentra::listener::tun {
namespace {

namespace netip = common::netip;
using namespace std::chrono_literals;

AddrPort StackAP(const char* text) { return *netip::ParseAddrPort(text); }

// Ends every stream at once and answers echoes itself: the flows are what
// a test's handler is about.
class FlowHandler : public StackHandler {
 public:
  Task<Result<void>> NewConnection(common::net::ConnPtr conn, bridge::InboundContext) override {
    (void)conn->Close();
    co_return Result<void>{};
  }
  Task<Result<std::optional<component::dialer::Control>>> PrepareConnection(std::string, netip::Addr,
                                                                           netip::Addr) override {
    co_return std::optional<component::dialer::Control>();
  }
};

// Records what reaches it; streams and flows end at once unless hijacked.
class CountingHandler final : public FlowHandler {
 public:
  Task<Result<void>> NewPacketConnection(common::net::PacketConnPtr conn, bridge::InboundContext m) override {
    return hijack.NewPacketConnection(std::move(conn), std::move(m));
  }
  Handler hijack{nullptr, {StackAP("198.18.0.2:53")}, true};
};

std::vector<std::byte> TcpSyn(const AddrPort& from, const AddrPort& to) {
  // A UDP packet of the right size turned into a TCP SYN header.
  std::vector<std::byte> p(40, std::byte{0});
  p[0] = std::byte{0x45};
  p[3] = std::byte{40};
  p[8] = std::byte{64};
  p[9] = std::byte{6};
  std::memcpy(&p[12], from.Addr().data(), 4);
  std::memcpy(&p[16], to.Addr().data(), 4);
  p[20] = static_cast<std::byte>(from.Port() >> 8);
  p[21] = static_cast<std::byte>(from.Port());
  p[22] = static_cast<std::byte>(to.Port() >> 8);
  p[23] = static_cast<std::byte>(to.Port());
  p[32] = std::byte{0x50};
  p[33] = std::byte{packet::kSyn};
  return p;
}

void InjectOn(Stack& s, std::vector<std::byte> p) {
  zentra::testing::RunIn(s.Context().get_executor(), [&] { s.Inject(p); });
}

StackPtr LoopbackStack(std::size_t max_tcp, std::chrono::seconds udp_timeout = 300s) {
  StackOptions o;
  // The NAT listens on the prefix's own address; loopback needs no device.
  o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
  o.Handler = std::make_shared<CountingHandler>();
  o.MaxTCPEntries = max_tcp;
  o.UDPTimeout = udp_timeout;
  auto s = NewStack("system", std::move(o));
  EXPECT_TRUE(s);
  EXPECT_TRUE((*s)->Start());
  return *s;
}

TEST(TunStack, StackNames) {
  for (const char* name : {"gvisor", "system", "mixed"}) EXPECT_TRUE(NewStack(name, {})) << name;
  auto unknown = NewStack("unknown", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ErrUnknownStack);
}

TEST(TunStack, NatAddressFollowsTheDevice) {
  EXPECT_EQ(NatAddress(*netip::ParsePrefix("198.18.0.1/30")).String(), "198.18.0.2");
  EXPECT_EQ(NatAddress(*netip::ParsePrefix("fdfe:dcba:9876::1/126")).String(), "fdfe:dcba:9876::2");
  EXPECT_EQ(NatAddress(*netip::ParsePrefix("10.0.0.255/16")).String(), "10.0.1.0");
}

TEST(TunStack, NatTableIsBoundedAndTakesOnlyNewConnections) {
  auto s = LoopbackStack(2);
  InjectOn(*s, TcpSyn(StackAP("10.0.0.9:1000"), StackAP("1.2.3.4:80")));
  InjectOn(*s, TcpSyn(StackAP("10.0.0.9:1001"), StackAP("1.2.3.4:80")));
  InjectOn(*s, TcpSyn(StackAP("10.0.0.9:1002"), StackAP("1.2.3.4:80")));  // no room
  EXPECT_EQ(s->Counters().tcp_entries, 2u);
  // A segment of no known connection that is not a SYN opens nothing.
  auto ack = TcpSyn(StackAP("10.0.0.9:1003"), StackAP("1.2.3.4:80"));
  ack[33] = std::byte{packet::kAck};
  InjectOn(*s, ack);
  EXPECT_EQ(s->Counters().tcp_entries, 2u);
  // Malformed packets are counted and dropped.
  auto bad = TcpSyn(StackAP("10.0.0.9:1004"), StackAP("1.2.3.4:80"));
  bad[0] = std::byte{0x43};
  InjectOn(*s, bad);
  EXPECT_EQ(s->Counters().dropped, 1u);
  EXPECT_TRUE(s->Close());
}

TEST(TunStack, IdleHijackedFlowEndsWithoutError) {
  testing::LogCapture logs;
  log::SetLevel(log::LogLevel::Debug);
  auto s = LoopbackStack(16);
  // No DNS handler is installed: the query gets no answer and the flow idles.
  auto query = packet::BuildUDP(StackAP("127.0.0.1:40000"), StackAP("198.18.0.2:53"),
                                std::as_bytes(std::span("\x12\x34", 2)));
  const auto injected = std::chrono::steady_clock::now();
  InjectOn(*s, query);
  EXPECT_EQ(s->Counters().udp_flows, 1u);
  EXPECT_TRUE(logs.WaitFor("[DNS] hijack udp:198.18.0.2:53 from 127.0.0.1:40000"));
  // The flow lives out its read deadline of 10 s, then goes.
  EXPECT_TRUE(zentra::testing::WaitUntil([&] { return s->Counters().udp_flows == 0; }));
  EXPECT_GE(zentra::testing::Since(injected), 9s) << "the flow ended before its deadline";
  EXPECT_EQ(s->Counters().udp_flows, 0u);
  EXPECT_FALSE(logs.Has("udp flow ended"));
  log::SetLevel(log::LogLevel::Info);
  EXPECT_TRUE(s->Close());
}

TEST(TunStack, UdpFlowsAreBoundedAndEndWhenIdle) {
  StackOptions o;
  o.Handler = std::make_shared<CountingHandler>();
  o.MaxUDPFlows = 2;
  o.UDPTimeout = 1s;
  auto s = *NewStack("system", std::move(o));
  ASSERT_TRUE(s->Start());
  for (const char* from : {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"})
    InjectOn(*s, packet::BuildUDP(StackAP(from), StackAP("198.18.0.2:53"), {}));
  EXPECT_EQ(s->Counters().udp_flows, 2u);
  // The hijacked flows read with their own 10 s deadline; the stack's
  // timeout of 1 s ends them first.
  EXPECT_TRUE(zentra::testing::WaitUntil([&] { return s->Counters().udp_flows == 0; }, 8s));
  EXPECT_EQ(s->Counters().udp_flows, 0u);
  EXPECT_TRUE(s->Close());
}

// A device over a datagram socket pair: the test plays the kernel's side.
// With `header` (`kVnetHeaderSize`) its frames carry the offload header, and
// the stack's runs of replies come as one frame each, cut here.
class PairDevice final : public Device {
 public:
  explicit PairDevice(std::size_t header = 0) : header_(header) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0);
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  }
  ~PairDevice() override { (void)Close(); }
  int Fd() const override { return fds_[0]; }
  const std::string& Name() const override { return name_; }
  const DeviceOptions& Options() const override { return o_; }
  std::size_t FrameHeader() const override { return header_; }
  Result<void> Close() override {
    for (int& fd : fds_)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    return {};
  }
  void Send(const std::vector<std::byte>& pkt) const {
    std::vector<std::byte> frame(header_);
    frame.insert(frame.end(), pkt.begin(), pkt.end());
    ASSERT_GT(::write(fds_[1], frame.data(), frame.size()), 0);
  }
  // The next packet the stack wrote, or none within a second.
  std::optional<packet::View> Next(std::vector<std::byte>& buf) {
    if (cut_.empty()) {
      pollfd p{fds_[1], POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) return std::nullopt;
      std::vector<std::byte> frame(65536 + header_);
      const ssize_t n = ::read(fds_[1], frame.data(), frame.size());
      if (n <= static_cast<ssize_t>(header_)) return std::nullopt;
      frame.resize(static_cast<std::size_t>(n));
      Cut(frame);
    }
    if (cut_.empty()) return std::nullopt;
    buf = std::move(cut_.front());
    cut_.pop_front();
    return packet::Parse(buf);
  }

 private:
  // A frame's UDP datagrams: a run is cut at the segment size its offload
  // header gives (as the kernel would), each piece behind the run's headers.
  void Cut(const std::vector<std::byte>& frame) {
    std::vector<std::byte> pkt(frame.begin() + static_cast<std::ptrdiff_t>(header_), frame.end());
    std::uint16_t seg = 0;
    if (header_ == kVnetHeaderSize && std::to_integer<int>(frame[1]) != 0) std::memcpy(&seg, &frame[4], 2);
    auto v = packet::Parse(pkt);
    if (seg == 0 || !v || v->proto != packet::kUDP) {
      cut_.push_back(std::move(pkt));
      return;
    }
    const AddrPort src(v->src, v->sport), dst(v->dst, v->dport);
    for (std::size_t at = v->payload; at < v->size; at += seg) {
      const auto piece = std::span(pkt).subspan(at, std::min<std::size_t>(seg, v->size - at));
      cut_.push_back(packet::BuildUDP(src, dst, piece));
    }
  }

  std::size_t header_;
  std::deque<std::vector<std::byte>> cut_;
  int fds_[2] = {-1, -1};
  std::string name_ = "pair";
  DeviceOptions o_;
};

// Answers every datagram as if from 3.3.3.3:9 and counts the flows; port 53
// is its own.
class AnsweringHandler final : public FlowHandler {
 public:
  Task<Result<void>> NewPacketConnection(common::net::PacketConnPtr conn, bridge::InboundContext) override {
    flows.fetch_add(1);
    std::vector<std::byte> buf(2048);
    const common::net::Addr from{"udp", "3.3.3.3", 9};
    for (;;) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got) break;
      Record(got->from.String());
      const auto reply = std::span(buf).first(got->size);
      (void)co_await conn->WriteTo(reply, from);
    }
    co_return Result<void>{};
  }
  bool ShouldHijackDns(const AddrPort& dst) const override { return dst.Port() == 53; }
  void Record(std::string from) {
    std::lock_guard lock(mu);
    reads.push_back(std::move(from));
  }
  std::atomic<int> flows{0};
  std::mutex mu;
  std::vector<std::string> reads;
};

TEST(TunStack, EndpointIndependentNatSharesOneFlowPerClientPort) {
  struct Case {
    bool independent;
    int flows;
    std::vector<std::string> reply_sources;  // of the two datagrams not hijacked
  };
  const Case cases[] = {
      {true, 2, {"3.3.3.3:9", "3.3.3.3:9"}},
      {false, 3, {"1.1.1.1:7", "2.2.2.2:7"}},
  };
  for (const auto& c : cases) {
    PairDevice dev;
    auto handler = std::make_shared<AnsweringHandler>();
    StackOptions o;
    o.Dev = &dev;
    o.Handler = handler;
    o.EndpointIndependentNat = c.independent;
    auto s = *NewStack("system", std::move(o));
    ASSERT_TRUE(s->Start());
    const auto client = StackAP("10.0.0.1:5000");
    dev.Send(packet::BuildUDP(client, StackAP("1.1.1.1:7"), std::as_bytes(std::span("a", 1))));
    std::vector<std::byte> buf;
    auto first = dev.Next(buf);
    ASSERT_TRUE(first) << c.independent;
    const std::string first_source = AddrPort(first->src, first->sport).String();
    EXPECT_EQ(AddrPort(first->dst, first->dport), client);
    dev.Send(packet::BuildUDP(client, StackAP("2.2.2.2:7"), std::as_bytes(std::span("b", 1))));
    auto second = dev.Next(buf);
    ASSERT_TRUE(second) << c.independent;
    EXPECT_EQ((std::vector<std::string>{first_source, AddrPort(second->src, second->sport).String()}),
              c.reply_sources);
    // A hijacked destination keeps a flow of its own; its replies come from it.
    dev.Send(packet::BuildUDP(client, StackAP("198.18.0.2:53"), std::as_bytes(std::span("c", 1))));
    auto third = dev.Next(buf);
    ASSERT_TRUE(third);
    EXPECT_EQ(AddrPort(third->src, third->sport).String(), "198.18.0.2:53");
    EXPECT_EQ(handler->flows.load(), c.flows) << c.independent;
    {
      // Each datagram is read with its own destination.
      std::lock_guard lock(handler->mu);
      EXPECT_EQ(handler->reads, (std::vector<std::string>{"1.1.1.1:7", "2.2.2.2:7", "198.18.0.2:53"}));
    }
    EXPECT_TRUE(s->Close());
  }
}

// Reads each flow as the bridge does (the zero-copy read) and sends every
// datagram straight back.
// With `beside`, the replies are written from that context's thread, in the
// order read, as the tunnel's sessions running beside the flow write them.
class EchoingHandler final : public FlowHandler {
 public:
  explicit EchoingHandler(asio::io_context* beside = nullptr) : beside_(beside) {}
  Task<Result<void>> NewPacketConnection(common::net::PacketConnPtr conn, bridge::InboundContext) override {
    std::shared_ptr<common::net::packet::EnhancePacketConn> pc(common::net::packet::NewEnhancePacketConn(std::move(conn)));
    for (;;) {
      auto got = co_await pc->WaitReadFrom();
      if (got.err) break;
      std::vector<std::byte> copy(got.data.begin(), got.data.end());
      got.put();
      if (beside_ != nullptr) {
        asio::co_spawn(*beside_, Reply(pc, std::move(copy), got.addr), asio::detached);
      } else {
        (void)co_await pc->WriteTo(copy, got.addr);
      }
    }
    co_return Result<void>{};
  }

 private:
  static Task<void> Reply(std::shared_ptr<common::net::packet::EnhancePacketConn> pc, std::vector<std::byte> data,
                          common::net::Addr to) {
    (void)co_await pc->WriteTo(data, to);
  }
  asio::io_context* beside_;
};

// Two clients' flows through `dev`, echoed by the handler.
void EchoFlows(std::size_t header, asio::io_context* beside) {
  PairDevice dev(header);
  StackOptions o;
  o.Dev = &dev;
  o.Handler = std::make_shared<EchoingHandler>(beside);
  auto s = *NewStack("system", std::move(o));
  ASSERT_TRUE(s->Start());
  const AddrPort clients[] = {StackAP("10.0.0.1:5000"), StackAP("10.0.0.2:6000")};
  const AddrPort to = StackAP("1.1.1.1:7");
  // Client c's datagram n: its number, the client, and a length and bytes
  // that change from one to the next.
  auto payload = [](int c, std::uint32_t n) {
    std::vector<std::byte> p(5 + (n * 37) % 1400);
    std::memcpy(p.data(), &n, 4);
    p[4] = static_cast<std::byte>(c);
    for (std::size_t i = 5; i < p.size(); ++i) p[i] = static_cast<std::byte>(n + i);
    return p;
  };
  // Both clients' windows together stay within the pair's queue (ten
  // datagrams), where the stack's replies would be dropped.
  constexpr std::uint32_t kDatagrams = 20000, kWindow = 4;
  std::uint32_t next[2] = {0, 0};
  std::vector<std::byte> buf;
  for (std::uint32_t sent = 0; sent < kDatagrams; sent += kWindow) {
    for (std::uint32_t i = 0; i < kWindow; ++i)
      for (int c = 0; c < 2; ++c) dev.Send(packet::BuildUDP(clients[c], to, payload(c, sent + i)));
    for (std::uint32_t i = 0; i < 2 * kWindow; ++i) {
      auto v = dev.Next(buf);
      ASSERT_TRUE(v) << "reply " << i << " of the window from " << sent;
      ASSERT_EQ(v->proto, packet::kUDP);
      EXPECT_EQ(AddrPort(v->src, v->sport), to);
      const int c = AddrPort(v->dst, v->dport) == clients[0] ? 0 : 1;
      ASSERT_EQ(AddrPort(v->dst, v->dport), clients[c]);
      const auto got = std::span(buf).subspan(v->payload, v->size - v->payload);
      const auto want = payload(c, next[c]++);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
          << "client " << c << ", datagram " << next[c] - 1;
    }
  }
  EXPECT_EQ(next[0], kDatagrams);
  EXPECT_EQ(next[1], kDatagrams);
  EXPECT_EQ(s->Counters().udp_flows, 2u);
  EXPECT_TRUE(s->Close());
}

// Two clients' flows: every datagram comes back whole, in order, to the
// client that sent it, as from the address it was sent to; also when the
// replies are written from another thread than the flow's, and when they
// are gathered into runs of the offload form.
TEST(TunStack, FlowsCarryEveryDatagramInOrderAndApart) {
  struct Case {
    const char* name;
    std::size_t header;
    bool beside;
  };
  for (const Case& c : {Case{"plain", 0, false}, Case{"plain, replies beside", 0, true},
                        Case{"offload, replies beside", kVnetHeaderSize, true}}) {
    SCOPED_TRACE(c.name);
    zentra::testing::IoLoop writer;
    EchoFlows(c.header, c.beside ? &writer.io : nullptr);
  }
}

TEST(TunStack, LoopbackAddressesTurnBackToTheClient) {
  PairDevice dev;
  StackOptions o;
  o.Dev = &dev;
  o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
  o.LoopbackAddress = {*netip::ParseAddr("10.7.0.1")};
  o.Handler = std::make_shared<CountingHandler>();
  auto s = *NewStack("system", std::move(o));
  ASSERT_TRUE(s->Start());
  std::vector<std::byte> buf;
  // The SYN goes back to the client's own address, on the port it asked for.
  dev.Send(TcpSyn(StackAP("198.18.0.1:40000"), StackAP("10.7.0.1:8080")));
  auto syn = dev.Next(buf);
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->src.String(), "10.7.0.1");
  EXPECT_EQ(AddrPort(syn->dst, syn->dport).String(), "198.18.0.1:8080");
  const std::uint16_t nat_port = syn->sport;
  // The answer comes back as from the loopback address.
  auto answer = TcpSyn(StackAP("198.18.0.1:8080"), AddrPort(*netip::ParseAddr("10.7.0.1"), nat_port));
  answer[33] = std::byte{packet::kSyn | packet::kAck};
  dev.Send(answer);
  auto back = dev.Next(buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(AddrPort(back->src, back->sport).String(), "10.7.0.1:8080");
  EXPECT_EQ(AddrPort(back->dst, back->dport).String(), "198.18.0.1:40000");
  // The client's next segment takes the same way.
  auto ack = TcpSyn(StackAP("198.18.0.1:40000"), StackAP("10.7.0.1:8080"));
  ack[33] = std::byte{packet::kAck};
  dev.Send(ack);
  auto again = dev.Next(buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(AddrPort(again->src, again->sport), AddrPort(syn->src, nat_port));
  // Other destinations still reach the stack's listener.
  dev.Send(TcpSyn(StackAP("198.18.0.1:40001"), StackAP("10.7.0.2:8080")));
  auto other = dev.Next(buf);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->src.String(), "127.0.0.2");
  EXPECT_EQ(other->dst.String(), "127.0.0.1");
  EXPECT_NE(other->dport, 8080);
  EXPECT_TRUE(s->Close());
}

// Many flows at once through the real bridge and tunnel, each a burst
// beyond half a worker queue: the flows are read on one context and share
// its few worker queues, whose workers run only between the flows' turns.
// Each flow waits for room before it hands on a batch, so nothing is dropped
// inside the engine and every flow reaches its sink whole and in order.
TEST(TunStack, ManyFlowsAtOnceLoseNothingOnTheWayToTheTunnel) {
  zentra::testing::LogCapture logs;  // a line for each session
  tunnel::UpdateProxies({{"DIRECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewDirect())}});
  tunnel::SetMode(tunnel::TunnelMode::Direct);
  tunnel::OnRunning();

  bridge::ListenerConfig bc;
  bc.Tunnel = &tunnel::Instance();
  bc.Type = constant::Type::TUN;
  auto b = bridge::ListenerHandler::New(std::move(bc));
  ASSERT_TRUE(b);
  StackOptions o;
  o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
  o.Handler = std::make_shared<Handler>(*b, std::vector<AddrPort>{}, true);
  auto s = *NewStack("system", std::move(o));
  ASSERT_TRUE(s->Start());

  // A flow's datagrams fit its session's queue, so no worker is ever held
  // up: a full worker queue would be the engine's own drop.
  constexpr std::uint32_t kFlows = 24, kEach = 100;
  // A sink for each flow: a burst the test has not read yet fits one
  // socket's buffer at the system's default limit, where all of them in one
  // would not.
  const std::vector<zentra::testing::UdpSink> sinks(kFlows);
  std::vector<pollfd> ready;
  for (const auto& sink : sinks) {
    ASSERT_GE(sink.fd, 0);
    ready.push_back({sink.fd, POLLIN, 0});
  }
  // All at once, flow after flow, as a reader hands each flow what it read.
  std::vector<std::vector<std::byte>> packets;
  for (std::uint32_t f = 0; f < kFlows; ++f)
    for (std::uint32_t n = 0; n < kEach; ++n) {
      std::vector<std::byte> payload(64, static_cast<std::byte>(f + n));
      std::memcpy(payload.data(), &f, 4);
      std::memcpy(payload.data() + 4, &n, 4);
      const AddrPort from(*netip::ParseAddr("10.0.0.1"), static_cast<std::uint16_t>(20000 + f));
      const AddrPort to(*netip::ParseAddr("127.0.0.1"), sinks[f].port);
      packets.push_back(packet::BuildUDP(from, to, payload));
    }
  zentra::testing::RunIn(s->Context().get_executor(), [&] {
    for (auto& p : packets) s->Inject(p);
  });

  std::vector<std::uint32_t> next(kFlows, 0);
  std::uint32_t got = 0;
  std::string fault;
  auto last = std::chrono::steady_clock::now();
  char buf[2048];
  while (got < kFlows * kEach && fault.empty()) {
    if (::poll(ready.data(), ready.size(), 1000) <= 0) {
      ASSERT_LT(std::chrono::steady_clock::now() - last, 30s) << got << " of " << kFlows * kEach << " arrived";
      continue;
    }
    for (std::uint32_t at = 0; at < kFlows && fault.empty(); ++at) {
      if ((ready[at].revents & POLLIN) == 0) continue;
      for (ssize_t n; (n = ::recv(ready[at].fd, buf, sizeof buf, 0)) >= 0;) {
        last = std::chrono::steady_clock::now();
        std::uint32_t f = kFlows, seq = 0;
        if (n == 64) {
          std::memcpy(&f, buf, 4);
          std::memcpy(&seq, buf + 4, 4);
        }
        if (f != at || seq != next[f]) {
          fault = "sink " + std::to_string(at) + ": flow " + std::to_string(f) + " datagram " + std::to_string(seq) +
                  " where " + std::to_string(next[at]) + " was next";
          break;
        }
        ++next[f];
        ++got;
      }
    }
  }
  EXPECT_EQ(fault, "");
  EXPECT_EQ(got, kFlows * kEach);
  EXPECT_TRUE(s->Close());
  tunnel::OnSuspend();
}

using common::ippacket::testing::Cut4;
using common::ippacket::testing::Cut6;
using common::ippacket::testing::FragAP;
using common::ippacket::testing::Payload;

// Keeps the first datagram of each flow.
class FirstDatagram final : public StackHandler {
 public:
  Task<Result<void>> NewConnection(common::net::ConnPtr conn, bridge::InboundContext) override {
    (void)conn->Close();
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(common::net::PacketConnPtr conn, bridge::InboundContext) override {
    std::vector<std::byte> buf(65536);
    auto got = co_await conn->ReadFrom(buf);
    if (got) {
      std::lock_guard lock(mu);
      sizes.push_back(got->size);
      ok = ok && std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size),
                            Payload(got->size).begin());
    }
    co_return Result<void>{};
  }
  Task<Result<std::optional<component::dialer::Control>>> PrepareConnection(std::string, netip::Addr,
                                                                           netip::Addr) override {
    co_return std::optional<component::dialer::Control>();
  }
  std::mutex mu;
  std::vector<std::size_t> sizes;
  bool ok = true;
};

TEST(TunStack, HandsOnWholeDatagramsMadeOfFragments) {
  auto handler = std::make_shared<FirstDatagram>();
  StackOptions o;
  o.Handler = handler;
  auto s = *NewStack("system", std::move(o));
  ASSERT_TRUE(s->Start());
  auto inject = [&](std::vector<std::byte> p) { zentra::testing::RunIn(s->Context().get_executor(), [&] { s->Inject(p); }); };
  const auto v4 = packet::BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  const auto v6 = packet::BuildUDP(FragAP("[fd00::1]:1000"), FragAP("[fd00::2]:9"), Payload(2000));
  inject(Cut4(v4, 1480, 1480, true));
  inject(Cut6(v6, 1232, v6.size() - 40 - 1232, false));
  inject(Cut4(v4, 2960, v4.size() - 20 - 2960, false));
  EXPECT_GT(s->Counters().fragment_bytes, 0u);
  EXPECT_EQ(s->Counters().udp_flows, 0u);
  inject(Cut4(v4, 0, 1480, true));
  inject(Cut6(v6, 0, 1232, true));
  // Overlapping pieces never make a datagram.
  inject(Cut4(v4, 0, 1480, true, 77));
  inject(Cut4(v4, 1472, v4.size() - 20 - 1472, false, 77));
  (void)zentra::testing::WaitUntil([&] {
    std::lock_guard lock(handler->mu);
    return handler->sizes.size() >= 2;
  });
  const auto c = s->Counters();
  EXPECT_EQ(c.reassembled, 2u);
  EXPECT_EQ(c.fragments_refused, 1u);
  EXPECT_EQ(c.fragment_bytes, 0u);
  EXPECT_EQ(c.dropped, 0u);
  {
    std::lock_guard lock(handler->mu);
    std::sort(handler->sizes.begin(), handler->sizes.end());
    EXPECT_EQ(handler->sizes, (std::vector<std::size_t>{2000, 3000}));
    EXPECT_TRUE(handler->ok);
  }
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace zentra::listener::tun
