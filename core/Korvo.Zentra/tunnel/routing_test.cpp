#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "adapter/outbound/base.h"
#include "adapter/outbound/conn.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "common/net/deadline/pipe.h"
#include "common/coro/io_pool.h"
#include "common/coro/semaphore.h"
#include "common/net/socket/loopback.h"
#include "component/nat/nat.h"
#include "log/log.h"
#include "rules/logic/logic.h"
#include "rules/parser.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"
#include "testing/ports.h"
#include "testing/read.h"
#include "testing/wait_until.h"
#include "tunnel/routing.h"
#include "tunnel/test_proxy.h"
#include "tunnel/udp.h"

namespace zentra::tunnel {
namespace {

using common::net::socket::RunTask;
using namespace std::chrono_literals;

using Logs = zentra::testing::LogCapture;
using zentra::testing::ReadUpTo;
using zentra::testing::WaitUntil;

void InstallTables() {
  auto direct = std::make_shared<TestProxy>(adapter::outbound::NewDirect());
  ProxyTable proxies{{"DIRECT", direct},
                     {"REJECT", std::make_shared<TestProxy>(adapter::outbound::NewReject())},
                     {"GLOBAL", std::make_shared<TestProxy>(adapter::outbound::NewDirect(), "GLOBAL")}};
  UpdateProxies(std::move(proxies));
  auto rule = rules::ParseRule("DOMAIN-SUFFIX", "x.test", "REJECT", {}, nullptr);
  ASSERT_TRUE(rule.has_value());
  Rules list{*rule};
  auto missing = rules::ParseRule("DOMAIN-SUFFIX", "y.test", "NOWHERE", {}, nullptr);
  list.insert(list.begin(), *missing);  // a target missing from the table is skipped
  UpdateRules(std::move(list), {}, {});
}

// The made-up clients here use ports below every ephemeral range: a source
// port equal to the local port of one of the engine's own packet connections
// is refused as a loop, and any ephemeral one could be that.
constant::MetadataPtr Meta(std::string host, std::string ip, std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = *common::netip::ParseAddr("127.0.0.1");
  m->SrcPort = 1000;
  m->Host = std::move(host);
  if (!ip.empty()) m->DstIP = *common::netip::ParseAddr(ip);
  m->DstPort = port;
  return m;
}

// Hands one connection to the tunnel, writes `hello` and reads what comes
// back before the tunnel closes it.
Task<std::string> Through(constant::MetadataPtr m, std::string hello) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, inbound] = common::net::deadline::Pipe(ex);
  asio::co_spawn(ex, Instance().HandleTCPConn(std::move(inbound), std::move(m)), asio::detached);
  auto bytes = std::as_bytes(std::span(hello));
  (void)co_await client->Write(bytes);
  std::string got;
  std::array<std::byte, 256> buf;
  while (true) {
    auto r = co_await client->Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
    if (got.size() >= hello.size()) break;
  }
  (void)client->Close();
  co_return got;
}

// A loopback echo server for one connection.
Task<void> EchoOnce(common::net::socket::TcpListener& l) {
  auto c = co_await l.Accept();
  if (!c) co_return;
  std::array<std::byte, 256> buf;
  while (true) {
    auto r = co_await (*c)->Read(buf);
    if (!r) break;
    auto w = co_await (*c)->Write(std::span(buf.data(), *r));
    if (!w) break;
  }
  (void)(*c)->Close();
}

TEST(StreamRoad, LogsTheRoutingDecision) {
  InstallTables();
  OnRunning();
  Logs logs;
  RunTask([](asio::any_io_executor ex) -> Task<void> {
    // Rule match to REJECT: nothing comes back.
    SetMode(TunnelMode::Rule);
    auto reject = co_await Through(Meta("a.x.test", "", 80), "hi");
    EXPECT_EQ(reject, "");

    // No rule matches: DIRECT to a loopback echo server, bytes relayed.
    const common::net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = common::net::socket::TcpListener::Listen(ex, any);
    EXPECT_TRUE(l.has_value());
    const auto port = l->LocalAddr().port;
    asio::co_spawn(ex, EchoOnce(*l), asio::detached);
    auto echoed = co_await Through(Meta("", "127.0.0.1", port), "ping");
    EXPECT_EQ(echoed, "ping");

    SetMode(TunnelMode::Global);
    asio::co_spawn(ex, EchoOnce(*l), asio::detached);
    auto global = co_await Through(Meta("", "127.0.0.1", port), "pong");
    EXPECT_EQ(global, "pong");
    SetMode(TunnelMode::Rule);
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(kAwait);
  });
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:1000 --> a.x.test:80 match DomainSuffix(x.test) using REJECT"))
      << logs.All();
  EXPECT_TRUE(logs.Has("doesn't match any rule using DIRECT")) << logs.All();
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:1000 --> 127.0.0.1:")) << logs.All();
  EXPECT_TRUE(logs.Has("using GLOBAL")) << logs.All();
  OnSuspend();
}

TEST(StreamRoad, GateClosesWithoutALine) {
  InstallTables();
  OnInnerLoading();
  Logs logs;
  RunTask([](asio::any_io_executor) -> Task<void> {
    auto got = co_await Through(Meta("a.x.test", "", 80), "hi");
    EXPECT_EQ(got, "");
  });
  EXPECT_FALSE(logs.Has("a.x.test")) << logs.All();
  OnSuspend();
}

