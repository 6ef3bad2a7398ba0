#include "dns/hosts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/parser.h"

namespace zentra::dns {
namespace {

using component::resolver::Addrs;

common::netip::Addr Ip(const char* s) { return *common::netip::ParseAddr(s); }

TEST(Hosts, AliasesAreFollowedAndCyclesEnd) {
  auto tree = std::make_shared<config::HostTree>();
  ASSERT_TRUE(tree->Insert("b.test", config::HostValue{{Ip("10.0.0.1"), Ip("fd00::1")}, {}}));
  ASSERT_TRUE(tree->Insert("c.test", config::HostValue{{}, "b.test"}));
  ASSERT_TRUE(tree->Insert("d.test", config::HostValue{{}, ".c.test."}));
  ASSERT_TRUE(tree->Insert("dangling.test", config::HostValue{{}, "nowhere.test"}));
  // A wildcard whose alias matches itself, and a two-name loop.
  ASSERT_TRUE(tree->Insert("*.loop.test", config::HostValue{{}, "x.loop.test"}));
  ASSERT_TRUE(tree->Insert("p.test", config::HostValue{{}, "q.test"}));
  ASSERT_TRUE(tree->Insert("q.test", config::HostValue{{}, "p.test"}));
  auto hosts = NewHosts(tree);

  EXPECT_EQ(hosts->Search("c.test"), (Addrs{Ip("10.0.0.1"), Ip("fd00::1")}));
  EXPECT_EQ(hosts->Search("D.TEST"), (Addrs{Ip("10.0.0.1"), Ip("fd00::1")}));
  EXPECT_EQ(hosts->SearchDomain("c.test"), "b.test");
  EXPECT_EQ(hosts->SearchDomain("d.test"), "c.test");
  EXPECT_EQ(hosts->SearchDomain("b.test"), "");
  EXPECT_TRUE(hosts->Search("dangling.test").empty());
  EXPECT_TRUE(hosts->Search("a.loop.test").empty());
  EXPECT_TRUE(hosts->Search("p.test").empty());
  EXPECT_TRUE(hosts->Search("").empty());
}

// An address entry gives each of its addresses; an alias entry none.
TEST(Hosts, RandIPTakesAddressEntriesOnly) {
  const config::HostValue both{{Ip("10.0.0.1"), Ip("fd00::1")}, {}};
  std::set<std::string> seen;
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    auto ip = RandIP(both);
    ASSERT_TRUE(ip);
    seen.insert(ip->String());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "fd00::1"}));
  auto alias = RandIP(config::HostValue{{}, "b.test"});
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().Text(), "value type is error");
}

}  // namespace
}  // namespace zentra::dns
