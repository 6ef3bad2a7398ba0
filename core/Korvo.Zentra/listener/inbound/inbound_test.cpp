#include "listener/inbound/inbound.h"

#include <gtest/gtest.h>

#include "transport/socks5/socks5.h"

namespace zentra::listener::inbound {
namespace {

TEST(Records, DestinationsFromSocksAndHttp) {
  Metadata m;
  ParseSocksAddr(*transport::socks5::ParseAddr("example.com.:443"), m);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_FALSE(m.DstIP.IsValid());
  Metadata v4;
  ParseSocksAddr(std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80}, v4);
  EXPECT_EQ(v4.DstIP.String(), "10.0.0.1");
  struct Case {
    const char* host;
    const char* ip;
    const char* name;
    std::uint16_t port;
  } cases[] = {
      {"[2001:db8::1]:8443", "2001:db8::1", "", 8443},
      {"example.org", "", "example.org", 80},
      {"example.org.:81", "", "example.org", 81},
      {"host:abc", "", "host:abc", 80},
  };
  for (const auto& c : cases) {
    Metadata h;
    ParseHTTPAddr(c.host, h);
    EXPECT_EQ(h.DstIP.IsValid() ? h.DstIP.String() : "", c.ip) << c.host;
    if (*c.name) EXPECT_EQ(h.Host, c.name) << c.host;
    EXPECT_EQ(h.DstPort, c.port) << c.host;
  }
  Metadata np;
  ParseHTTPAddr("host:abc", np);
  EXPECT_EQ(np.Host, "host:abc");
}

TEST(Records, LaterAdditionWins) {
  net::Addr peer{"tcp", "127.0.0.1", 1234};
  auto m = NewPacket(*transport::socks5::ParseAddr("1.2.3.4:53"), peer, std::nullopt, constant::Type::SOCKS5,
                     {WithInName("a"), WithInName("b")});
  EXPECT_EQ(m->InName, "b");
  EXPECT_EQ(m->SrcPort, 1234);
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_FALSE(m->InIP.IsValid());
}

TEST(Gate, LanListsAndSkipAuth) {
  auto p = [](const char* s) { return *netip::ParsePrefix(s); };
  const net::Addr mapped{"tcp", "::ffff:192.168.1.7", 1};
  SetAllowedIPs({p("0.0.0.0/0"), p("::/0")});
  SetDisAllowedIPs({});
  EXPECT_TRUE(IsRemoteAddrDisAllowed(mapped));
  SetDisAllowedIPs({p("192.168.0.0/16")});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(mapped));
  SetDisAllowedIPs({});
  SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(mapped));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(net::Addr{}));
  SetAllowedIPs({p("0.0.0.0/0"), p("::/0")});
  SetSkipAuthPrefixes({p("192.168.0.0/16")});
  EXPECT_TRUE(SkipAuthRemoteAddr(mapped));
  SetSkipAuthPrefixes({});
  EXPECT_FALSE(SkipAuthRemoteAddr(mapped));
}

TEST(PreResolve, Table) {
  EXPECT_EQ(*PreResolve("tcp", "localhost:7890"), "127.0.0.1:7890");
  EXPECT_EQ(*PreResolve("tcp6", "localhost:7890"), "[::1]:7890");
  EXPECT_EQ(*PreResolve("tcp", ":7890"), ":7890");
  EXPECT_EQ(*PreResolve("unix", "/tmp/x"), "/tmp/x");
  EXPECT_EQ(PreResolve("udp", "example.com:53").error().Text(), "invalid network address: example.com:53");
}

TEST(Listen, PortZeroReportsTheChosenPort) {
  auto l = ListenContext("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_NE((*l)->Addr().port, 0);
  (*l)->Close();
  EXPECT_FALSE(MPTCP());
}

}  // namespace
}  // namespace zentra::listener::inbound
