/*
 * Checks how interface addresses are picked, looked up and cached, mostly on interfaces built in
 * memory so that results don't depend on the host. Literals go through small parsing helpers into
 * interface records, which are queried directly or gathered in a table. The cache test supplies
 * both the listing and the clock as lambdas over local variables, so it controls time and failure
 * itself. The last test reads the real system and needs a loopback interface named lo.
 */
#include "component/iface/iface.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"

namespace zentra::component::iface {
namespace {

using common::net::socket::RunTask;

// The parse result is dereferenced unchecked, so pass only literals that parse.
Addr A(const char* s) { return *common::netip::ParseAddr(s); }
Prefix P(const char* s) { return *common::netip::ParsePrefix(s); }

Interface Make(const char* name, int index, bool up, std::vector<Prefix> addrs) {
  Interface i;
  i.Name = name;
  i.Index = index;
  i.Flags = up ? kFlagUp : 0;
  i.Addresses = std::move(addrs);
  return i;
}

TEST(Interface, PickAddr) {
  const Interface eth = Make("eth0", 2, true,
                             {P("169.254.3.4/16"), P("10.1.0.5/24"), P("fe80::1/64"), P("192.168.7.2/24"),
                              P("2001:db8::5/64")});
  struct Case {
    bool v4;
    const char* dst;
    const char* want;
  } cases[] = {
      {true, "0.0.0.0", "10.1.0.5/24"},       // first non-link-local
      {true, "192.168.7.200", "192.168.7.2/24"},  // the containing one, not the first
      {true, "8.8.8.8", "10.1.0.5/24"},       // fallback
      {false, "::", "2001:db8::5/64"},        {false, "fe80::99", "fe80::1/64"},
  };
  for (const auto& c : cases) {
    auto got = c.v4 ? eth.PickIPv4Addr(A(c.dst)) : eth.PickIPv6Addr(A(c.dst));
    ASSERT_TRUE(got.has_value()) << c.dst;
    EXPECT_EQ(*got, P(c.want)) << c.dst;
  }
  // With only a link-local address to offer, an unspecified destination gets an error, not that
  // address.
  const Interface ll = Make("ll0", 3, true, {P("169.254.1.1/16")});
  auto none = ll.PickIPv4Addr(A("0.0.0.0"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrAddrNotFound));
}

TEST(Table, LookupsByNameAddressAndPrefix) {
  const Table t({Make("wide", 2, true, {P("10.0.0.1/8")}), Make("narrow", 3, true, {P("10.1.2.1/24")}),
                 Make("down", 4, false, {P("172.16.0.1/16")}), Make("v6", 5, true, {P("2001:db8::1/64")})});
  struct Case {
    const char* addr;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"10.1.2.1", "narrow"}, {"10.1.2.77", "narrow"},       {"10.9.9.9", "wide"},
      {"10.0.0.1", "wide"},   {"::ffff:10.9.9.9", "wide"},   {"2001:db8::abcd", "v6"},
      {"172.16.0.1", nullptr}, {"11.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    auto got = t.ByAddr(A(c.addr));
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.addr;
      EXPECT_TRUE(got.error().Is(ErrIfaceNotFound));
    } else {
      ASSERT_TRUE(got.has_value()) << c.addr;
      EXPECT_EQ((*got)->Name, c.want) << c.addr;
    }
  }
  // A down interface still resolves by name but owns no local address.
  auto down = t.ByName("down");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ((*down)->Index, 4);
  EXPECT_FALSE(t.IsLocal(A("172.16.0.1")));
  EXPECT_TRUE(t.IsLocal(A("10.1.2.1")));
  // Being inside narrow's /24 is not enough to be local; the address itself must be assigned.
  EXPECT_FALSE(t.IsLocal(A("10.1.2.2")));
  EXPECT_TRUE(t.ByName("missing").error().Is(ErrIfaceNotFound));
}

TEST(Cache, KeepsABuildFor20SecondsOrUntilReset) {
  auto now = std::chrono::steady_clock::now();
  int builds = 0;
  std::vector<Interface> list = {Make("a0", 1, true, {})};
  bool fail = false;
  Cache cache(
      [&]() -> Result<std::vector<Interface>> {
        ++builds;
        if (fail) return Fail(Error("listing failed"));
        return list;
      },
      std::chrono::seconds(20), [&] { return now; });
  auto lookup = [&](const char* name) {
    Result<InterfacePtr> out = Fail(Error("unset"));
    RunTask([&](auto) -> Task<void> {
      auto t = co_await cache.Get();
      out = t ? (*t)->ByName(name) : Result<InterfacePtr>(Fail(t.error()));
    });
    return out;
  };
  EXPECT_TRUE(lookup("a0").has_value());
  list.push_back(Make("b0", 2, true, {}));  // created after the build
  // Now 19 s after the build, so the old list still answers; the next step makes it 21 s and
  // forces the second build.
  now += std::chrono::seconds(19);
  EXPECT_FALSE(lookup("b0").has_value());
  now += std::chrono::seconds(2);
  EXPECT_TRUE(lookup("b0").has_value());
  EXPECT_EQ(builds, 2);

  // The clock stands still from here on, so only Reset can bring about a new build.
  fail = true;
  cache.Reset();
  EXPECT_EQ(lookup("a0").error().Text(), "listing failed");
  fail = false;
  EXPECT_EQ(lookup("a0").error().Text(), "listing failed");  // failures are kept too
  cache.Reset();
  EXPECT_TRUE(lookup("a0").has_value());
}

TEST(SystemInterfaces, ListsLoopback) {
  auto list = SystemInterfaces();
  ASSERT_TRUE(list.has_value());
  const Table t(*list);
  auto lo = t.ByName("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_GT((*lo)->Index, 0);
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_TRUE(t.IsLocal(A("127.0.0.1")));
  auto by = t.ByAddr(A("127.0.0.2"));
  ASSERT_TRUE(by.has_value());
  EXPECT_EQ((*by)->Name, "lo");
}

}  // namespace
}  // namespace zentra::component::iface
