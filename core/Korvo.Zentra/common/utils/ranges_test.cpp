/*
 * Covers parsing, matching, visiting and merging of range lists. Parse results are compared
 * through their printed form, so one table holds both good outcomes and error texts.
 */
#include "common/utils/ranges.h"

#include <gtest/gtest.h>
#include <limits>

namespace zentra::common::utils {
namespace {

TEST(IntRanges, Parse) {
  struct Case {
    std::string text, want;  // String() of the result, or the error text
  };
  std::string many28, many29;
  for (int i = 0; i < 29; ++i) (i < 28 ? many28 : many29) += std::to_string(i) + ",";
  // The 28 numbers each end in a comma, so appending 99 makes item 29.
  many29 = many28 + "99";
  // Without this the trailing comma would open an empty item 29 and trip the limit, which counts
  // empty items too.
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
    // The too-many message wraps the sentinel, so it must match here as well.
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrIntRanges()));
    }
  }
  EXPECT_FALSE(NewUnsignedRanges<std::uint8_t>("256"));
  EXPECT_EQ(NewUnsignedRanges<std::uint8_t>("255")->String(), "255");
  EXPECT_EQ(NewUnsignedRangesFromList<std::uint16_t>({"1", "", "3-2"})->String(), "1/2-3");
}

TEST(IntRanges, CheckRangeMerge) {
  IntRanges<std::uint16_t> all;
  EXPECT_TRUE(all.Check(0));
  EXPECT_TRUE(all.Check(65535));
  auto r = *NewUnsignedRanges<std::uint16_t>("200-204,300");
  EXPECT_TRUE(r.Check(204));
  EXPECT_FALSE(r.Check(205));

  std::vector<std::uint16_t> seen;
  // Ends at the type's maximum: the visit must stop before incrementing, or 65535 would wrap to 0
  // and never finish.
  NewUnsignedRanges<std::uint16_t>("65534-65535")->Range([&](std::uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{65534, 65535}));
  seen.clear();
  r.Range([&](std::uint16_t v) {
    seen.push_back(v);
    // The third value answers false, which ends the whole visit, so 300 is not reached.
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{200, 201, 202}));

  using R = Range<std::uint64_t>;
  // Sorted, these are 1-3, 4-4 and 5-9; each start is one past the previous end, so they join.
  EXPECT_EQ(IntRanges<std::uint64_t>({R{5, 9}, R{1, 3}, R{4, 4}}).Merge().String(), "1-9");
  EXPECT_EQ(IntRanges<std::uint64_t>({R{1, 2}, R{4, 5}}).Merge().String(), "1-2/4-5");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Adding one to the maximum would wrap to 0, so Merge tests for that end first.
  EXPECT_EQ(IntRanges<std::uint64_t>({R{kMax - 1, kMax}, R{kMax, kMax}}).Merge().Ranges(),
            (std::vector<R>{R{kMax - 1, kMax}}));
  EXPECT_TRUE(IntRanges<std::uint64_t>().Merge().empty());
}

}  // namespace
}  // namespace zentra::common::utils
