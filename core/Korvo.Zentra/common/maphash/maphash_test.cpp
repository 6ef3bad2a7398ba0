/*
 * Checks that hashes repeat under one seed and change with the seed, length, port and address
 * family. Seeds are random, so the inequality checks rest on collisions of 64-bit values being
 * negligibly rare.
 */
#include "common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>

namespace zentra::common::maphash {
namespace {

TEST(MapHash, SeedsDifferAndAreNonZero) {
  auto a = MakeSeed(), b = MakeSeed();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

TEST(MapHash, StableUnderOneSeedAndSpread) {
  auto seed = MakeSeed();
  EXPECT_EQ(Comparable(seed, std::string_view("abc")), Comparable(seed, std::string_view("abc")));
  EXPECT_NE(Comparable(seed, std::string_view("abc")), Comparable(seed + 1, std::string_view("abc")));
  std::set<std::uint64_t> seen;
  // Lengths 0 to 39 pass through the empty, 1 to 3, 4 to 16 and block-loop branches.
  for (int len = 0; len < 40; ++len) seen.insert(Comparable(seed, std::string(len, 'a')));
  EXPECT_EQ(seen.size(), 40u);  // every length path gives its own value
  auto ap1 = *netip::ParseAddrPort("127.0.0.1:80");
  auto ap2 = *netip::ParseAddrPort("127.0.0.1:81");
  // The same 16 address bytes as ap1; only the bit length differs.
  auto ap3 = *netip::ParseAddrPort("[::ffff:127.0.0.1]:80");
  EXPECT_NE(Comparable(seed, ap1), Comparable(seed, ap2));
  EXPECT_NE(Comparable(seed, ap1), Comparable(seed, ap3));
  EXPECT_NE(Comparable(seed, std::uint16_t{1}), Comparable(seed, std::uint16_t{2}));
}

}  // namespace
}  // namespace zentra::common::maphash