// A dialed stream that waits for its handshake: its first write (kept in
// `first`) must come before any read. The far end of its pipe belongs to the
// test.
class FirstWriteConn final : public common::buf::ConnWrapper, public common::net::HandshakeWaiter {
 public:
  FirstWriteConn(common::net::ConnPtr inner, std::shared_ptr<std::optional<std::string>> first)
      : ConnWrapper(std::move(inner)), first_(std::move(first)) {}
  bool NeedHandshake() const override { return !first_->has_value(); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    if (!first_->has_value()) *first_ = std::string(reinterpret_cast<const char*>(b.data()), b.size());
    if (b.empty()) co_return std::size_t{0};
    co_return co_await ConnWrapper::Write(b);
  }

 private:
  std::shared_ptr<std::optional<std::string>> first_;
};

// An outbound whose streams wait for their handshake; each dial hands the far
// end to `far` and releases `dialed`.
class HandshakeOutbound final : public adapter::outbound::Base {
 public:
  HandshakeOutbound() : Base(adapter::outbound::BaseOption::Of("EARLY", constant::AdapterType::Direct, false)) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context&, const constant::Metadata&) override {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far_end] = common::net::deadline::Pipe(ex);
    far = std::move(far_end);
    dialed.Release();
    co_return adapter::outbound::NewConn(ex, std::make_unique<FirstWriteConn>(std::move(near), first), *this);
  }
  std::shared_ptr<std::optional<std::string>> first = std::make_shared<std::optional<std::string>>();
  common::net::ConnPtr far;
  common::coro::Semaphore dialed{0};
};

// A dialed stream that waits for its handshake takes as its first write the
// bytes the client sends in its first 200 ms, even when they come after the
// dial; a client that sends nothing lets it go on with an empty first write,
// after which the server speaks first. The relay carries the rest either way.
TEST(StreamRoad, EarlyDataIsTheClientsFirstBytes) {
  auto outbound = std::make_shared<HandshakeOutbound>();
  InstallTables();
  auto rule = rules::ParseRule("DOMAIN-SUFFIX", "early.test", "EARLY", {}, nullptr);
  ASSERT_TRUE(rule.has_value());
  UpdateProxies({{"DIRECT", std::make_shared<TestProxy>(adapter::outbound::NewDirect())},
                 {"EARLY", std::make_shared<TestProxy>(outbound)}});
  UpdateRules({*rule}, {}, {});
  OnRunning();
  SetMode(TunnelMode::Rule);
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    const std::string hello = "hello", banner = "banner";
    {
      auto [client, inbound] = common::net::deadline::Pipe(ex);
      asio::co_spawn(ex, Instance().HandleTCPConn(std::move(inbound), Meta("a.early.test", "", 80)), asio::detached);
      co_await outbound->dialed.Acquire();
      auto wrote = co_await client->Write(std::as_bytes(std::span(hello)));
      EXPECT_TRUE(wrote);
      auto arrived = co_await ReadUpTo(*outbound->far, hello.size());
      EXPECT_EQ(arrived, hello);
      EXPECT_EQ(outbound->first->value_or("(none)"), hello);
      wrote = co_await outbound->far->Write(std::as_bytes(std::span(banner)));
      EXPECT_TRUE(wrote);
      auto back = co_await ReadUpTo(*client, banner.size());
      EXPECT_EQ(back, banner);
      (void)client->Close();
      (void)outbound->far->Close();
    }
    *outbound->first = std::nullopt;
    {
      auto [client, inbound] = common::net::deadline::Pipe(ex);
      asio::co_spawn(ex, Instance().HandleTCPConn(std::move(inbound), Meta("b.early.test", "", 80)), asio::detached);
      co_await outbound->dialed.Acquire();
      auto wrote = co_await outbound->far->Write(std::as_bytes(std::span(banner)));
      EXPECT_TRUE(wrote);
      auto first = co_await ReadUpTo(*client, banner.size());
      EXPECT_EQ(first, banner);
      EXPECT_EQ(outbound->first->value_or("(none)"), "");
      wrote = co_await client->Write(std::as_bytes(std::span(hello)));
      EXPECT_TRUE(wrote);
      auto arrived = co_await ReadUpTo(*outbound->far, hello.size());
      EXPECT_EQ(arrived, hello);
      (void)client->Close();
      (void)outbound->far->Close();
    }
  });
  OnSuspend();
}

// The tracker listed for the stream to `port` (on `host`), or null.
std::shared_ptr<statistic::Tracker> Listed(const std::string& host, std::uint16_t port) {
  std::shared_ptr<statistic::Tracker> found;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    if (t->Info().Metadata.DstPort != port || t->Info().Metadata.Host != host) return true;
    found = t;
    return false;
  });
  return found;
}

// A sniffer that is on and never finds a name.
class QuietSniffer final : public SnifferDispatcher {
 public:
  bool Enable() const override { return true; }
  Task<bool> TCPSniff(common::net::BufferedConn&, constant::Metadata&) override { co_return false; }
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr&, constant::PacketSenderPtr s) override {
    return s;
  }
};

