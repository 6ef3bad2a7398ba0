/*
 * Checks the byte texts, the lenient reading of traffic records, the error texts and the refresh
 * button's pause. The page tests script the panel's reply, load, and compare the rows the view
 * would get; the pause is measured on the fixture's hand-moved clock.
 */
#include "app/support/traffic_detail_page_controller.h"

#include "app/support/formats.h"
#include "app/support/support_fixture.h"

namespace app::support {
namespace {

class TrafficDetailTest : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    page = std::make_unique<TrafficDetailPageController>(supportServices());
  }
  void load() {
    page->fetchTrafficLogs();
    waitFor([&] { return !page->loading(); });
  }
  std::unique_ptr<TrafficDetailPageController> page;
};

TEST(TrafficBytesTest, UnitsByPowersOf1024) {
  // The unit is chosen before rounding: 1048575 is still below 1 MB, so it reads "1024.00 KB".
  // Negative counts stay in bytes, and GB is the largest unit.
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "0 B"},          {1, "1 B"},           {1023, "1023 B"},     {-5, "-5 B"},
      {1024, "1.00 KB"},   {1536, "1.50 KB"},    {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"},
      {1099511627776, "1024.00 GB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(formatBytes(n), text) << n;
}

TEST_F(TrafficDetailTest, RecordsReadLeniently) {
  struct Case {
    Json record;
    QVariantMap shown;
  };
  // A missing rate becomes "1.0". The string "2048" is read as a number, while "2 KB" and the date
  // "x" count as 0, the latter giving 1970-01-01. In the first record 1023 + 1 bytes make exactly
  // 1.00 KB.
  const Case cases[] = {
      {{{"u", 1023}, {"d", 1}, {"record_at", 1709596800}},
       {{"day", "2024-03-05"}, {"rate", "Magnification:1.0x"}, {"serverRate", "1.0"}, {"upload", "1023 B"}, {"download", "1 B"}, {"total", "1.00 KB"}}},
      {{{"u", "2048"}, {"d", "2 KB"}, {"record_at", "x"}, {"server_rate", 2}},
       {{"day", "1970-01-01"}, {"rate", "Magnification:2x"}, {"serverRate", "2"}, {"upload", "2.00 KB"}, {"download", "0 B"}, {"total", "2.00 KB"}}},
      {{{"u", 1536.9}, {"d", 5368709120}, {"server_rate", "0.5"}, {"record_at", 1e15}},
       {{"day", "Time error"}, {"rate", "Magnification:0.5x"}, {"serverRate", "0.5"}, {"upload", "1.50 KB"}, {"download", "5.00 GB"}, {"total", "5.00 GB"}}},
  };
  Json list = Json::array();
  for (const Case& c : cases) list.push_back(c.record);
  script("/api/v1/user/stat/getTrafficLog", 200, {{"data", list}});
  load();
  ASSERT_FALSE(page->hasError()) << page->errorText().toStdString();
  ASSERT_EQ(page->records().size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(page->records()[i].toMap(), cases[i].shown) << i;
}

TEST_F(TrafficDetailTest, FailuresShowThePanelClientsText) {
  script("/api/v1/user/stat/getTrafficLog", 200, {{"data", "none"}});
  // Asks the client directly for the text the page should show.
  const std::string why = await(panel.fetchTrafficLogs()).error();
  load();
  EXPECT_EQ(page->errorText(), QString::fromStdString(why));

  // Without a token the client's own message appears, whatever reply is scripted.
  panel.clearSavedToken();
  load();
  EXPECT_EQ(page->errorText(), QString::fromUtf8("未登录,无法获取流量明细"));
}

TEST_F(TrafficDetailTest, TheRefreshButtonIgnoresPressesUntilItsPauseEnds) {
  load();
  page->refresh();
  EXPECT_TRUE(page->refreshing());
  // The pause starts in the same callback that lowers loading, so the 499 ms and 1 ms below add up
  // to its full 500 ms.
  waitFor([&] { return !page->loading(); });
  page->refresh();  // during the pause
  clock.advance(std::chrono::milliseconds(499));
  EXPECT_TRUE(page->refreshing());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(page->refreshing());
  // The first load and one refresh; the press during the pause sent nothing.
  EXPECT_EQ(requestsTo("/user/stat/getTrafficLog").size(), 2u);
  page->refresh();
  waitFor([&] { return !page->loading(); });
  EXPECT_EQ(requestsTo("/user/stat/getTrafficLog").size(), 3u);
}

}  // namespace
}  // namespace app::support
