// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/anytls.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"

namespace zentra::adapter::outbound {
namespace {

// Both tests start from this entry, so a case changes a setting or two and leaves the rest at
// their defaults, such as an empty SNI and UDP off.
AnyTLSOption AnyTLSItem() {
  AnyTLSOption o;
  o.Name = "at";
  o.Server = "127.0.0.1";
  o.Port = 9;
  o.Password = "pw";
  return o;
}

TEST(AnyTLSAdapter, SettingsFromTheEntry) {
  auto a = NewAnyTLS(AnyTLSItem());
  ASSERT_TRUE(a);
  // The server text names the TLS server, an IP literal included.
  EXPECT_EQ((*a)->TLSSettings().Host, "127.0.0.1");
  EXPECT_TRUE((*a)->TLSSettings().NextProtos.empty());
  // UDP follows the entry, which leaves it off, while the adapter answers true for UOT whatever
  // the entry says.
  EXPECT_FALSE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_EQ((*a)->Addr(), "127.0.0.1:9");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
  EXPECT_FALSE((*a)->GetProxyInfo().smux);

  auto named = AnyTLSItem();
  named.SNI = "example.test";
  named.ALPN = {"h2"};
  auto b = NewAnyTLS(named);
  EXPECT_EQ((*b)->TLSSettings().Host, "example.test");
  EXPECT_EQ((*b)->TLSSettings().NextProtos, std::vector<std::string>{"h2"});

  struct Idle {
    int seconds;
    std::chrono::steady_clock::duration want;
  };
  // The boundary lies between 5 and 6: 0 and 5 both come out as 30 seconds, while 6 is kept. One
  // number feeds both settings, so a single expected value checks both.
  for (const Idle c : {Idle{0, std::chrono::seconds(30)}, Idle{5, std::chrono::seconds(30)},
                       Idle{6, std::chrono::seconds(6)}}) {
    auto o = AnyTLSItem();
    o.IdleSessionTimeout = c.seconds;
    o.IdleSessionCheckInterval = c.seconds;
    auto x = NewAnyTLS(o);
    EXPECT_EQ((*x)->Client().SessionPool().IdleTimeout(), c.want) << c.seconds;
    EXPECT_EQ((*x)->Client().SessionPool().CheckInterval(), c.want) << c.seconds;
  }

  // ECH: off leaves the TLS settings without it; a list that does not decode
  // is the constructor's only failure.
  EXPECT_EQ((*b)->TLSSettings().ECH, nullptr);
  auto ech = AnyTLSItem();
  ech.ECHOpts = {true, "AEX+DQBB"};
  auto with = NewAnyTLS(ech);
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_NE((*with)->TLSSettings().ECH, nullptr);
  ech.ECHOpts.Config = "not base64!";
  auto refused = NewAnyTLS(ech);
  // 36 is the length of the expected text, so the decoder's own detail after it is not compared.
  // An accepted list would give "" and fail here.
  EXPECT_EQ(refused ? "" : refused.error().Text().substr(0, 36), "base64 decode ech config string fail");
}

TEST(AnyTLSAdapter, MissingDialerProxyFailsEveryStream) {
  auto o = AnyTLSItem();
  // The name is not looked up at construction, so the adapter builds and even reports it; the
  // error first shows when a stream is dialled.
  o.Basic.DialerProxy = "nope";
  auto a = NewAnyTLS(o);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->GetProxyInfo().dialer_proxy, "nope");
  std::string err;
  common::net::socket::RunTask([&](auto) -> Task<void> {
    constant::Metadata m;
    m.Host = "example.test";
    m.DstPort = 80;
    const auto bg = context::Context::Background();
    auto c = co_await (*a)->DialContext(bg, m);
    err = c ? "" : c.error().Text();
    (void)(*a)->Close();
  });
  EXPECT_EQ(err, "failed to create session: proxyName[nope] not found");
}

}  // namespace
}  // namespace zentra::adapter::outbound