// A stream dialed for its caller is routed and logged as a relayed one, listed
// with its rule and chain while open and its bytes counted; it leaves the list
// when closed, let go, or closed from the list's side (which ends the
// caller's reads). A closed gate hands nothing out, and while sniffing the
// tunnel offers no dial of its own.
TEST(StreamRoad, DialHandsTheTrackedStreamToItsCaller) {
  InstallTables();
  OnRunning();
  SetMode(TunnelMode::Rule);
  Logs logs;
  RunTask([](asio::any_io_executor ex) -> Task<void> {
    const common::net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = common::net::socket::TcpListener::Listen(ex, any);
    EXPECT_TRUE(l.has_value());
    const auto port = l->LocalAddr().port;
    std::array<std::byte, 16> buf;
    const std::string ping = "ping";

    asio::co_spawn(ex, EchoOnce(*l), asio::detached);
    auto direct = co_await Instance().DialTCP(Meta("", "127.0.0.1", port), {});
    EXPECT_TRUE(direct.has_value());
    if (!direct) co_return;
    EXPECT_FALSE(direct->first_sent);
    auto t = Listed("", port);
    EXPECT_NE(t, nullptr);
    if (!t) co_return;
    EXPECT_EQ(t->Info().Chain, constant::Chain{"DIRECT"});
    EXPECT_EQ(t->Info().Rule, "");
    EXPECT_TRUE(co_await direct->conn->Write(std::as_bytes(std::span(ping))));
    std::string got;
    while (got.size() < ping.size()) {
      auto n = co_await direct->conn->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, ping);
    EXPECT_EQ(t->Info().UploadTotal, 4);
    EXPECT_EQ(t->Info().DownloadTotal, 4);
    EXPECT_TRUE(direct->conn->Close());
    EXPECT_EQ(Listed("", port), nullptr);

    auto rejected = co_await Instance().DialTCP(Meta("a.x.test", "", 80), {});
    EXPECT_TRUE(rejected.has_value());
    if (!rejected) co_return;
    t = Listed("a.x.test", 80);
    EXPECT_NE(t, nullptr);
    if (!t) co_return;
    EXPECT_EQ(t->Info().Chain, constant::Chain{"REJECT"});
    EXPECT_EQ(t->Info().Rule, "DomainSuffix");
    EXPECT_EQ(t->Info().RulePayload, "x.test");
    EXPECT_FALSE(co_await rejected->conn->Read(buf));
    rejected->conn.reset();
    EXPECT_EQ(Listed("a.x.test", 80), nullptr);

    asio::co_spawn(ex, EchoOnce(*l), asio::detached);
    auto cut = co_await Instance().DialTCP(Meta("", "127.0.0.1", port), {});
    EXPECT_TRUE(cut.has_value());
    if (!cut) co_return;
    t = Listed("", port);
    EXPECT_NE(t, nullptr);
    if (t) statistic::CloseOnOwner(t);
    EXPECT_EQ(Listed("", port), nullptr);
    EXPECT_FALSE(co_await cut->conn->Read(buf));

    UpdateSniffer(std::make_shared<QuietSniffer>());
    auto sniffing = co_await Instance().DialTCP(Meta("", "127.0.0.1", port), {});
    UpdateSniffer(nullptr);
    EXPECT_TRUE(!sniffing && sniffing.error().Is(constant::ErrDialNotOffered));

    OnInnerLoading();
    auto gated = co_await Instance().DialTCP(Meta("b.test", "", 80), {});
    EXPECT_TRUE(!gated && !gated.error().Is(constant::ErrDialNotOffered));
    OnRunning();
  });
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:1000 --> a.x.test:80 match DomainSuffix(x.test) using REJECT"))
      << logs.All();
  EXPECT_TRUE(logs.Has("doesn't match any rule using DIRECT")) << logs.All();
  EXPECT_FALSE(logs.Has("b.test")) << logs.All();
  OnSuspend();
}

TEST(Metadata, FixAndPure) {
  const struct {
    std::string host, ip, want_host, want_ip;
  } cases[] = {
      {"10.0.0.1", "", "", "10.0.0.1"},
      {"", "::ffff:1.2.3.4", "", "1.2.3.4"},
      {"a.test", "", "a.test", ""},
  };
  for (const auto& c : cases) {
    auto m = Meta(c.host, c.ip, 80);
    FixMetadata(*m);
    EXPECT_EQ(m->Host, c.want_host);
    EXPECT_EQ(m->DstIP.IsValid() ? m->DstIP.String() : "", c.want_ip);
  }
  auto m = Meta("h.test", "1.2.3.4", 80);
  m->DNSMode = constant::DNSMode::DNSHosts;
  EXPECT_EQ(Pure(*m).Host, "");
  m->DNSMode = constant::DNSMode::DNSNormal;
  EXPECT_EQ(Pure(*m).Host, "h.test");
}

TEST(Retry, StopsOnLoopbackRejectAndCountsAttempts) {
  RunTask([](asio::any_io_executor ex) -> Task<void> {
    int attempts = 0, errors = 0;
    Error fail = Error("i/o timeout");
    auto attempt = [&](const context::Context&) -> Task<Result<int>> {
      ++attempts;
      co_return Fail(fail);
    };
    auto on_error = [&](const Error&) { ++errors; };
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 5s);
    auto r = co_await Retry<int>(ctx, attempt, on_error);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(attempts, 10);
    EXPECT_EQ(errors, 10);
    attempts = 0;
    fail = Errorf("dial: {}", Error("reject loopback connection"));
    r = co_await Retry<int>(ctx, attempt, on_error);
    EXPECT_EQ(attempts, 1);
    cancel();
  });
}

TEST(UDPRoad, WorkerCount) {
  EXPECT_EQ(UDPWorkerCount(2), 4u);
  EXPECT_EQ(UDPWorkerCount(8), 8u);
}

// A datagram that records its drop and the replies written back.
class FakePacket final : public constant::UDPPacket {
 public:
  explicit FakePacket(std::string data, std::uint16_t port = 1000) : data_(std::move(data)), port_(port) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_)); }
  void Drop() override { ++drops; }
  constant::net_addr LocalAddr() const override { return {"udp", "127.0.0.1", port_}; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const constant::net_addr& from) override {
    std::lock_guard lock(mu);
    replies.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    sources.push_back(from);
    co_return data.size();
  }
  std::atomic<int> drops{0};
  std::mutex mu;
  std::vector<std::string> replies;
  std::vector<constant::net_addr> sources;

 private:
  std::string data_;
  std::uint16_t port_;
};

