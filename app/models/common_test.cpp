/*
 * Checks the small value records: their text forms, JSON readers, equality and hashing. Records
 * are built inline and compared with written-out expectations, with no fixture shared between
 * tests. Equality and hashing are tested as a pair, because records that compare equal must also
 * hash equal. Text that depends on the clock gets its current time as an argument, so results do
 * not vary between runs.
 */
#include "app/models/common.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace app::models {
namespace {

using nlohmann::ordered_json;

TEST(ResultTest, SuccessAndError) {
  const auto ok = Result<bool>::success();
  EXPECT_EQ(ok.type, enums::ResultType::success);
  EXPECT_FALSE(ok.data);
  EXPECT_EQ(ok.message, "");
  const auto err = Result<bool>::error("cancelled");
  EXPECT_EQ(err.type, enums::ResultType::error);
  EXPECT_FALSE(err.data);
  EXPECT_EQ(err.toString(), "Result<bool>(data: null, type: ResultType.error, message: cancelled)");
  const common::JsonValue list(ordered_json::parse("[1,2]"));
  EXPECT_EQ(Result<common::JsonValue>::success(list),
            Result<common::JsonValue>::success(common::JsonValue(ordered_json::parse("[1,2]"))));
  // The same keys in a different order must give the same hash, so an object's hash cannot depend
  // on key order.
  EXPECT_EQ(Result<common::JsonValue>::success(common::JsonValue(ordered_json::parse(R"({"a":1,"b":[2]})"))).hash(),
            Result<common::JsonValue>::success(common::JsonValue(ordered_json::parse(R"({"b":[2],"a":1})"))).hash());
  EXPECT_EQ(Result<IpInfo>::success(IpInfo{"127.0.0.1", "JP"}).hash(),
            Result<IpInfo>::success(IpInfo{"127.0.0.1", "JP"}).hash());
  EXPECT_NE(Result<bool>::error("a").hash(), Result<bool>::error("b").hash());
  EXPECT_NE(Result<bool>::success(true).hash(), Result<bool>::success().hash());
}

TEST(IpInfoTest, Readers) {
  // "ip" and "query" hold different addresses, and "country" holds the full name, so a reader that
  // takes the wrong one of these gives a different record.
  const auto j = ordered_json::parse(R"({"ip":"127.0.0.1","cc":"JP","country":"Japan","country_code":"JP",
      "query":"127.0.0.2","countryCode":"JP"})");
  EXPECT_EQ(IpInfo::fromIpCcJson(j), (IpInfo{"127.0.0.1", "JP"}));
  EXPECT_EQ(IpInfo::fromIpCountryJson(j), (IpInfo{"127.0.0.1", "Japan"}));
  EXPECT_EQ(IpInfo::fromIpCountryCodeJson(j), (IpInfo{"127.0.0.1", "JP"}));
  EXPECT_EQ(IpInfo::fromQueryCountryCodeJson(j), (IpInfo{"127.0.0.2", "JP"}));
  // A number under "cc" is a failure, not something to turn into text.
  auto bad = IpInfo::fromIpCcJson(ordered_json::parse(R"({"ip":"127.0.0.1","cc":5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid json");
}

TEST(TrafficShowTest, Units) {
  // The unit grows in steps of 1024 and stops at TB, so 1024^5 bytes stays "1024TB". A zero
  // fraction is dropped: 1048576 gives "1MB", not "1.0MB".
  struct Case {
    double bytes;
    const char* show;
  } cases[] = {{0, "0B"},           {1023, "1023B"},  {1536, "1.5KB"},
               {1048576, "1MB"},    {1024.0 * 1024 * 1024 * 1024 * 1024, "1024TB"},
               // 1.25 KB and 1.05 MB: halves away from zero.
               {1280, "1.3KB"},     {1.05 * 1048576, "1.1MB"}, {2.25 * 1024 * 1024 * 1024, "2.3GB"}};
  for (const auto& c : cases) EXPECT_EQ(traffic(c.bytes).show(), c.show) << c.bytes;
  EXPECT_EQ(traffic(1536), (TrafficShow{"1.5", "KB"}));
}

TEST(FileInfoTest, Desc) {
  const common::DateTime now(1'700'000'000'000'000, false);
  // Two days are 2 * 86400 * 1'000'000 = 172'800'000'000 microseconds, too many for 32 bits, hence
  // the LL.
  const FileInfo f{1536, common::DateTime(now.microsSinceEpoch() - 2LL * 86400 * 1'000'000, false)};
  EXPECT_EQ(f.desc(now), "1.5KB  \u00b7  2 Days Ago");
}

TEST(CommonMessageTest, EqualByIdAndText) {
  EXPECT_EQ((CommonMessage{"1", "a", std::chrono::seconds(3)}), (CommonMessage{"1", "a", std::chrono::seconds(1)}));
  EXPECT_NE((CommonMessage{"1", "a"}), (CommonMessage{"2", "a"}));
}

TEST(SmallRecordsTest, EqualRecordsHaveEqualHashes) {
  // The durations differ, 3 s against 1 s, but equality ignores them, so the hash must ignore them
  // too.
  EXPECT_EQ((CommonMessage{"1", "a", std::chrono::seconds(3)}).hash(),
            (CommonMessage{"1", "a", std::chrono::seconds(1)}).hash());
  EXPECT_NE((CommonMessage{"1", "a"}).hash(), (CommonMessage{"1", "b"}).hash());
  EXPECT_EQ(traffic(1536).hash(), (TrafficShow{"1.5", "KB"}).hash());
  EXPECT_NE(traffic(1536).hash(), (TrafficShow{"1.5", "MB"}).hash());
  const common::DateTime t(1'700'000'000'000'000, false);
  EXPECT_EQ((FileInfo{10, t}).hash(), (FileInfo{10, t}).hash());
  EXPECT_NE((FileInfo{10, t}).hash(), (FileInfo{11, t}).hash());
  // The fields compared below share this one pointer. The text form shows only whether a validator
  // is set, as Closure or null.
  auto check = std::make_shared<const Field::Validator>([](const std::string&) { return std::nullopt; });
  EXPECT_EQ((Field{"k", "v", check}).hash(), (Field{"k", "v", check}).hash());
  EXPECT_EQ((Field{"k", "v", check}), (Field{"k", "v", check}));
  EXPECT_EQ((Field{"k", "v", check}).toString(), "Field(label: k, value: v, validator: Closure)");
  EXPECT_EQ((Field{"k", "v"}).toString(), "Field(label: k, value: v, validator: null)");
}

}  // namespace
}  // namespace app::models
