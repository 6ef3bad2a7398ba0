/*
 * Checks how a name becomes addresses: literals, a static hosts map, the system hosts file and a
 * resolver passed in, together with the switches that change the outcome. The look-ups are
 * coroutines, so small helpers run them to the end and hand back a plain result. MapHosts and
 * FixedResolver stand in for the static map and the upstream, and the latter's call count shows
 * whether the upstream was asked at all. The hosts slot, the hosts file path and the IPv6, IP4P
 * and system hosts switches are shared by the whole process, so a test that changes one has to
 * think of the tests that run after it.
 */
#include "component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "common/net/socket/loopback.h"
#include "testing/fresh_process.h"
#include "testing/temp_file.h"

namespace zentra::component::resolver {
namespace {

using common::net::socket::RunTask;

// The parse result is dereferenced unchecked, so pass only well-formed address literals.
Addr A(const char* s) { return *common::netip::ParseAddr(s); }

class MapHosts final : public Hosts {
 public:
  explicit MapHosts(std::map<std::string, Addrs> m) : m_(std::move(m)) {}
  Addrs Search(const std::string& host) const override {
    auto it = m_.find(host);
    // An empty list means the host is not mapped, and the look-up goes on to the next source.
    return it == m_.end() ? Addrs{} : it->second;
  }

 private:
  std::map<std::string, Addrs> m_;
};

// A resolver that answers every name with fixed addresses and counts calls.
class FixedResolver final : public Resolver {
 public:
  explicit FixedResolver(Addrs a) : a_(std::move(a)) {}
  // The comma expression counts the call and then yields a_ as an lvalue, so the list is copied
  // and can be given again. All three methods return the same list without filtering by family.
  Task<Result<Addrs>> LookupIP(const context::Context&, std::string) override { co_return (++calls, a_); }
  Task<Result<Addrs>> LookupIPv4(const context::Context&, std::string) override { co_return (++calls, a_); }
  Task<Result<Addrs>> LookupIPv6(const context::Context&, std::string) override { co_return (++calls, a_); }
  int calls = 0;

 private:
  Addrs a_;
};

enum class Kind { kBoth, kV4, kV6 };

// Runs one look-up to its end. The task captures locals by reference and the result is read as
// soon as RunTask returns, so this relies on the task having finished by then. With the default
// null resolver, only literals and hosts entries can answer.
Result<Addrs> Lookup(Kind kind, std::string host, ResolverPtr r = nullptr) {
  std::optional<Result<Addrs>> out;
  RunTask([&](auto) -> Task<void> {
    const auto ctx = context::Context::Background();
    if (kind == Kind::kBoth) out = co_await LookupIPWithResolver(ctx, host, r);
    if (kind == Kind::kV4) out = co_await LookupIPv4WithResolver(ctx, host, r);
    if (kind == Kind::kV6) out = co_await LookupIPv6WithResolver(ctx, host, r);
  });
  return *out;
}

TEST(Resolver, LiteralsAndFamilies) {
  struct Case {
    Kind kind;
    const char* host;
    const char* want;  // nullptr: fails with ip version error
  } cases[] = {
      {Kind::kV4, "127.0.0.1", "127.0.0.1"}, {Kind::kV4, "::ffff:127.0.0.2", "127.0.0.2"},
      {Kind::kV4, "::1", nullptr},           {Kind::kV6, "::1", "::1"},
      {Kind::kV6, "127.0.0.1", nullptr},     {Kind::kBoth, "::1", "::1"},
  };
  for (const auto& c : cases) {
    auto got = Lookup(c.kind, c.host);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.host;
      EXPECT_TRUE(got.error().Is(ErrIPVersion));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], A(c.want)) << c.host;
  }
}

TEST(Resolver, HostsComeFirstAndResolverBeforeSystem) {
  HostsSlot.Store(std::make_shared<MapHosts>(
      std::map<std::string, Addrs>{{"mapped.test", {A("127.0.0.9"), A("::1")}}}));
  auto fixed = std::make_shared<FixedResolver>(Addrs{A("127.0.0.7")});
  auto both = Lookup(Kind::kBoth, "mapped.test", fixed);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2u);
  auto v6 = Lookup(Kind::kV6, "mapped.test", fixed);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, Addrs{A("::1")});
  // Still zero after two look-ups: the hosts map answered both, and the resolver was not asked.
  EXPECT_EQ(fixed->calls, 0);
  auto other = Lookup(Kind::kBoth, "other.test", fixed);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, Addrs{A("127.0.0.7")});
  EXPECT_EQ(fixed->calls, 1);
  // The slot outlives this test, so it is emptied for the ones that follow.
  HostsSlot.Store(nullptr);
}