TEST(UDPRoad, SixtyFifthQueuedDatagramIsDropped) {
  asio::io_context io;  // never run: the worker takes nothing
  UDPQueue q(io.get_executor());
  std::vector<std::shared_ptr<FakePacket>> packets;
  for (int i = 0; i < 65; ++i) {
    packets.push_back(std::make_shared<FakePacket>("x"));
    const bool queued = q.Offer(constant::NewPacketAdapter(packets.back(), std::make_shared<constant::Metadata>()));
    EXPECT_EQ(queued, i < 64) << i;
  }
  EXPECT_EQ(packets[63]->drops, 0);
  EXPECT_EQ(packets[64]->drops, 1);
}

// The readers count what a queue holds until its worker takes it: each
// datagram offered is told as gone exactly once, taken or dropped for want of
// room, or a queue would look full for ever (or overfill).
TEST(UDPRoad, AWorkerTellsEveryDatagramThatLeftItsQueue) {
  struct Counts final : UDPQueue::Observer {
    void Left(std::size_t n) override { left += n; }
    void Stalled(bool) override { ++stalls; }
    std::size_t left = 0;
    int stalls = 0;
  };
  OnSuspend();  // every step drops at the gate, without a session
  for (const int offered : {1, 17, 64, 70}) {
    asio::io_context io;
    Counts counts;
    UDPQueue q(io.get_executor());
    q.Watch(&counts);
    std::vector<std::shared_ptr<FakePacket>> packets;
    for (int i = 0; i < offered; ++i) {
      packets.push_back(std::make_shared<FakePacket>("x"));
      q.Offer(constant::NewPacketAdapter(packets.back(), std::make_shared<constant::Metadata>()));
    }
    EXPECT_EQ(counts.left, static_cast<std::size_t>(std::max(0, offered - 64))) << offered << " offered";
    asio::co_spawn(io, q.Run(), asio::detached);
    io.poll();  // the worker takes everything, then waits with nothing told back
    EXPECT_EQ(counts.left, static_cast<std::size_t>(offered)) << offered << " offered";
    EXPECT_EQ(counts.stalls, 0);
    for (auto& p : packets) EXPECT_EQ(p->drops, 1);
  }
}

// Closing a session drops every datagram still in its queue, once each,
// and those sent to it afterwards too.
TEST(UDPRoad, ClosingASessionDropsWhatItsQueueHolds) {
  asio::io_context io;
  auto sender = NewPacketSender(io.get_executor());
  std::vector<std::shared_ptr<FakePacket>> packets;
  auto send = [&] {
    packets.push_back(std::make_shared<FakePacket>("x"));
    asio::co_spawn(io, sender->Send(constant::NewPacketAdapter(packets.back(), std::make_shared<constant::Metadata>())),
                   asio::detached);
    io.restart();
    io.poll();
  };
  for (int i = 0; i < 3; ++i) send();
  for (auto& p : packets) EXPECT_EQ(p->drops, 0);
  sender->Close();
  send();
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i]->drops, 1) << "datagram " << i;
}

// A reply's source is shown as the destination the client asked for only
// when a mapping names it; any other source, or a source that is no IP,
// comes back unchanged.
TEST(UDPRoad, RepliesFromUnmappedAddressesKeepTheirSource) {
  asio::io_context io;
  auto sender = NewPacketSender(io.get_executor());
  const auto asked = Meta("", "198.18.0.5", 53), target = Meta("", "127.0.0.9", 53);
  sender->AddMapping(*asked, *target);
  struct Case {
    constant::net_addr from, want;
  };
  for (const auto& c : {Case{{"udp", "127.0.0.9", 53}, {"udp", "198.18.0.5", 53}},
                        Case{{"udp", "127.0.0.7", 53}, {"udp", "127.0.0.7", 53}},
                        Case{{"udp", "::1", 5353}, {"udp", "::1", 5353}},
                        Case{{"udp", "not.an.ip", 53}, {"udp", "not.an.ip", 53}}})
    EXPECT_EQ(sender->RestoreReadFrom(c.from), c.want) << c.from.String();
  sender->Close();
}

// A direct packet connection for a session to `m`, or null (with a
// failure noted) when none opens.
std::shared_ptr<constant::PacketConn> DirectPacketConn(zentra::testing::IoLoop& loop, const constant::Metadata& m) {
  static const auto direct = adapter::outbound::NewDirect();  // outlives every connection it opened
  auto pc = loop.Run(direct->ListenPacketContext(context::Context::Background(), m));
  if (!pc) {
    ADD_FAILURE() << pc.error().Text();
    return nullptr;
  }
  return std::move(*pc);
}

// Runs `sender`'s send loop over `conn` on `io`; the future is ready once the
// loop ended (its state outlives a loop that never ends).
std::future<void> SpawnSendLoop(asio::io_context& io, const constant::PacketSenderPtr& sender,
                                std::shared_ptr<constant::PacketConn> conn) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  asio::co_spawn(io, sender->Process(std::move(conn), nullptr), [ended](std::exception_ptr) { ended->set_value(); });
  return done;
}

