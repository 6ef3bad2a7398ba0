/*
 * Checks the MessagePack form of an ETag record in both directions against hand-written hex.
 * Record builds the expected value, and kHead is the byte prefix that such a record encodes to, up
 * to the point where the timestamp starts. One test appends a timestamp to that prefix and demands
 * an exact round trip; the other feeds cut, mistyped or reordered input to the decoder and
 * compares what survives.
 */
#include "component/profile/cachefile/etag.h"

#include <gtest/gtest.h>

#include "common/utils/hex.h"

namespace zentra::component::profile::cachefile {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
std::string Unhex(std::string_view hex) { return *common::utils::DecodeHex(hex); }

// Map of three, "Hash" as bin 8, "ETag" as str, then "Time".
const std::string kHead =
    "83"
    "a448617368"
    "c410" "000102030405060708090a0b0c0d0e0f"
    "a445546167"
    "a3" "746167"
    "a454696d65";

// The hash bytes 0 to 15 and the tag "tag" must match the bytes spelled out in kHead; only the
// time varies between cases.
EtagWithHash Record(std::int64_t ns) {
  EtagWithHash r;
  (void)r.Hash.UnmarshalBinary(std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  r.ETag = "tag";
  r.Time = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
  return r;
}

TEST(Etag, TimestampTakesItsShortestForm) {
  struct Case {
    std::int64_t ns;
    std::string time_hex;
  } cases[] = {
      {1'700'000'000'000'000'000, "d6ff6553f100"},                      // 32-bit seconds
      {1'700'000'000'000'000'001, "d7ff000000046553f100"},              // 64-bit: nanoseconds above 34 bits
      {-1'000'000'000, "c70cff00000000ffffffffffffffff"},                    // 96-bit: before 1970
      {-1, "c70cff3b9ac9ffffffffffffffffff"},
  };
  // Worked values: 1700000000 seconds is 6553f100. One extra nanosecond is shifted left by 34
  // bits, giving 00000004 in the upper half. For -1 ns the seconds round down to -1 and the
  // nanoseconds become 999999999, which is 3b9ac9ff.
  for (const auto& c : cases) {
    const std::string packed = EncodeEtag(Record(c.ns));
    EXPECT_EQ(Hex(packed), kHead + c.time_hex) << c.ns;
    EXPECT_EQ(DecodeEtag(packed), Record(c.ns)) << c.ns;
  }
}

TEST(Etag, DamagedValuesKeepWhatCameBefore) {
  const EtagWithHash full = Record(1'700'000'000'000'000'000);
  EtagWithHash no_time = full;
  no_time.Time = {};
  EtagWithHash hash_only;
  hash_only.Hash = full.Hash;

  EXPECT_EQ(DecodeEtag(Unhex(kHead + "d6ff6553")), no_time);     // truncated timestamp
  EXPECT_EQ(DecodeEtag(Unhex(kHead + "d6016553f100")), no_time); // not the timestamp type
  EXPECT_EQ(DecodeEtag(Unhex(kHead + "a3616263")), no_time);     // a string
  // The 28 hex digits cut off are the ETag key (10), its value (8) and the Time key (10), so the
  // map announces three entries but ends after the hash.
  EXPECT_EQ(DecodeEtag(Unhex(kHead.substr(0, kHead.size() - 28))), hash_only);
  EXPECT_EQ(DecodeEtag(""), EtagWithHash{});
  EXPECT_EQ(DecodeEtag(Unhex("93010203")), EtagWithHash{});  // an array
  // Keys are taken by name, in any order.
  EXPECT_EQ(DecodeEtag(Unhex("82a445546167a3746167a454696d65d6ff6553f100")).ETag, "tag");
}

}  // namespace
}  // namespace zentra::component::profile::cachefile