TEST(Resolver, ResolveIPPrefersIPv4AndFailsWithoutAnswer) {
  struct Case {
    Addrs answer;
    const char* want;  // nullptr: fails with ErrIPNotFound
  } cases[] = {
      {{A("::1"), A("::ffff:127.0.0.3")}, "::ffff:127.0.0.3"},  // as listed: still mapped
      {{A("::1")}, "::1"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto fixed = std::make_shared<FixedResolver>(c.answer);
    std::optional<Result<Addr>> got;
    RunTask([&](auto) -> Task<void> {
      got = co_await ResolveIPWithResolver(context::Context::Background(), "name.test", fixed);
    });
    if (c.want == nullptr) {
      ASSERT_FALSE(got->has_value());
      EXPECT_TRUE(got->error().Is(ErrIPNotFound));
      EXPECT_EQ(got->error().Text(), "couldn't find ip: name.test");
      continue;
    }
    ASSERT_TRUE(got->has_value()) << got->error().Text();
    EXPECT_EQ(**got, A(c.want));
  }
}

// The system hosts file: names in any case, the first name of a line as
// canonical name, comments and lines without an address skipped; consulted
// only while the switch is on.
TEST(Resolver, SystemHostsFile) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zentra-hosts-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string text =
      "127.0.0.5 Mixed.Example.Test plain # a comment\n"
      "only-a-name\n"
      "not-an-ip other.test\n"
      "::1 v6.test\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  SetSystemHostsPathForTest(tmpl);

  // The spelling differs from the file's in case. The canonical name comes back in lower case with
  // a closing dot, and the alias "plain" leads to the same one.
  auto [addrs, canonical] = LookupStaticHost("MIXED.example.test");
  EXPECT_EQ(addrs, std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(canonical, "mixed.example.test.");
  auto plain = LookupStaticHost("plain");
  EXPECT_EQ(plain.first, std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(plain.second, "mixed.example.test.");
  EXPECT_TRUE(LookupStaticHost("other.test").first.empty());

  // The same file gives nothing through SearchHosts while the switch is off and answers once it is
  // on, with no new path set in between.
  SetUseSystemHosts(false);
  EXPECT_TRUE(SearchHosts("v6.test").empty());
  SetUseSystemHosts(true);
  EXPECT_EQ(SearchHosts("v6.test"), Addrs{A("::1")});
  // No resolver is given, so this answer can only come from the hosts file.
  auto v4 = Lookup(Kind::kV4, "mixed.example.test");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, Addrs{A("127.0.0.5")});
  SetSystemHostsPathForTest("/etc/hosts");
  ::unlink(tmpl);
}

// A dotted address as a name of the system hosts file is mapped like any
// name, whether the table read before held such a name or not, and a table
// that was empty is read again at the next look-up.
TEST(Resolver, SystemHostsMapDottedNames) {
  const std::string plain = zentra::testing::TempFileWith("127.0.0.5 name.test\n", "/tmp/zentra-hosts-");
  const std::string dotted = zentra::testing::TempFileWith("127.0.0.7 10.1.2.3 name.test\n", "/tmp/zentra-hosts-");
  SetUseSystemHosts(true);
  SetSystemHostsPathForTest(plain);
  // The second round asks again once the table has been read, so both a fresh and an already
  // loaded table are covered.
  for (int again = 0; again < 2; ++again) {
    EXPECT_TRUE(SearchSystemHosts("10.1.2.3").empty()) << again;
    EXPECT_EQ(SearchSystemHosts("name.test"), Addrs{A("127.0.0.5")}) << again;
  }
  SetSystemHostsPathForTest(dotted);
  // The same name was looked up without success under the previous file; that miss must not
  // outlive the change of path.
  EXPECT_EQ(SearchSystemHosts("10.1.2.3"), Addrs{A("127.0.0.7")});
  EXPECT_EQ(SearchHosts("10.1.2.3"), Addrs{A("127.0.0.7")});
  EXPECT_TRUE(SearchSystemHosts("10.1.2.4").empty());
  // Emptied, then given a dotted name: the empty table is not trusted.
  zentra::testing::WriteFile(dotted, "");
  SetSystemHostsPathForTest(dotted);
  EXPECT_TRUE(SearchSystemHosts("10.1.2.3").empty());
  zentra::testing::WriteFile(dotted, "127.0.0.8 10.1.2.3\n");
  EXPECT_EQ(SearchSystemHosts("10.1.2.3"), Addrs{A("127.0.0.8")});
  SetSystemHostsPathForTest("/etc/hosts");
  SetUseSystemHosts(false);
  ::unlink(plain.c_str());
  ::unlink(dotted.c_str());
}

// Before any configuration the system hosts file is not consulted: the
// switch starts off, and a configuration turns it on.
TEST(Resolver, SystemHostsAreOffUntilAConfigurationTurnsThemOn) {
  // Other tests flip the switch, so its starting value can be seen only in a process where none of
  // them has run.
  zentra::testing::InFreshProcess([] {
    char tmpl[] = "/tmp/zentra-hosts-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string text = "127.0.0.9 only-in-hosts.test\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    SetSystemHostsPathForTest(tmpl);
    EXPECT_FALSE(UseSystemHosts());
    EXPECT_TRUE(SearchHosts("only-in-hosts.test").empty());
    // The full look-up has no resolver to fall back on, so it fails as long as the file is
    // ignored.
    EXPECT_FALSE(Lookup(Kind::kV4, "only-in-hosts.test").has_value());
    SetUseSystemHosts(true);
    EXPECT_EQ(SearchHosts("only-in-hosts.test"), Addrs{A("127.0.0.9")});
    ::unlink(tmpl);
  });
}

TEST(Resolver, NoResolverAtAllFails) {
  auto got = Lookup(Kind::kBoth, "name.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoResolver));
}

TEST(Resolver, ResolvePrefer6AndBlacklist) {
  auto fixed = std::make_shared<FixedResolver>(Addrs{A("127.0.0.3"), A("::1")});
  // Eight rounds, so that a choice varying from call to call would be likely to show. The resolver
  // offers both families every time, which leaves the preference alone to decide.
  for (int i = 0; i < 8; ++i) {
    std::optional<Result<Addr>> v4, v6;
    RunTask([&](auto) -> Task<void> {
      v4 = co_await ResolveIPWithResolver(context::Context::Background(), "name.test", fixed);
      v6 = co_await ResolveIPPrefer6WithResolver(context::Context::Background(), "name.test", fixed);
    });
    EXPECT_EQ(**v4, A("127.0.0.3"));
    EXPECT_EQ(**v6, A("::1"));
  }
  AddSystemDnsBlacklist({"10.0.0.1", "10.0.0.1"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"10.0.0.2", "10.0.0.1"}));
  RemoveSystemDnsBlacklist({"10.0.0.1"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"10.0.0.1"}));
}

