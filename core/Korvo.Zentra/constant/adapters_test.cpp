/*
 * Pins the text of a proxy chain, the JSON of a proxy's state both written and read, and the delay
 * chosen from its test history.
 */
#include "constant/adapters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zentra::constant {
namespace {

TEST(Chain, String) {
  // Only the last and first entries show, so group-a drops out of a three-entry chain.
  EXPECT_EQ((Chain{"node", "group-a", "group-b"}).String(), "group-b[node]");
  EXPECT_EQ((Chain{"node"}).String(), "node");
  EXPECT_EQ(Chain{}.String(), "");
}

TEST(ProxyState, Json) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1'700'000'000) + nanoseconds(120'000'000));
  ProxyState s{true, {{t, 42}, {system_clock::time_point(seconds(1'700'000'005)), 0}}};
  const nlohmann::json j = s;
  EXPECT_EQ(j.dump(),
            R"({"alive":true,"history":[{"delay":42,"time":"2023-11-14T22:13:20.12Z"},)"
            R"({"delay":0,"time":"2023-11-14T22:13:25Z"}]})");
  EXPECT_EQ(j.get<ProxyState>(), s);
  // 00:13:20.12 at +02:00 is 22:13:20.12 UTC the day before, the instant of t, so the two entries
  // compare equal.
  auto offset = nlohmann::json::parse(R"({"time":"2023-11-15T00:13:20.12+02:00","delay":42})").get<DelayHistory>();
  EXPECT_EQ(offset, s.history[0]);
}

TEST(LastDelay, UsableOnlyWhenAliveAndNonZero) {
  const DelayHistory ok{{}, 80}, failed{{}, 0};
  EXPECT_EQ(LastDelay(nullptr), kNoDelay);  // never tested
  EXPECT_EQ(kNoDelay, 65535);
  // The last entry is the one that counts: 80 followed by 0 gives kNoDelay.
  const ProxyState cases[] = {{true, {ok}}, {true, {ok, failed}}, {false, {ok}}, {true, {}}};
  const std::uint16_t want[] = {80, kNoDelay, kNoDelay, kNoDelay};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(LastDelay(&cases[i]), want[i]) << i;
}

}  // namespace
}  // namespace zentra::constant
