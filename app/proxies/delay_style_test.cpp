/*
 * Runs tables of inputs and expected results through the delay texts, the dashboard chip and the
 * rules for tapping a node. The rows sit on both sides of each limit, so a comparison that is off
 * by one fails a row. The text streamed after each check names the row that failed.
 */
#include "app/proxies/delay_style.h"

#include <gtest/gtest.h>

#include "app/proxies/proxy_card.h"

namespace app::proxies {
namespace {

TEST(DelayStyleTest, CardTextByValue) {
  struct Case {
    std::optional<std::int64_t> delay;
    DelayText want;
  } cases[] = {
      {std::nullopt, {DelayShow::bolt, "", std::nullopt, true}},
      {0, {DelayShow::progress, "", std::nullopt, false}},
      {-1, {DelayShow::timeout, "Timeout", kDelayRed, true}},
      {-5000, {DelayShow::timeout, "Timeout", kDelayRed, true}},
      {1, {DelayShow::value, "1 ms", kDelayGreen, true}},
      {85, {DelayShow::value, "85 ms", kDelayGreen, true}},
      {599, {DelayShow::value, "599 ms", kDelayGreen, true}},
      {600, {DelayShow::value, "600 ms", kDelayAmber, true}},
      {4999, {DelayShow::value, "4999 ms", kDelayAmber, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delayText(c.delay), c.want) << (c.delay ? std::to_string(*c.delay) : "absent");
  }
  // The table compares against the constant itself and would still pass if its value changed, so
  // the literal colour is checked here.
  EXPECT_EQ(kDelayAmber, 0xFFC57F0Au);
}

// The chip writes "85ms" without the card's space and turns red at 200, a delay the card still
// shows in green.
TEST(DelayStyleTest, ChipTintChangesAt100And200AndHidesTheRest) {
  struct Case {
    std::optional<std::int64_t> delay;
    DelayChip want;
  } cases[] = {
      {std::nullopt, {}}, {0, {}}, {-1, {}},
      {1, {true, "1ms", kDelayGreen}},
      {99, {true, "99ms", kDelayGreen}},
      {100, {true, "100ms", kDelayOrange}},
      {199, {true, "199ms", kDelayOrange}},
      {200, {true, "200ms", kDelayRed}},
      {900, {true, "900ms", kDelayRed}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delayChip(c.delay), c.want) << (c.delay ? std::to_string(*c.delay) : "absent");
  }
}

// Two results have an empty name: {true, ""} removes the pin, while {false, ""} refuses the tap.
TEST(ProxyCardTest, TapChoosesPinsAndUnpins) {
  using enums::GroupType;
  struct Case {
    GroupType type;
    std::optional<std::string> saved;
    std::string node;
    ProxyChoice want;
  } cases[] = {
      {GroupType::Selector, std::nullopt, "HK", {true, "HK"}},
      {GroupType::Selector, "HK", "HK", {true, "HK"}},  // a select group keeps its choice on a second tap
      {GroupType::Selector, "JP", "HK", {true, "HK"}},
      {GroupType::URLTest, std::nullopt, "HK", {true, "HK"}},
      {GroupType::URLTest, "HK", "HK", {true, ""}},  // tapping the pinned node un-pins it
      {GroupType::URLTest, "JP", "HK", {true, "HK"}},
      {GroupType::Fallback, "HK", "HK", {true, ""}},
      {GroupType::LoadBalance, std::nullopt, "HK", {false, ""}},
      {GroupType::Relay, "HK", "HK", {false, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseProxy(c.type, c.saved, c.node), c.want)
        << enums::toText(c.type) << " saved " << c.saved.value_or("-") << " tap " << c.node;
  }
  // A pin needs both an automatic group type and a saved choice equal to the node. A Selector
  // shows none even when they match.
  EXPECT_TRUE(showsPin(GroupType::URLTest, "HK", "HK"));
  EXPECT_TRUE(showsPin(GroupType::Fallback, "HK", "HK"));
  EXPECT_FALSE(showsPin(GroupType::URLTest, "JP", "HK"));
  EXPECT_FALSE(showsPin(GroupType::Selector, "HK", "HK"));
  EXPECT_FALSE(showsPin(GroupType::URLTest, std::nullopt, "HK"));
}

}  // namespace
}  // namespace app::proxies
