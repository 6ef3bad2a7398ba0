/*
 * Checks text forms, version and variant bits, and the random filler.
 */
#include "common/utils/uuid.h"

#include <gtest/gtest.h>

namespace zentra::common::utils {
namespace {

TEST(UUID, MapAndParse) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string forms[] = {canonical, "6ba7b8109dad11d180b400c04fd430c8", "{" + canonical + "}",
                               "urn:uuid:" + canonical, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"};
  // Each spelling must parse to the same bytes, not merely fall back to a hash, to print as the
  // canonical text.
  for (const auto& f : forms) EXPECT_EQ(UUIDString(*UUIDMap(f)), canonical) << f;
  // Not a UUID: version 5 in the all-zero namespace, stable.
  auto u = *UUIDMap("my-user-id");
  EXPECT_EQ(u, *UUIDMap("my-user-id"));
  EXPECT_EQ(u.data[6] >> 4, 5);
  EXPECT_EQ(UUIDString(*UUIDMap("URN:UUID:" + canonical)) == canonical, false);  // prefix is case-exact
  auto v4 = NewUUIDV4();
  EXPECT_EQ(v4.data[6] >> 4, 4);
  EXPECT_EQ(v4.data[8] & 0xc0, 0x80);
  EXPECT_NE(NewUUIDV4(), v4);
  auto a = NewUUIDV6(), b = NewUUIDV6();
  EXPECT_EQ(a.data[6] >> 4, 6);
  // The time leads the text, highest digits first, so the later UUID sorts after the earlier.
  EXPECT_LT(UUIDString(a), UUIDString(b));
}

TEST(UUID, UnsafeRandReadXorsAndFills) {
  std::byte buf[13] = {};
  EXPECT_EQ(UnsafeRandRead(buf), 13u);
  int nonzero = 0;
  for (auto b : buf) nonzero += b != std::byte{0};
  // Leaves room for random bytes that happen to be zero.
  EXPECT_GT(nonzero, 8);
}

}  // namespace
}  // namespace zentra::common::utils
