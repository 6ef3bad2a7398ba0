// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "common/buf/buffer.h"
#include "common/net/socket/loopback.h"

namespace zentra::adapter::outbound {
namespace {

using common::net::socket::RunTask;

TEST(Base, AddrJsonAndDefaults) {
  EXPECT_EQ(JoinServerAddr("2001:db8::1", 8443), "[2001:db8::1]:8443");
  EXPECT_EQ(JoinServerAddr("1.2.3.4", 80), "1.2.3.4:80");
  Base http(BaseOption::Of("h", constant::AdapterType::Http, false, "1.2.3.4:80"));
  auto j1 = http.MarshalJSON();
  auto j2 = http.MarshalJSON();
  ASSERT_TRUE(j1 && j2);
  EXPECT_EQ(*j1, *j2);
  auto parsed = nlohmann::ordered_json::parse(*j1);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.begin().key(), "id");
  EXPECT_EQ(parsed["type"], "Http");
  EXPECT_EQ(parsed["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(http.SupportUOT());
  EXPECT_EQ(http.SupportWithDialer(), constant::NetWork::InvalidNet);
}

Task<void> RejectStreamsEndAtOnce(asio::any_io_executor ex) {
  (void)ex;
  auto reject = NewReject();
  auto ctx = context::Context::Background();
  constant::Metadata m;
  auto c = co_await reject->DialContext(ctx, m);
  EXPECT_TRUE(c.has_value());
  if (!c) co_return;
  EXPECT_EQ((*c)->Chains(), constant::Chain{"REJECT"});
  EXPECT_EQ((*c)->RemoteDestination(), "");
  std::byte buf[8];
  auto r = co_await (*c)->Read(buf);
  EXPECT_TRUE(!r && r.error().Is(common::net::ErrEof));
  auto w = co_await (*c)->Write(buf);
  EXPECT_TRUE(!w && w.error().Is(common::net::ErrEof));

  auto pc = co_await reject->ListenPacketContext(ctx, m);
  EXPECT_TRUE(pc.has_value());
  if (!pc) co_return;
  const common::net::Addr to{"udp", "127.0.0.1", 9};
  auto wt = co_await (*pc)->WriteTo(buf, to);
  EXPECT_EQ(wt.value_or(0), sizeof buf);
  auto rf = co_await (*pc)->ReadFrom(buf);
  EXPECT_TRUE(!rf && rf.error().Is(common::net::ErrEof));
  EXPECT_EQ((*pc)->LocalAddr().host, "0.0.0.0");
  EXPECT_EQ((*pc)->LocalAddr().port, 0);
  m.Host = "example.com";
  auto resolved = co_await reject->ResolveUDP(ctx, m);
  EXPECT_TRUE(resolved.has_value());
  EXPECT_EQ(m.DstIP.String(), "0.0.0.0");
}

TEST(Reject, StreamsEndAtOnce) { RunTask(RejectStreamsEndAtOnce); }

// A drop connection's buffer read waits; here its read deadline ends it.
Task<void> RejectDropBufferReadWaits(asio::any_io_executor ex) {
  (void)ex;
  auto drop = NewRejectDrop();
  EXPECT_EQ(drop->Type(), constant::AdapterType::RejectDrop);
  auto ctx = context::Context::Background();
  const constant::Metadata m;
  auto c = co_await drop->DialContext(ctx, m);
  if (!c) co_return;
  std::byte buf[8];
  auto r = co_await (*c)->Read(buf);
  EXPECT_TRUE(!r && r.error().Is(common::net::ErrEof));
  auto* ext = common::net::FindCapability<common::buf::ExtendedConn>(c->get());
  EXPECT_NE(ext, nullptr);
  if (ext == nullptr) co_return;
  (void)(*c)->SetReadDeadline(common::net::Clock::now() + std::chrono::milliseconds(20));
  auto b = common::buf::Buffer::NewSize(64);
  auto rb = co_await ext->ReadBuffer(b);
  EXPECT_FALSE(rb.has_value());
  if (!rb) {
    EXPECT_TRUE(common::net::IsTimeout(rb.error())) << rb.error().Text();
  }
}

TEST(Reject, DropBufferReadWaits) { RunTask(RejectDropBufferReadWaits); }

Task<void> DirectDialsAndRelaysOverLoopback(asio::any_io_executor ex) {
  (void)ex;
  auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  EXPECT_TRUE(l.has_value());
  if (!l) co_return;
  auto direct = NewDirect();
  constant::Metadata m;
  m.Host = "localhost";
  m.DstIP = *common::netip::ParseAddr("127.0.0.9");  // the host name wins
  m.DstPort = l->LocalAddr().port;
  auto ctx = context::Context::Background();
  auto c = co_await direct->DialContext(ctx, m);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  if (!c) co_return;
  auto peer = co_await l->Accept();
  EXPECT_TRUE(peer.has_value());
  if (!peer) co_return;
  EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
  EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
  const std::string hello = "hello";
  auto w = co_await (*c)->Write(std::as_bytes(std::span(hello)));
  EXPECT_TRUE(w.has_value());
  std::byte buf[16];
  auto r = co_await (*peer)->Read(buf);
  EXPECT_EQ(r.value_or(0), hello.size());

  // A connection coming back from the dialled local end is refused.
  constant::Metadata back;
  back.SrcIP = *common::netip::ParseAddr((*c)->LocalAddr().host);
  back.SrcPort = (*c)->LocalAddr().port;
  back.Host = "example.com";
  back.DstPort = 80;
  auto loop = co_await direct->DialContext(ctx, back);
  EXPECT_FALSE(loop.has_value());
  if (!loop) {
    EXPECT_TRUE(loop.error().Is(component::loopback::ErrReject));
  }
  (void)(*c)->Close();
  l->Close();
}

TEST(Direct, DialsAndRelaysOverLoopback) { RunTask(DirectDialsAndRelaysOverLoopback); }

Task<void> DirectResolveUDPKeepsAnIpAndNeedsAHost(asio::any_io_executor ex) {
  (void)ex;
  auto direct = NewDirect();
  auto ctx = context::Context::Background();
  constant::Metadata m;
  auto first = co_await direct->ResolveUDP(ctx, m);
  EXPECT_TRUE(first.has_value());
  EXPECT_FALSE(m.DstIP.IsValid());
  m.Host = "localhost";
  m.DstIP = *common::netip::ParseAddr("127.0.0.9");
  auto second = co_await direct->ResolveUDP(ctx, m);
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(m.DstIP.String(), "127.0.0.9");
  EXPECT_TRUE(direct->IsL3Protocol(m));
}

TEST(Direct, ResolveUDPKeepsAnIpAndNeedsAHost) { RunTask(DirectResolveUDPKeepsAnIpAndNeedsAHost); }

}  // namespace
}  // namespace zentra::adapter::outbound