// A session's send loop ends once the session is closed: when it has sent
// nothing yet, and right after it sent a datagram.
TEST(UDPRoad, ClosingASessionEndsItsSendLoop) {
  zentra::testing::IoLoop loop;
  zentra::testing::UdpSink sink;
  ASSERT_GE(sink.fd, 0);
  auto& io = common::coro::IoPool::Get().Context(1);
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "closed right after a send" : "closed while idle");
    auto m = Meta("", "127.0.0.1", sink.port);
    m->NetWork = constant::NetWork::UDP;
    auto conn = DirectPacketConn(loop, *m);
    ASSERT_TRUE(conn);
    auto sender = NewPacketSender(io.get_executor());
    auto ended = SpawnSendLoop(io, sender, conn);
    auto packet = std::make_shared<FakePacket>("x");
    if (sent) {
      asio::co_spawn(io, sender->Send(constant::NewPacketAdapter(packet, m)), asio::detached);
      pollfd ready{sink.fd, POLLIN, 0};
      ASSERT_GT(::poll(&ready, 1, 30000), 0) << "the datagram never arrived";
    }
    sender->Close();
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the send loop goes on";
    EXPECT_EQ(packet->drops, sent ? 1 : 0);
    (void)conn->Close();
  }
}

// A full session queue holds up the `Send` that finds no room, without
// dropping: the send loop's take lets it in behind the others, in order, and
// a close lets it go with its datagram dropped.
TEST(UDPRoad, AFullSessionQueueHoldsUpItsSenderUntilTakenOrClosed) {
  constexpr int kQueued = 128;  // the session queue's capacity
  zentra::testing::IoLoop loop;
  zentra::testing::UdpSink sink;
  ASSERT_GE(sink.fd, 0);
  auto& io = common::coro::IoPool::Get().Context(1);
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "taken");
    auto m = Meta("", "127.0.0.1", sink.port);
    m->NetWork = constant::NetWork::UDP;
    auto sender = NewPacketSender(io.get_executor());
    std::vector<std::shared_ptr<FakePacket>> packets;
    auto sent = std::make_shared<std::atomic<int>>(0);
    auto send = [](constant::PacketSenderPtr to, constant::PacketAdapterPtr a, std::shared_ptr<std::atomic<int>> n) -> Task<void> {
      co_await to->Send(std::move(a));
      ++*n;
    };
    for (int i = 0; i <= kQueued; ++i) {
      packets.push_back(std::make_shared<FakePacket>(std::to_string(i)));
      asio::co_spawn(io, send(sender, constant::NewPacketAdapter(packets.back(), m), sent), asio::detached);
    }
    // Each `Send` runs until it is in or waits, before what is posted after.
    std::promise<void> started;
    asio::post(io, [&] { started.set_value(); });
    started.get_future().wait();
    EXPECT_EQ(sent->load(), kQueued);
    for (auto& p : packets) EXPECT_EQ(p->drops, 0);
    if (closed) {
      sender->Close();
      EXPECT_TRUE(WaitUntil([&] { return sent->load() == kQueued + 1; })) << "the held Send goes on waiting";
      for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i]->drops, 1) << "datagram " << i;
      continue;
    }
    auto conn = DirectPacketConn(loop, *m);
    ASSERT_TRUE(conn);
    auto ended = SpawnSendLoop(io, sender, conn);
    for (int i = 0; i <= kQueued; ++i) {
      pollfd ready{sink.fd, POLLIN, 0};
      ASSERT_GT(::poll(&ready, 1, 30000), 0) << "datagram " << i << " never arrived";
      char got[16];
      const ssize_t n = ::recv(sink.fd, got, sizeof got, 0);
      ASSERT_EQ(std::string(got, std::max<ssize_t>(n, 0)), std::to_string(i));
    }
    EXPECT_TRUE(WaitUntil([&] { return sent->load() == kQueued + 1; }));
    sender->Close();
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the send loop goes on";
    for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i]->drops, 1) << "datagram " << i;
    (void)conn->Close();
  }
}

// Answers each of `n` datagrams that reach `s` with itself, on a thread of
// its own.
std::thread EchoEach(asio::ip::udp::socket& s, int n) {
  return std::thread([&s, n] {
    std::array<char, 512> buf;
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    for (int i = 0; i < n; ++i) {
      auto got = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      s.send_to(asio::buffer(buf.data(), got), from, 0, ec);
    }
  });
}

TEST(UDPRoad, SessionRelaysAndEndsWhenIdle) {
  InstallTables();
  OnRunning();
  SetMode(TunnelMode::Rule);
  SetUDPTimeout(300ms);
  Logs logs;
  // A loopback UDP echo server on its own thread.
  asio::io_context io;
  asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = echo.local_endpoint().port();
  std::thread server = EchoEach(echo, 2);
  auto packet = std::make_shared<FakePacket>("hello", 1001);
  auto second = std::make_shared<FakePacket>("again", 1001);
  auto m = Meta("", "127.0.0.1", port);
  m->NetWork = constant::NetWork::UDP;
  Instance().HandleUDPPacket(packet, m);
  auto m2 = std::make_shared<constant::Metadata>(*m);
  Instance().HandleUDPPacket(second, m2);
  auto& nat = static_cast<component::nat::Table&>(Instance().NatTable());
  // Only this session: those of the tests before may still be open.
  const std::string session = packet->LocalAddr().String();
  bool replied = false, ended = false;
  (void)WaitUntil([&] {
    {
      std::lock_guard lock(second->mu);
      std::lock_guard lock1(packet->mu);
      replied = packet->replies.size() + second->replies.size() == 2;
    }
    ended = replied && !nat.Has(session);
    return replied && ended;
  });
  EXPECT_TRUE(replied);
  EXPECT_TRUE(ended) << "session still in the NAT table";
  server.join();
  EXPECT_TRUE(logs.Has("[UDP] 127.0.0.1:1000 --> 127.0.0.1:" + std::to_string(port) +
                       " doesn't match any rule using DIRECT"))
      << logs.All();
  EXPECT_GE(packet->drops, 1);
  SetUDPTimeout(60s);
  OnSuspend();
}


