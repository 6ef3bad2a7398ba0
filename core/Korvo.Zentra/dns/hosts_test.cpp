#include "dns/hosts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "config/parser.h"
#include "testing/temp_file.h"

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

// A dotted address is looked up in the table like a name: patterns of
// digits and wildcards cover it, and a table without them leaves it to the
// system hosts file.
TEST(Hosts, DottedAddressesAreCoveredByTheirPatterns) {
  struct Case {
    const char* pattern;
    bool covers;  // "10.1.2.3"
  };
  const Case cases[] = {
      {"10.1.2.3", true}, {"*.1.2.3", true}, {"+.2.3", true}, {".3", true},   {"*.*.*.*", true},
      {"10.1.2.4", false}, {"+.test", false}, {"*.2.3", false}, {"a.1.2.3", false},
  };
  for (const auto& c : cases) {
    auto tree = std::make_shared<config::HostTree>();
    ASSERT_TRUE(tree->Insert("name.test", config::HostValue{{Ip("10.0.0.1")}, {}}));
    ASSERT_TRUE(tree->Insert(c.pattern, config::HostValue{{Ip("10.0.0.2")}, {}})) << c.pattern;
    auto hosts = NewHosts(tree);
    EXPECT_EQ(hosts->Search("10.1.2.3"), c.covers ? Addrs{Ip("10.0.0.2")} : Addrs{}) << c.pattern;
    EXPECT_EQ(hosts->Search("name.test"), Addrs{Ip("10.0.0.1")}) << c.pattern;
  }
  // An alias of a dotted name is followed too.
  auto tree = std::make_shared<config::HostTree>();
  ASSERT_TRUE(tree->Insert("10.1.2.3", config::HostValue{{}, "name.test"}));
  ASSERT_TRUE(tree->Insert("name.test", config::HostValue{{Ip("10.0.0.1")}, {}}));
  EXPECT_EQ(NewHosts(tree)->Search("10.1.2.3"), Addrs{Ip("10.0.0.1")});

  // Without a covering pattern the system hosts file answers, when it is on.
  const std::string path = testing::TempFileWith("127.0.0.7 10.1.2.3\n", "/tmp/zentra-hosts-");
  component::resolver::SetSystemHostsPathForTest(path);
  component::resolver::SetUseSystemHosts(true);
  auto plain = std::make_shared<config::HostTree>();
  ASSERT_TRUE(plain->Insert("name.test", config::HostValue{{Ip("10.0.0.1")}, {}}));
  EXPECT_EQ(NewHosts(plain)->Search("10.1.2.3"), Addrs{Ip("127.0.0.7")});
  EXPECT_EQ(NewHosts(nullptr)->Search("10.1.2.3"), Addrs{Ip("127.0.0.7")});
  component::resolver::SetUseSystemHosts(false);
  component::resolver::SetSystemHostsPathForTest("/etc/hosts");
  ::unlink(path.c_str());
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
