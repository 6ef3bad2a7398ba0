/*
 * Tests the ticket, traffic log and invite code readers with small JSON literals. Tickets must
 * reject wrong types, traffic logs must convert or fall back, and invite codes do both: a creation
 * time falls back while a bad statistic fails the reply.
 */
#include "app/models/ticket.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/models/invite_code.h"
#include "app/models/traffic_log.h"

namespace app::models {
namespace {

using Json = nlohmann::ordered_json;

TEST(TicketTest, StrictTypesAndTheConversation) {
  auto t = Ticket::fromJson(Json::parse(
      R"({"id": 4, "subject": "s", "level": 2, "status": 1, "created_at": 9,
          "message": [{"message": "hi", "is_me": true, "created_at": 10}, "junk", {"message": null}]})"));
  ASSERT_TRUE(t) << t.error().toString();
  ASSERT_EQ(t->messages->size(), 3u);
  EXPECT_TRUE((*t->messages)[0].isMe);
  EXPECT_EQ((*t->messages)[1], TicketMessage{}) << "an item that is no object is an empty message";
  EXPECT_EQ((*t->messages)[2].message, "");
  // An absent list must give none, not an empty conversation.
  EXPECT_EQ(Ticket::fromJson(Json::object())->messages, std::nullopt);

  // Each literal has one value of the wrong type. The last two place it inside a message, so the
  // failure has to travel up to the ticket.
  for (const char* bad : {R"({"id": "4"})", R"({"subject": 1})", R"({"message": {}})", R"({"level": 1.5})",
                          R"({"message": [{"is_me": 1}]})", R"({"message": [{"created_at": "1"}]})"}) {
    EXPECT_FALSE(Ticket::fromJson(Json::parse(bad))) << bad;
  }
  // 3 and -1 lie just outside the known codes 0 to 2 on either side.
  const std::vector<std::tuple<int, std::string, std::string>> texts = {
      {0, "低", "待处理"}, {1, "中", "已关闭"}, {2, "高", "已处理"}, {3, "未知", "未知"}, {-1, "未知", "未知"}};
  for (const auto& [v, level, status] : texts) {
    EXPECT_EQ(ticketLevelText(v), level);
    EXPECT_EQ(ticketStatusText(v), status);
  }
}

TEST(TrafficLogTest, LenientFigures) {
  auto t = TrafficLog::fromJson(Json::parse(R"({"u": 1.9, "d": "12", "record_at": "x", "server_rate": 2})"));
  // 1.9 is cut to 1, "12" is parsed, "x" falls back to 0, and the numeric rate 2 becomes text.
  EXPECT_EQ(t, (TrafficLog{1, 12, 0, "2"}));
  EXPECT_EQ(TrafficLog::fromJson(Json::object()).serverRate, "1.0");
}

TEST(InviteCodeTest, CreationTimesAndFigures) {
  // The first of each pair is raw JSON text, so the escaped quotes make a string. Here 1.5 gives
  // 0, whereas the traffic log cuts 1.9 to 1.
  const std::vector<std::pair<const char*, std::int64_t>> times = {
      {"17", 17}, {"\"17\"", 17}, {"\"x\"", 0}, {"true", 1}, {"false", 0}, {"1.5", 0}, {"null", 0}};
  for (const auto& [value, want] : times) {
    EXPECT_EQ(InviteCode::fromJson(Json::parse(std::string(R"({"created_at": )") + value + "}")).createdAt, want) << value;
  }
  auto r = InviteCodeResponse::fromJson(Json::parse(R"({"codes": [{"code": 12}], "stat": [1, "2", "-3"]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->codes[0].code, "12");
  EXPECT_EQ(r->stat, (std::vector<std::int64_t>{1, 2, -3}));
  // The text "2.0" is not accepted as an integer, and that one entry fails the whole reply.
  auto bad = InviteCodeResponse::fromJson(Json::parse(R"({"codes": [], "stat": [1, "2.0"]})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with(kFormatException));
  EXPECT_FALSE(InviteCodeResponse::fromJson(Json::parse(R"({"codes": ["x"], "stat": []})")));
}

}  // namespace
}  // namespace app::models
