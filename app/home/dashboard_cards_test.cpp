/*
 * Checks the flag conversion, the byte figures and the state changes of DashboardCards. The first
 * two tests run through tables of input and expected output; the third drives one object through
 * its setters in sequence, so its later checks depend on the earlier calls.
 */
#include "app/home/dashboard_cards.h"

#include <gtest/gtest.h>

namespace app::home {
namespace {

TEST(DashboardCardsTest, FlagsFromCountryCodes) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"us", QString::fromUtf8("\U0001F1FA\U0001F1F8")},
      {"US", QString::fromUtf8("\U0001F1FA\U0001F1F8")},
      {"az", QString::fromUtf8("\U0001F1E6\U0001F1FF")},
      {"USA", "USA"},
      {"usa", "usa"},  // unchanged, not upper-cased
      {"", ""},
  };
  for (const auto& [code, flag] : cases) EXPECT_EQ(countryCodeToEmoji(code), flag) << code.toStdString();
}

TEST(DashboardCardsTest, TrafficFiguresStopAtTerabytes) {
  DashboardCards cards;
  // One TB is 1024 to the fourth power; the last case takes 1024 of them to show that the value
  // grows while the unit stays TB.
  const double tb = 1024.0 * 1024 * 1024 * 1024;
  const std::vector<std::tuple<double, QString, QString>> cases = {
      {0, "0", "B"},       {1023, "1023", "B"}, {1024, "1", "KB"},
      {1536, "1.5", "KB"}, {2048, "2", "KB"},   {tb * 1024, "1024", "TB"},
  };
  for (const auto& [bytes, value, unit] : cases) {
    const QVariantMap f = cards.trafficFigure(bytes);
    EXPECT_EQ(f.value("value").toString(), value) << bytes;
    EXPECT_EQ(f.value("unit").toString(), unit) << bytes;
  }
}

TEST(DashboardCardsTest, AddressAndDetectionStates) {
  DashboardCards cards;
  int changes = 0;
  QObject::connect(&cards, &DashboardCards::localIpChanged, [&] { ++changes; });
  // No address has been set yet, which counts as still looking; an empty string then means there
  // is none.
  EXPECT_EQ(cards.localIpState(), 0);
  cards.setLocalIp(std::string());
  EXPECT_EQ(cards.localIpState(), 1);
  cards.setLocalIp(std::string("192.168.1.20"));
  cards.setLocalIp(std::string("192.168.1.20"));
  EXPECT_EQ(cards.localIpState(), 2);
  EXPECT_EQ(cards.localIp(), "192.168.1.20");
  EXPECT_EQ(changes, 2);

  EXPECT_TRUE(cards.detectionLoading());
  cards.setDetection({false, models::IpInfo{"203.0.113.7", "NL"}});
  EXPECT_TRUE(cards.hasIpInfo());
  EXPECT_EQ(cards.countryCode(), "NL");
  cards.setDetection({false, std::nullopt});
  EXPECT_FALSE(cards.hasIpInfo());
  EXPECT_FALSE(cards.detectionLoading());
}

}  // namespace
}  // namespace app::home
