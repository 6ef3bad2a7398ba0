// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/tuic/tuic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "listener/bridge/direct_testing.h"
#include "testing/ports.h"
#include "testing/wait_until.h"
#include "transport/tuic/v4/protocol.h"

namespace zentra::listener::tuic {
namespace {

TEST(TuicInbound, RelaySizes) {
  struct Case {
    int setting;
    int frame, relay;
  };
  const Case cases[] = {{0, 1400, 1373}, {1500, 1400, 1373}, {1000, 1027, 1000}, {1373, 1400, 1373}, {1374, 1400, 1373}};
  for (const auto& c : cases) {
    for (bool tokens : {false, true}) {
      const auto s = RelaySizesOf(c.setting, tokens);
      EXPECT_EQ(s.frame, c.frame) << c.setting;
      EXPECT_EQ(s.relay, c.relay) << c.setting;
    }
  }
}

// Defaults, both versions from one record, a users key that is no UUID under
// the all-zero UUID, a random certificate without a pair, and the client
// CA that asks for verified client certificates.
TEST(TuicInbound, ServerSettings) {
  TuicServer r;
  r.Token = {"a", "b"};
  r.Users = {{"8e1a2f00-0000-4000-8000-000000000001", "p1"}, {"not-a-uuid", "p2"}};
  auto o = ServerOptionOf(r);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->QuicConfig.max_idle_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(o->AuthenticationTimeout, std::chrono::milliseconds(1000));
  EXPECT_EQ(o->CWND, 32);
  EXPECT_EQ(o->MaxUdpRelayPacketSize, 1373);
  EXPECT_EQ(o->QuicConfig.max_incoming_streams, 4294967295ULL);
  EXPECT_EQ(o->Tokens, (std::vector<std::array<std::uint8_t, 32>>{transport::tuic::v4::GenTKN("a"),
                                                                   transport::tuic::v4::GenTKN("b")}));
  ASSERT_EQ(o->Users.size(), 2u);
  EXPECT_EQ(o->Users.at(std::array<std::uint8_t, 16>{}), "p2");
  ASSERT_NE(o->TlsConfig, nullptr);
  EXPECT_EQ(o->TlsConfig->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(o->TlsConfig->client_auth, component::tls::ClientAuthType::kNoClientCert);

  r.EchKey = "x";
  EXPECT_FALSE(ServerOptionOf(r));
}

TEST(TuicInbound, RecordText) {
  TuicServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:1";
  EXPECT_EQ(r.String(),
            R"({"enable":true,"listen":"127.0.0.1:1","certificate":"","private-key":"","ech-key":"",)"
            R"("mux-option":{"brutal":{"enabled":false}}})");
}

// Two addresses: two sockets with their servers, both addresses listed in
// order; closing the inbound closes its sockets after their servers, so
// both ports are free again.
TEST(TuicInbound, TwoAddressesAndClose) {
  static auto* tunnel = new bridge::testing::DirectTestTunnel();
  TuicServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0,127.0.0.1:0";
  r.Users = {{"8e1a2f00-0000-4000-8000-000000000001", "p1"}};
  auto l = New(r, *tunnel, {});
  ASSERT_TRUE(l) << l.error().Text();
  const auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(addrs[0].port, addrs[1].port);
  for (const auto& a : addrs) EXPECT_FALSE(zentra::testing::UdpPortFree(a.port)) << a.String();
  EXPECT_TRUE((*l)->Close());
  for (const auto& a : addrs)
    EXPECT_TRUE(zentra::testing::WaitUntil([&] { return zentra::testing::UdpPortFree(a.port); },
                                           std::chrono::seconds(20), std::chrono::milliseconds(10)))
        << "waited for " << a.String() << " to be free after Close";
}

}  // namespace
}  // namespace zentra::listener::tuic
