/*
 * Exercises hashes, range lists, UUIDs, text conversion and callbacks. Errors are compared by
 * exact text, so rewording a message breaks a case here. The callback tests differ in how handlers
 * run: one passes an inline runner to see results at once, the other uses the default and has to
 * synchronise.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/utils/callback.h"
#include "common/utils/hash.h"
#include "common/utils/map_hash.h"
#include "common/utils/ranges.h"
#include "common/utils/to_string_slice.h"
#include "common/utils/uuid.h"

namespace zentra::common::utils {
namespace {

TEST(HashType, TextAndBinary) {
  auto h = HashType::Of(std::string_view("abc"));
  // This is the MD5 digest of "abc" in hex.
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType().IsValid());
  HashType back;
  // Upper-case digits must decode to the same hash as the lower-case text above.
  ASSERT_TRUE(back.UnmarshalText("900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_TRUE(back.Equal(h));
  struct Case {
    std::string text, err;
  };
  // Which error wins depends on the length: 31 digits report the length although they are odd, 33
  // report the odd count, and 34 are even but too long.
  const Case cases[] = {{std::string(31, 'a'), "invalid hash length"},
                        {std::string(34, 'a'), "invalid hash length"},
                        {std::string(33, 'a'), "encoding/hex: odd length hex string"},
                        {std::string(31, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"}};
  for (const auto& c : cases) {
    // Starts from a valid hash rather than an empty one, so a partial write during a failed decode
    // would show.
    HashType t = h;
    auto r = t.UnmarshalText(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_TRUE(t.Equal(h));  // unchanged on failure
  }
  // One byte short of the 16 that the 32 hex digits stand for.
  std::uint8_t bytes[15] = {};
  EXPECT_EQ(back.UnmarshalBinary(bytes).error().Text(), "invalid hash length");
  auto raw = h.MarshalBinary();
  ASSERT_TRUE(back.UnmarshalBinary(raw));
  EXPECT_EQ(back, h);
}

TEST(IntRanges, Parse) {
  struct Case {
    std::string text, want;  // String() of the result, or the error text
  };
  std::string many28, many29;
  for (int i = 0; i < 29; ++i) (i < 28 ? many28 : many29) += std::to_string(i) + ",";
  many29 = many28 + "99";
  // Drops the last comma, which would otherwise count as an empty item 29 and exceed the limit.
  many28.pop_back();
  const Case cases[] = {
      {"200,302-300/ 404", "200/300-302/404"},
      {"[80-443]", "80-443"},
      {"", "*"},
      {"  *  ", "*"},
      {"1//2,", "1/2"},
      {"65535", "65535"},
      {"1-2-3", "intRanges error"},
      {"abc", "intRanges error"},
      {"-5", "intRanges error"},
      {"+5", "intRanges error"},
      {"65536", "intRanges error"},  // out of range for 16 bits: refused, not cut to 0
      {"1-70000", "intRanges error"},
      {many28, "0/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27"},
      {many29, "intRanges error, too many ranges to use, maximum support 28 ranges"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<std::uint16_t>(c.text);
    EXPECT_EQ(r ? r->String() : r.error().Text(), c.want) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrIntRanges()));
    }
  }
  EXPECT_FALSE(NewUnsignedRanges<std::uint8_t>("256"));
  EXPECT_EQ(NewUnsignedRanges<std::uint8_t>("255")->String(), "255");
  // The list form skips empty items and still orders reversed bounds, so 3-2 prints as 2-3.
  EXPECT_EQ(NewUnsignedRangesFromList<std::uint16_t>({"1", "", "3-2"})->String(), "1/2-3");
}

TEST(IntRanges, CheckRangeMerge) {
  // An empty list matches every value, hence both ends of the 16-bit range.
  IntRanges<std::uint16_t> all;
  EXPECT_TRUE(all.Check(0));
  EXPECT_TRUE(all.Check(65535));
  auto r = *NewUnsignedRanges<std::uint16_t>("200-204,300");
  EXPECT_TRUE(r.Check(204));
  EXPECT_FALSE(r.Check(205));

  std::vector<std::uint16_t> seen;
  NewUnsignedRanges<std::uint16_t>("65534-65535")->Range([&](std::uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{65534, 65535}));
  seen.clear();
  r.Range([&](std::uint16_t v) {
    seen.push_back(v);
    // Answers false once three values are in, which stops the visit inside 200-204.
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{200, 201, 202}));

  using R = Range<std::uint64_t>;
  EXPECT_EQ(IntRanges<std::uint64_t>({R{5, 9}, R{1, 3}, R{4, 4}}).Merge().String(), "1-9");
  // The gap at 3 keeps these two apart.
  EXPECT_EQ(IntRanges<std::uint64_t>({R{1, 2}, R{4, 5}}).Merge().String(), "1-2/4-5");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The first range already ends at the maximum, so whatever follows it in start order is absorbed
  // without computing end + 1.
  EXPECT_EQ(IntRanges<std::uint64_t>({R{kMax - 1, kMax}, R{kMax, kMax}}).Merge().Ranges(),
            (std::vector<R>{R{kMax - 1, kMax}}));
  EXPECT_TRUE(IntRanges<std::uint64_t>().Merge().empty());
}

TEST(UUID, MapAndParse) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string forms[] = {canonical, "6ba7b8109dad11d180b400c04fd430c8", "{" + canonical + "}",
                               "urn:uuid:" + canonical, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"};
  for (const auto& f : forms) EXPECT_EQ(UUIDString(*UUIDMap(f)), canonical) << f;
  // Not a UUID: version 5 in the all-zero namespace, stable.
  auto u = *UUIDMap("my-user-id");
  EXPECT_EQ(u, *UUIDMap("my-user-id"));
  EXPECT_EQ(u.data[6] >> 4, 5);
  // The upper-case prefix is not stripped, so the text fails to parse and is hashed as a name
  // instead.
  EXPECT_EQ(UUIDString(*UUIDMap("URN:UUID:" + canonical)) == canonical, false);  // prefix is case-exact
  auto v4 = NewUUIDV4();
  EXPECT_EQ(v4.data[6] >> 4, 4);
  // The top two bits of byte 8 hold the variant and must read binary 10.
  EXPECT_EQ(v4.data[8] & 0xc0, 0x80);
  EXPECT_NE(NewUUIDV4(), v4);
  auto a = NewUUIDV6(), b = NewUUIDV6();
  EXPECT_EQ(a.data[6] >> 4, 6);
  // Text order follows creation order, even when both calls fall in the same clock tick.
  EXPECT_LT(UUIDString(a), UUIDString(b));
}

TEST(UUID, UnsafeRandReadXorsAndFills) {
  std::byte buf[13] = {};
  // Thirteen is no multiple of the 8-byte step, so the short last block is covered too.
  EXPECT_EQ(UnsafeRandRead(buf), 13u);
  int nonzero = 0;
  for (auto b : buf) nonzero += b != std::byte{0};
  // A random byte is zero about once in 256, so the test asks for more than 8 changed bytes, not
  // all 13.
  EXPECT_GT(nonzero, 8);
}

// The seed differs between runs, so no fixed hash value can be expected.
TEST(MapHash, StableWithinRun) { EXPECT_EQ(MapHash("abc"), MapHash("abc")); }

TEST(ToStringSlice, Values) {
  using nlohmann::json;
  EXPECT_EQ(*ToStringSlice(json("a")), std::vector<std::string>{"a"});
  EXPECT_EQ(*ToStringSlice(json::parse(R"(["a", 1, true, null, [1, "x"]])")),
            (std::vector<std::string>{"a", "1", "true", "<nil>", "[1 x]"}));
  EXPECT_EQ(ToStringSlice(json(5)).error().Text(), "value format error, must be string or array");
  EXPECT_EQ(ToStringSlice(json::object()).error().Text(), "value format error, must be string or array");
}

TEST(Callback, EmitRegisterClose) {
  // Run calls inline so the test sees them at once.
  Callback<int> cb([](std::function<void()> f) { f(); });
  cb.Emit(1);  // nobody registered: nothing happens
  std::vector<int> got;
  auto c1 = cb.Register([&](int v) { got.push_back(v); });
  // The factor of ten tells the two handlers apart in the shared list.
  auto c2 = cb.Register([&](int v) { got.push_back(v * 10); });
  cb.Emit(2);
  EXPECT_EQ(got, (std::vector<int>{2, 20}));
  c1->Close();
  c1->Close();  // a second close removes nothing more
  cb.Emit(3);
  // Only the second handler is left, so 3 arrives as 30 alone.
  EXPECT_EQ(got, (std::vector<int>{2, 20, 30}));
}

TEST(Callback, DefaultRunsOnOtherThreads) {
  Callback<int> cb;
  std::mutex mu;
  std::condition_variable cv;
  int sum = 0;
  auto c = cb.Register([&](int v) {
    // The handler may run on another thread, so sum is changed under the same mutex the wait uses.
    std::lock_guard lock(mu);
    sum += v;
    cv.notify_all();
  });
  cb.Emit(5);
  // Locked only after Emit, so the handler is free to take the mutex meanwhile.
  std::unique_lock lock(mu);
  // Testing the sum, not just a wake-up, covers a handler that finished before the wait began.
  cv.wait(lock, [&] { return sum == 5; });
}

}  // namespace
}  // namespace zentra::common::utils
