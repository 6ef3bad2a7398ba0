/*
 * Pins down the scheme parser, the size draws, the preamble filler, the key=value text and the
 * replacement of a slot's scheme. Most tests run a table of short scheme texts through
 * PaddingFactory::New and compare what comes out. Sizes are random by default, so ranges are
 * checked by their bounds over repeated draws, and exact values only where the entry or a fixed
 * source leaves one outcome.
 */
#include "transport/anytls/padding/padding.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentra::transport::anytls::padding {
namespace {

TEST(AnyTLSPadding, DefaultSchemeTextAndDigest) {
  // The digest was computed with md5sum over the 137 bytes.
  EXPECT_EQ(kDefaultScheme.size(), 137u);
  auto f = DefaultFactory();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Md5(), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->RawScheme(), kDefaultScheme);
  // Key "0" is "30-30" in the default scheme, so no randomness enters here.
  EXPECT_EQ(PreambleFillerLength(*f), 30);
}

// "stop=8\r" fails because lines are split at the line feed alone, which leaves the carriage
// return in the value, where the number parser refuses it.
TEST(AnyTLSPadding, ParseCases) {
  struct Case {
    std::string text;
    bool valid;
    std::uint32_t stop;
  };
  const Case cases[] = {
      {"", false, 0},
      {"no equals sign here", false, 0},
      {"stop=8", true, 8},
      {"stop=-1", true, 4294967295u},
      {"stop=8\r", false, 0},
      {"stop=", false, 0},
      {"stop=eight", false, 0},
      {"1=100-200", false, 0},
      {"stop=4294967304", true, 8},  // low 32 bits
      {"stop=1\nstop=9", true, 9},   // the later line wins
  };
  for (const auto& c : cases) {
    auto f = PaddingFactory::New(c.text);
    EXPECT_EQ(f != nullptr, c.valid) << c.text;
    if (f) {
      EXPECT_EQ(f->Stop(), c.stop) << c.text;
    }
  }
  // A scheme without size lines pads nothing.
  auto bare = PaddingFactory::New("stop=8");
  for (std::uint32_t n = 0; n < 8; ++n) EXPECT_TRUE(bare->GenerateRecordPayloadSizes(n).empty());
}

// "400-401" always gives 400, as its span of 1 leaves only the offset 0. "-5-10" splits into three
// pieces at its dashes and is dropped as no range, whereas "0-10" is a range but is dropped for
// its lower bound.
TEST(AnyTLSPadding, SizeEntries) {
  struct Case {
    std::string value;
    bool range;                       // one size drawn from [lo, hi)
    std::vector<std::int64_t> want;  // else exactly these
    std::int64_t lo = 0, hi = 0;
  };
  const Case cases[] = {
      {"500-400", true, {}, 400, 500},
      {"9-9", false, {9}},
      {"400-401", false, {400}},
      {"c", false, {kCheckMark}},
      {"C", false, {}},
      {" c", false, {}},
      {"c ", false, {}},
      {"0-10", false, {}},
      {"-5-10", false, {}},
      {"x-10", false, {}},
      {"9-9,c,c", false, {9, kCheckMark, kCheckMark}},
  };
  for (const auto& c : cases) {
    // The stop line is there only because New refuses a scheme without one; drawing sizes does not
    // consult it.
    auto f = PaddingFactory::New("stop=3\n1=" + c.value);
    ASSERT_TRUE(f);
    // Repeated draws give a size outside the range many chances to show up.
    for (int i = 0; i < 50; ++i) {
      auto sizes = f->GenerateRecordPayloadSizes(1);
      if (c.range) {
        ASSERT_EQ(sizes.size(), 1u) << c.value;
        EXPECT_GE(sizes[0], c.lo) << c.value;
        EXPECT_LT(sizes[0], c.hi) << c.value;
      } else {
        EXPECT_EQ(sizes, c.want) << c.value;
      }
    }
  }
  // A key written with a leading zero is never write 1's.
  auto zero = PaddingFactory::New("stop=3\n01=9-9");
  EXPECT_TRUE(zero->GenerateRecordPayloadSizes(1).empty());
  // A seeded source picks the size.
  SizeSource top = [](std::uint64_t bound) { return bound - 1; };
  // Key "1" is "100-400", so the source is asked for a number below 300, returns 299, and the size
  // is 100 + 299 = 399.
  EXPECT_EQ(DefaultFactory()->GenerateRecordPayloadSizes(1, &top), std::vector<std::int64_t>{399});
}

TEST(AnyTLSPadding, PreambleFillerFromKeyZero) {
  struct Case {
    std::string scheme;
    std::uint16_t filler;
  };
  const Case cases[] = {
      {"stop=2\n0=c,30-30", 0},
      {"stop=2", 0},
      {"stop=2\n0=", 0},
      {"stop=2\n0=70000-70000", 65535},
      {"stop=2\n0=12-12,c", 12},
  };
  // The factory is dereferenced unchecked, so each scheme in the table has to carry a valid stop.
  for (const auto& c : cases) EXPECT_EQ(PreambleFillerLength(*PaddingFactory::New(c.scheme)), c.filler) << c.scheme;
}

TEST(AnyTLSPadding, StringMapTextForm) {
  auto m = StringMapFromBytes("v=2\nclient=x/1.0\nno line\npadding-md5=\nk=a=b\nv=3");
  // The four keys are v, client, padding-md5 and k: the line without "=" is skipped and the second
  // v overwrites the first.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["v"], "3");
  EXPECT_EQ(m["padding-md5"], "");
  EXPECT_EQ(m["k"], "a=b");
  // Compares maps rather than texts, since ToBytes writes the keys sorted and the skipped line is
  // gone.
  EXPECT_EQ(StringMapFromBytes(ToBytes(m)), m);
  EXPECT_EQ(ToBytes({{"v", "2"}}), "v=2");
  EXPECT_TRUE(StringMapFromBytes("").empty());
}

TEST(AnyTLSPadding, UpdateKeepsThePreviousSchemeOnFailure) {
  Slot slot;
  EXPECT_EQ(slot.Load()->Md5(), DefaultFactory()->Md5());
  EXPECT_FALSE(UpdatePaddingScheme("nonsense", slot));
  // Compares pointers, not content: the slot must still hold the very object that DefaultFactory
  // hands out on each call.
  EXPECT_EQ(slot.Load(), DefaultFactory());
  EXPECT_TRUE(UpdatePaddingScheme("stop=-1", slot));
  EXPECT_EQ(slot.Load()->Md5(), "3798e2c5359e7abc37eb2007044ea322");
  // A trailing line feed is another scheme.
  auto a = PaddingFactory::New("stop=8"), b = PaddingFactory::New("stop=8\n");
  EXPECT_NE(a->Md5(), b->Md5());
  EXPECT_EQ(b->Md5(), "1ad3deab3d362245cc73a3e8c4c13624");
}

}  // namespace
}  // namespace zentra::transport::anytls::padding
