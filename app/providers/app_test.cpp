/*
 * Tests the runtime notifiers through a full set of providers over a real global state. Changes
 * are made on a notifier and then read back from the notifier or from the global record, while a
 * counter on the changed signal shows how often listeners were told. Together the cases cover
 * write order, bounded lists, delay results, provider replacement, counters and view modes.
 */
#include "app/providers/app.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/common/test_application.h"
#include "app/providers/providers.h"

namespace app::providers {
namespace {

class RuntimeNotifiersTest : public ::testing::Test {
 protected:
  RuntimeNotifiersTest() : global_(state::Services{}) {
    // The record is filled before the providers are built over it, so the first values read are
    // these: dark and version 14.
    global_.appState = models::AppState::initial(models::Brightness::dark, 14);
    p_ = std::make_unique<AppProviders>(global_);
  }
  AppNotifiers& app() { return p_->app; }

  common::TestApplication qt_;
  state::GlobalState global_;
  std::unique_ptr<AppProviders> p_;
};

models::Log line(int n) {
  models::Log l;
  l.payload = std::to_string(n);
  return l;
}

TEST_F(RuntimeNotifiersTest, ChangesReachTheGlobalStateBeforeListeners) {
  EXPECT_EQ(app().systemBrightness.value(), models::Brightness::dark);
  EXPECT_EQ(app().version.value(), 14);
  std::vector<bool> seen;
  // The listener reads the global record, not the notifier, so a true in seen proves the write
  // came before the signal.
  QObject::connect(&app().loading, &common::StateNode::changed, [&] { seen.push_back(global_.appState.loading); });
  app().loading.setValue(true);
  app().loading.setValue(true);  // equal: nobody is told, nothing is written
  EXPECT_EQ(seen, std::vector<bool>{true});
  app().runTime.setValue(1234);
  app().runTime.setValue(std::nullopt);
  EXPECT_FALSE(global_.appState.runTime);
  // A record replaced whole in the global state is read again.
  models::AppState next = global_.appState;
  next.pageLabel = enums::PageLabel::logs;
  // No reload is called here; replacing the record must itself bring the notifier up to date.
  global_.replaceAppState(next);
  EXPECT_EQ(app().currentPageLabel.value(), enums::PageLabel::logs);
}

TEST_F(RuntimeNotifiersTest, LogListKeepsTheNewestLinesAndPublishesANewList) {
  int told = 0;
  QObject::connect(&app().logs, &common::StateNode::changed, [&] { ++told; });
  for (int i = 1; i <= 1001; ++i) {
    // Holding the old pointer keeps that list alive, so its address cannot be reused and the
    // comparison below is meaningful.
    const auto before = app().logs.value();
    app().logs.addLog(line(i));
    ASSERT_NE(before, app().logs.value());  // a new list value each time
  }
  EXPECT_EQ(told, 1001);
  const auto& logs = *global_.appState.logs;
  ASSERT_EQ(logs.size(), 1000u);
  EXPECT_EQ(logs[0].payload, "2");
  EXPECT_EQ(logs[999].payload, "1001");

  // After a profile change the lists hold 500.
  app().logs.setValue(std::make_shared<common::FixedList<models::Log>>(500));
  for (int i = 0; i < 600; ++i) app().logs.addLog(line(i));
  EXPECT_EQ(global_.appState.logs->size(), 500u);

  for (int i = 0; i < 40; ++i) app().traffics.addTraffic({});
  app().traffics.clear();
  EXPECT_TRUE(global_.appState.traffics->empty());
  // Clearing removes the items but keeps the limit of 30.
  EXPECT_EQ(global_.appState.traffics->maxLength(), 30u);
}

TEST_F(RuntimeNotifiersTest, DelaysAreStoredAsMeasured) {
  auto& d = app().delayDataSource;
  int told = 0;
  QObject::connect(&d, &common::StateNode::changed, [&] { ++told; });
  struct Case {
    std::optional<std::int64_t> measured;
  } cases[] = {{100}, {1}, {0}, {-1}, {std::nullopt}};
  for (const auto& c : cases) {
    d.setDelay({"node", "http://t", c.measured});
    EXPECT_EQ(*global_.appState.delayMap.find("http://t")->find("node"), c.measured);
  }
  // 1 ms stays 1: 0 would read as "testing".
  d.setDelay({"fast", "http://t", 1});
  EXPECT_EQ(*d.value().find("http://t")->find("fast"), 1);
  const int before = told;
  d.setDelay({"fast", "http://t", 1});
  EXPECT_EQ(told, before);
  // An absent entry equals none: storing none there changes nothing.
  d.setDelay({"other", "http://u", std::nullopt});
  EXPECT_EQ(told, before);
  d.setDelay({"other", "http://u", 5});
  // Only the 5 made an entry; the none before it left nothing behind.
  EXPECT_EQ(d.value().find("http://u")->size(), 1u);
}

TEST_F(RuntimeNotifiersTest, ManyDelaysAreStoredAtOnceWithOneChangeTold) {
  auto& d = app().delayDataSource;
  d.setDelay({"kept", "http://t", 7});
  int changes = 0;
  QObject::connect(&d, &common::StateNode::changed, [&changes] { ++changes; });
  std::vector<models::Delay> zeros;
  // Odd numbers go to one URL and even ones to the other, 10000 each; with "kept" the first holds
  // 10001. A result of 0 is a value, so it differs from an absent entry.
  for (int i = 0; i < 20000; ++i) zeros.push_back({"node " + std::to_string(i), i % 2 ? "http://t" : "http://u", 0});
  zeros.push_back({"kept", "http://t", 7});  // as stored: no change of its own
  d.setDelays(zeros);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(d.value().find("http://t")->size(), 10001u);
  EXPECT_EQ(*d.value().find("http://u")->find("node 0"), 0);
  EXPECT_EQ(*d.value().find("http://t")->find("kept"), 7);
  // Every result now equals its stored one, so the call returns before publishing.
  d.setDelays(zeros);
  EXPECT_EQ(changes, 1) << "the same results again change nothing";
}

TEST_F(RuntimeNotifiersTest, ProvidersCountersAndViewModes) {
  models::ExternalProvider a;
  a.name = "a";
  app().providers.setValue({a});
  int told = 0;
  QObject::connect(&app().providers, &common::StateNode::changed, [&] { ++told; });
  models::ExternalProvider unknown;
  unknown.name = "zz";
  app().providers.setProvider(unknown);
  app().providers.setProvider(std::nullopt);
  EXPECT_EQ(told, 0);
  // The name stays "a", so the stored provider is matched and replaced whole.
  a.count = 9;
  app().providers.setProvider(a);
  EXPECT_EQ(global_.appState.providers.at(0).count, 9);

  EXPECT_EQ(app().checkIpNum.add(), 0);
  EXPECT_EQ(app().checkIpNum.value(), 1);
  EXPECT_EQ(global_.appState.checkIpNum, 1);

  // The widths sit on each limit and just above it, plus one that is not a number.
  for (auto [w, mode] : {std::pair{600.0, enums::ViewMode::mobile}, {600.5, enums::ViewMode::laptop},
                         {840.0, enums::ViewMode::laptop}, {840.5, enums::ViewMode::desktop},
                         {std::numeric_limits<double>::quiet_NaN(), enums::ViewMode::desktop}}) {
    // Only the size is set; the width, the mode and the mobile flag must follow from it.
    app().viewSize.setValue({w, 500});
    EXPECT_EQ(app().viewMode.value(), mode) << w;
    EXPECT_EQ(app().isMobileView.value(), mode == enums::ViewMode::mobile);
  }
  EXPECT_EQ(app().query(enums::QueryTag::proxies).value(), "");
}

}  // namespace
}  // namespace app::providers