// With IPv6 off even the literal ::1 is refused, but the error depends on the call: the IPv6
// look-up reports that IPv6 is disabled, the one for both families a wrong IP version.
TEST(Resolver, IPv6Disabled) {
  SetDisableIPv6(true);
  auto v6 = Lookup(Kind::kV6, "::1");
  ASSERT_FALSE(v6.has_value());
  EXPECT_TRUE(v6.error().Is(ErrIPv6Disabled));
  auto both = Lookup(Kind::kBoth, "::1");
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().Is(ErrIPVersion));
  SetDisableIPv6(false);
}

TEST(Resolver, IP4P) {
  // Bytes 10..11 hold the port, 12..15 the IPv4 address.
  const Addr carrier = A("2001::1f90:7f00:1");
  EXPECT_EQ(LookupIP4P(carrier, 1), std::make_pair(carrier, std::uint16_t{1}));  // switch off
  SetIP4PEnable(true);
  // The last three groups of the address are 1f90, 7f00 and 0001: the port is 0x1f90, or 8080, and
  // the bytes 7f 00 00 01 make 127.0.0.1. The port passed in, 1, is replaced.
  EXPECT_EQ(LookupIP4P(carrier, 1), std::make_pair(A("127.0.0.1"), std::uint16_t{0x1f90}));
  // Even with the switch on, an address starting with 2002 and a plain IPv4 address pass through,
  // the latter keeping its port 5.
  EXPECT_EQ(LookupIP4P(A("2002::1f90:7f00:1"), 5).first, A("2002::1f90:7f00:1"));
  EXPECT_EQ(LookupIP4P(A("127.0.0.1"), 5).second, 5);
  SetIP4PEnable(false);
}

}  // namespace
}  // namespace zentra::component::resolver
