// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/tun/stack.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/coro/io_pool.h"
#include "listener/tun/handler.h"
#include "listener/tun/packet.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace zentra::listener::tun {
namespace {

namespace netip = common::netip;
using namespace std::chrono_literals;

AddrPort StackAP(const char* text) { return *netip::ParseAddrPort(text); }

// Records what reaches it; streams and flows end at once unless hijacked.
class CountingHandler final : public StackHandler {
 public:
  Task<Result<void>> NewConnection(common::net::ConnPtr conn, bridge::InboundContext) override {
    (void)conn->Close();
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(common::net::PacketConnPtr conn, bridge::InboundContext m) override {
    return hijack.NewPacketConnection(std::move(conn), std::move(m));
  }
  Task<Result<std::optional<component::dialer::Control>>> PrepareConnection(std::string, netip::Addr,
                                                                           netip::Addr) override {
    co_return std::optional<component::dialer::Control>();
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
  common::coro::RunOn(s.Context().get_executor(), [&] { s.Inject(p); });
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
  InjectOn(*s, query);
  EXPECT_EQ(s->Counters().udp_flows, 1u);
  EXPECT_TRUE(logs.Has("[DNS] hijack udp:198.18.0.2:53 from 127.0.0.1:40000"));
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(s->Counters().udp_flows, 1u);
  std::this_thread::sleep_for(2s);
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
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s->Counters().udp_flows, 0u);
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace zentra::listener::tun