// One client's datagrams to two addresses, alternating, share one session and
// each reaches its own destination.
TEST(UDPRoad, AlternatingDestinationsOfOneSessionEachArrive) {
  InstallTables();
  OnRunning();
  SetMode(TunnelMode::Rule);
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket b(io, {asio::ip::make_address("127.0.0.2"), 0});
  std::vector<std::string> got_a, got_b;
  std::mutex mu;
  auto serve = [&mu](asio::ip::udp::socket& s, std::vector<std::string>& got) {
    std::array<char, 64> buf;
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    for (int i = 0; i < 3; ++i) {
      auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      std::lock_guard lock(mu);
      got.emplace_back(buf.data(), n);
    }
  };
  std::thread ta([&] { serve(a, got_a); }), tb([&] { serve(b, got_b); });
  std::vector<std::shared_ptr<FakePacket>> sent;
  for (int i = 0; i < 6; ++i) {
    const bool to_a = i % 2 == 0;
    sent.push_back(std::make_shared<FakePacket>((to_a ? "a" : "b") + std::to_string(i / 2), 1003));
    auto m = Meta("", to_a ? "127.0.0.1" : "127.0.0.2", (to_a ? a : b).local_endpoint().port());
    m->NetWork = constant::NetWork::UDP;
    Instance().HandleUDPPacket(sent.back(), m);
  }
  // Each server ends after its three datagrams; when one is lost, the wait
  // gives up and the sockets are shut so that the servers end.
  (void)WaitUntil([&] {
    std::lock_guard lock(mu);
    return got_a.size() == 3 && got_b.size() == 3;
  });
  boost::system::error_code ec;
  a.shutdown(asio::socket_base::shutdown_both, ec);
  b.shutdown(asio::socket_base::shutdown_both, ec);
  ta.join();
  tb.join();
  EXPECT_EQ(got_a, (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(got_b, (std::vector<std::string>{"b0", "b1", "b2"}));
  OnSuspend();
}

// An empty reply datagram is relayed like any other and leaves the session
// open for the replies after it.
TEST(UDPRoad, EmptyReplyKeepsTheSession) {
  InstallTables();
  OnRunning();
  SetMode(TunnelMode::Rule);
  SetUDPTimeout(300ms);
  asio::io_context io;
  asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = echo.local_endpoint().port();
  std::thread server([&] {
    std::array<char, 512> buf;
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    auto n = echo.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return;
    echo.send_to(asio::buffer(buf.data(), 0), from, 0, ec);
    std::this_thread::sleep_for(50ms);
    echo.send_to(asio::buffer(buf.data(), n), from, 0, ec);
  });
  auto packet = std::make_shared<FakePacket>("hello", 1002);
  auto m = Meta("", "127.0.0.1", port);
  m->NetWork = constant::NetWork::UDP;
  Instance().HandleUDPPacket(packet, m);
  std::vector<std::string> replies;
  (void)WaitUntil([&] {
    std::lock_guard lock(packet->mu);
    replies = packet->replies;
    return replies.size() >= 2;
  });
  server.join();
  EXPECT_EQ(replies, (std::vector<std::string>{"", "hello"}));
  SetUDPTimeout(60s);
  OnSuspend();
}

// Replies go back through the write-back of the client's latest datagram:
// each reply reaches the datagram that was sent last before it, however many
// came before it in the session.
TEST(UDPRoad, RepliesGoThroughTheLatestDatagramsWriteBack) {
  InstallTables();
  OnRunning();
  SetMode(TunnelMode::Rule);
  SetUDPTimeout(300ms);
  asio::io_context io;
  asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = echo.local_endpoint().port();
  constexpr int kRounds = 4;
  std::thread server = EchoEach(echo, kRounds);
  std::vector<std::shared_ptr<FakePacket>> sent;
  auto replies_of = [](FakePacket& p) {
    std::lock_guard lock(p.mu);
    return p.replies;
  };
  for (int i = 0; i < kRounds; ++i) {
    sent.push_back(std::make_shared<FakePacket>("n" + std::to_string(i), 1005));
    auto m = Meta("", "127.0.0.1", port);
    m->NetWork = constant::NetWork::UDP;
    Instance().HandleUDPPacket(sent.back(), m);
    EXPECT_TRUE(WaitUntil([&] { return !replies_of(*sent.back()).empty(); })) << "no reply to datagram " << i;
  }
  server.join();
  for (int i = 0; i < kRounds; ++i)
    EXPECT_EQ(replies_of(*sent[i]), std::vector<std::string>{"n" + std::to_string(i)}) << "datagram " << i;
  SetUDPTimeout(60s);
  OnSuspend();
}

// Reads "sender:n" datagrams from `sink` until `senders` times `each` came,
// each sender's in order from 0.
void ExpectEachInOrder(zentra::testing::UdpSink& sink, int senders, int each) {
  std::vector<int> next(senders, 0);
  int got = 0;
  std::string fault;
  char buf[64];
  pollfd ready{sink.fd, POLLIN, 0};
  while (got < senders * each && fault.empty()) {
    ASSERT_GT(::poll(&ready, 1, 30000), 0) << got << " of " << senders * each << " arrived";
    for (ssize_t n; (n = ::recv(sink.fd, buf, sizeof buf, 0)) > 0;) {
      const std::string text(buf, static_cast<std::size_t>(n));
      const auto colon = text.find(':');
      const int r = colon == std::string::npos ? -1 : std::stoi(text.substr(0, colon));
      if (r < 0 || r >= senders || std::stoi(text.substr(colon + 1)) != next[r]) {
        fault = "\"" + text + "\" out of order";
        break;
      }
      ++next[r];
      ++got;
    }
  }
  EXPECT_EQ(fault, "");
  EXPECT_EQ(got, senders * each);
}

// One datagram of a client that tells when its session took its bytes to
// send them (and from which pool context), and when the last of a set was
// released (sent or dropped).
struct HandOut {
  HandOut(int total, std::uint16_t client) : left(total), client(client) {}
  std::atomic<int> taken{0}, left;
  std::promise<void> released;
  const std::uint16_t client;
  std::mutex mu;
  std::set<const asio::execution_context*> sent_from;
};
class CountedPacket : public constant::UDPPacket {
 public:
  CountedPacket(std::string data, HandOut& out) : data_(std::move(data)), out_(out) {}
  std::span<const std::byte> Data() const override {
    if (!read_.exchange(true)) {
      ++out_.taken;
      std::lock_guard lock(out_.mu);
      out_.sent_from.insert(common::coro::IoPool::Current());
    }
    return std::as_bytes(std::span(data_));
  }
  void Drop() override {
    if (!dropped_.exchange(true) && --out_.left == 0) out_.released.set_value();
  }
  constant::net_addr LocalAddr() const override { return {"udp", "127.0.0.1", out_.client}; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const constant::net_addr&) override {
    co_return data.size();
  }

 private:
  std::string data_;
  HandOut& out_;
  mutable std::atomic<bool> read_{false};
  std::atomic<bool> dropped_{false};
};
// The same from a socket whose replies may leave from any thread (a SOCKS or
// port-forward inbound's).
class AnywherePacket final : public CountedPacket, public constant::UDPPacketRepliesAnywhere {
  using CountedPacket::CountedPacket;
};
// The same read by a busy reader (a TUN flow's): its step runs beside too.
class BesidePacket final : public CountedPacket, public constant::UDPPacketStepsBeside {
  using CountedPacket::CountedPacket;
};
enum class Kind { kReaders, kAnywhere, kBeside };

// A reader on a pool context: it looks for room, is held in a read until
// its datagrams are `readable` (and `read` cancelled), then hands them on,
// asking for room before each as readers do.
Task<void> HeldReader(asio::steady_timer& read, const bool& readable, int id, int count, std::uint16_t port,
                      HandOut& out, Kind kind) {
  co_await Instance().WaitUDPRoom();
  read.expires_at(asio::steady_timer::time_point::max());
  if (!readable) (void)co_await read.async_wait(kAwait);
  for (int n = 0; n < count; ++n) {
    if (!Instance().HasUDPRoom()) co_await Instance().WaitUDPRoom();
    auto m = Meta("", "127.0.0.1", port);
    m->NetWork = constant::NetWork::UDP;
    auto text = std::to_string(id) + ":" + std::to_string(n);
    constant::UDPPacketPtr p;
    if (kind == Kind::kAnywhere) p = std::make_shared<AnywherePacket>(std::move(text), out);
    if (kind == Kind::kBeside) p = std::make_shared<BesidePacket>(std::move(text), out);
    if (kind == Kind::kReaders) p = std::make_shared<CountedPacket>(std::move(text), out);
    Instance().HandleUDPPacket(std::move(p), std::move(m));
  }
}

// Readers on one context that each found room, then were held in a read
// while the others handed theirs on, together hand one queue more than it
// holds before its worker (on that context too) has its turn. One client's
// datagrams all go to one session, whose own queue takes them all: each
// reaches the session and its destination, in each reader's order. The
// session sends from the readers' thread, or, when its replies may leave
// from any thread, from another thread where the engine has more than one
// processor: reading and sending then run side by side. A busy reader's
// datagrams cross to another context before their step, gathered per turn.
TEST(UDPRoad, ReadersHeldInAReadBeforeHandingOnDoNotOverfillTheirQueue) {
  InstallTables();
  OnRunning();
  SetMode(TunnelMode::Rule);
  constexpr int kReaders = 4, kEach = 25;  // 100: past a worker queue, within a session queue
  static_assert(kReaders * kEach > static_cast<int>(UDPQueue::kCapacity) && kReaders * kEach < 128);
  const bool spread = common::coro::IoPool::UsableCpus() > 1;
  const struct {
    Kind kind;
    const char* what;
    std::uint16_t client;  // a new session for each
  } kinds[] = {{Kind::kReaders, "replies from the reader's thread", 1010},
               {Kind::kAnywhere, "replies from anywhere", 1011},
               {Kind::kBeside, "replies from anywhere, a busy reader", 1012}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    const bool anywhere = k.kind != Kind::kReaders;
    zentra::testing::UdpSink sink;
    ASSERT_GE(sink.fd, 0);
    HandOut out(kReaders * kEach, k.client);
    auto& io = common::coro::IoPool::Get().Context(1);
    std::vector<std::unique_ptr<asio::steady_timer>> reads;
    bool readable = false;  // on `io` only
    for (int r = 0; r < kReaders; ++r) {
      reads.push_back(std::make_unique<asio::steady_timer>(io));
      asio::co_spawn(io, HeldReader(*reads.back(), readable, r, kEach, sink.port, out, k.kind), asio::detached);
    }
    // The readers are held by now (they started before this runs): their
    // reads complete together, as a device's reader wakes many flows at once.
    zentra::testing::RunIn(io.get_executor(), [&] {
      readable = true;
      for (auto& t : reads) t->cancel();
    });
    ASSERT_EQ(out.released.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(out.taken.load(), kReaders * kEach) << "the rest were dropped by a full worker queue";
    ExpectEachInOrder(sink, kReaders, kEach);
    std::lock_guard lock(out.mu);
    ASSERT_EQ(out.sent_from.size(), 1u) << "one session sent from several threads";
    EXPECT_EQ(*out.sent_from.begin() == &io, !(anywhere && spread)) << "the session sends from the wrong thread";
  }
  OnSuspend();
}

// A rule line of the main list or of a sub-rule list.
constant::RulePtr Rule(const std::string& type, const std::string& payload, const std::string& target,
                       const rules::common::SubRuleMapPtr& subs = nullptr) {
  auto r = rules::ParseRule(type, payload, target, {}, subs);
  EXPECT_TRUE(r.has_value()) << type << "," << payload;
  return r ? *r : nullptr;
}

// PASS and a proxy without UDP are stepped over; SUB-RULE walks its list; a
// special-rules name picks a sub-rule list.
TEST(RuleWalk, PassSubRulesAndUDP) {
  auto no_udp = std::make_shared<adapter::outbound::Base>(
      adapter::outbound::BaseOption::Of("NOUDP", constant::AdapterType::Http, false));
  ProxyTable proxies{{"DIRECT", std::make_shared<TestProxy>(adapter::outbound::NewDirect())},
                     {"GLOBAL", std::make_shared<TestProxy>(adapter::outbound::NewDirect(), "GLOBAL")},
                     {"REJECT", std::make_shared<TestProxy>(adapter::outbound::NewReject())},
                     {"PASS", std::make_shared<TestProxy>(adapter::outbound::NewPass())},
                     {"NOUDP", std::make_shared<TestProxy>(no_udp)}};
  UpdateProxies(std::move(proxies));
  auto subs = std::make_shared<rules::common::SubRuleMap>();
  (*subs)["inner"] = {Rule("DOMAIN", "a.s.test", "REJECT")};
  (*subs)["chosen"] = {Rule("DOMAIN-SUFFIX", "c.test", "NOUDP")};
  Rules main{Rule("DOMAIN-SUFFIX", "p.test", "PASS"), Rule("DOMAIN-SUFFIX", "p.test", "NOUDP"),
             Rule("DOMAIN-SUFFIX", "p.test", "REJECT"), Rule("SUB-RULE", "(DOMAIN-SUFFIX,s.test)", "inner", subs)};
  UpdateRules(std::move(main), SubRules(subs->begin(), subs->end()), {});
  SetMode(TunnelMode::Rule);
  log::SetLevel(log::LogLevel::Debug);
  Logs logs;

  const struct {
    std::string host, special_rules;
    bool udp;
    std::string want_proxy, want_rule;
  } cases[] = {
      {"a.p.test", "", false, "NOUDP", "DomainSuffix"},
      {"a.p.test", "", true, "REJECT", "DomainSuffix"},
      {"a.s.test", "", false, "REJECT", "SubRules"},
      {"b.s.test", "", false, "DIRECT", ""},  // the list yields nothing: next rule, then DIRECT
      {"x.c.test", "chosen", false, "NOUDP", "DomainSuffix"},
      {"a.p.test", "nosuch", false, "NOUDP", "DomainSuffix"},
  };
  for (const auto& c : cases) {
    auto m = Meta(c.host, "", 80);
    m->SpecialRules = c.special_rules;
    if (c.udp) m->NetWork = constant::NetWork::UDP;
    Result<Resolution> got = Fail(Error("not run"));
    RunTask([&](asio::any_io_executor) -> Task<void> { got = co_await ResolveMetadata(*m); });
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(got->proxy->Name(), c.want_proxy) << c.host << " " << c.special_rules;
    EXPECT_EQ(got->rule ? std::string(constant::String(got->rule->RuleType())) : "", c.want_rule) << c.host;
  }
  log::SetLevel(log::LogLevel::Info);
  EXPECT_TRUE(logs.Has("PASS match Pass rule")) << logs.All();
  EXPECT_TRUE(logs.Has("NOUDP UDP is not supported")) << logs.All();
  EXPECT_TRUE(logs.Has("[Rule] use chosen rules")) << logs.All();
  EXPECT_TRUE(logs.Has("[Rule] use default rules")) << logs.All();
}

// A table whose nested SUB-RULEs refer to it weakly stays alive while its
// lists are installed, and goes with them.
TEST(RuleWalk, InstalledSubRulesKeepTheirTable) {
  UpdateProxies(ProxyTable{{"DIRECT", std::make_shared<TestProxy>(adapter::outbound::NewDirect())},
                           {"REJECT", std::make_shared<TestProxy>(adapter::outbound::NewReject())}});
  auto subs = std::make_shared<rules::common::SubRuleMap>();
  (*subs)["inner"] = {Rule("DOMAIN", "a.n.test", "REJECT")};
  (*subs)["outer"] = {Rule("SUB-RULE", "(DOMAIN-SUFFIX,n.test)", "inner", subs)};
  rules::logic::ReleaseSubRuleCycles(*subs);
  std::weak_ptr<const rules::common::SubRuleMap> watch = subs;
  UpdateRules({}, SubRules(subs->begin(), subs->end()), {}, subs);
  subs.reset();
  SetMode(TunnelMode::Rule);

  auto m = Meta("a.n.test", "", 80);
  m->SpecialRules = "outer";
  Result<Resolution> got = Fail(Error("not run"));
  RunTask([&](asio::any_io_executor) -> Task<void> { got = co_await ResolveMetadata(*m); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->proxy->Name(), "REJECT");

  UpdateRules({}, {}, {});
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zentra::tunnel
