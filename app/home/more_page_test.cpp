/*
 * Tests the links file reader, the tile arithmetic and the page model without network or browser.
 * The fixture fills the hooks with lambdas that record their calls and answer from its own
 * members, so a test steers the model by changing url_, reply_ or now_ and then looks at what was
 * fetched, opened, shown or logged. English is loaded first because the expected messages are
 * written in it.
 */
#include "app/home/more_page.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/testing/event_loop.h"

namespace app::home {
namespace {

// The first case also shows what is tolerated: a null needConnected counts as false and the
// unknown key "extra" is ignored. An empty group list is a valid file, whereas a missing one is an
// error.
TEST(MoreLinksTest, ReadsTheFileStrictly) {
  const MoreLinkConfig one{{{"Tools", {{"Speed", "", "https://speed.example.test", true}, {"Docs", "i.png", "https://d.example.test", false}}}}};
  const std::vector<std::pair<const char*, std::optional<MoreLinkConfig>>> cases = {
      {R"({"groups": [{"name": "Tools", "list": [{"text": "Speed", "icon": "", "link": "https://speed.example.test", "needConnected": true},
                                               {"text": "Docs", "icon": "i.png", "link": "https://d.example.test", "needConnected": null, "extra": 1}]}]})", one},
      {R"({"groups": []})", MoreLinkConfig{}},
      {R"({"groups": [{"name": "T", "list": [{"text": "a", "icon": "", "link": "x", "needConnected": "true"}]}]})", std::nullopt},
      {R"({"groups": [{"name": "T", "list": [{"text": "a", "icon": "", "link": "x", "needConnected": 1}]}]})", std::nullopt},
      {R"({"groups": [{"name": "T", "list": [{"text": 5, "icon": "", "link": "x"}]}]})", std::nullopt},
      {R"({"groups": [{"name": "T", "list": {}}]})", std::nullopt},
      {R"({"groups": [{"list": []}]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    const auto got = readMoreLinks(body);
    EXPECT_EQ(got.has_value(), want.has_value()) << body;
    // Contents are compared only when both sides have a value; the check above has already
    // reported a mismatch.
    if (got && want) {
      EXPECT_EQ(*got, *want) << body;
    }
    if (!got) {
      EXPECT_TRUE(got.error().starts_with("FormatException: ")) << got.error();
    }
  }
}

TEST(MoreLinksTest, TilesPerRowFollowTheSectionWidth) {
  // Values on and just above each bound, because a width equal to a bound belongs to the smaller
  // count.
  const std::vector<std::pair<double, int>> cases = {{1201, 8}, {1200, 6}, {1000, 6}, {900, 4}, {601, 4},
                                                     {600, 3}, {401, 3}, {400, 2}, {100, 2}};
  for (const auto& [width, tiles] : cases) EXPECT_EQ(moreTilesPerRow(width), tiles) << width;
  // Six tiles have five gaps of 8 between them, hence the 40.
  EXPECT_NEAR(moreTileWidth(1000), (1000.0 - 4 - 40) / 6, 1e-9);
}

class MorePageTest : public ::testing::Test {
 protected:
  MorePageTest() {
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
    // The hooks read the members when called, so a value changed after the page was built still
    // takes effect.
    hooks_.moreUrl = [this] { return url_; };
    hooks_.fetch = [this](const std::string& url) {
      fetched_.push_back(url);
      return QtFuture::makeReadyFuture(reply_);
    };
    hooks_.open = [this](const std::string& link) {
      // Every link is recorded before the outcome is chosen by its scheme: https opens, http fails
      // to launch and anything else is refused.
      opened_.push_back(link);
      using O = LinkAttempt::Outcome;
      if (link.starts_with("https:")) return LinkAttempt{};
      if (link.starts_with("http:")) return LinkAttempt{O::failed, "no browser"};
      return LinkAttempt{O::cannotOpen, {}};
    };
    hooks_.showSnack = [this](const std::string& text, int) { snacks_.push_back(text); };
    hooks_.log = [this](const std::string& line) { logs_.push_back(line); };
    hooks_.nowMs = [this] { return now_; };
  }
  common::TestApplication qt_;
  MorePageHooks hooks_;
  std::optional<std::string> url_ = "http://127.0.0.1:9/more.json";
  MoreReply reply_;
  // The clock stands still unless a test moves it, so the time differences are exact.
  qint64 now_ = 10'000;
  std::vector<std::string> fetched_, opened_, snacks_, logs_;
};

TEST_F(MorePageTest, LoadingGivesContentEmptyOrTheError) {
  struct Case {
    std::optional<std::string> url;
    MoreReply reply;
    std::string error;  // empty: no error
    bool empty;
    int groups;
  };
  const QByteArray content = R"({"groups": [
      {"name": "Shown", "list": [{"text": "A", "icon": "", "link": "https://a.example.test", "needConnected": true},
                                 {"text": "B", "icon": "", "link": "https://b.example.test"}]},
      {"name": "Hidden", "list": [{"text": "C", "icon": "", "link": "https://c.example.test", "needConnected": false}]}]})";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/more.json", {200, content, {}}, "", false, 1},
      {"http://127.0.0.1:9/more.json", {200, R"({"groups": []})", {}}, "", true, 0},
      {std::nullopt, {}, "未配置更多链接", true, 0},
      {"", {}, "未配置更多链接", true, 0},
      {"http://127.0.0.1:9/more.json", {404, "", {}}, "Loading failed: Exception: 获取更多链接配置失败: 404", true, 0},
      {"http://127.0.0.1:9/more.json", {0, "", "connection refused"}, "Loading failed: connection refused", true, 0},
      {"http://127.0.0.1:9/more.json",
       {200, R"({"groups": [{"name": "T", "list": [{"text": "a", "icon": "", "link": "x", "needConnected": "yes"}]}]})", {}},
       "Loading failed: FormatException: groups[0].list[0].needConnected: expected true, false or null", true, 0},
  };
  // A new page for each case, so no earlier configuration is held and every failed load leaves the
  // page empty.
  for (const Case& c : cases) {
    url_ = c.url;
    reply_ = c.reply;
    MorePageModel page(hooks_);
    // A page counts as loading from its construction, before load() is called.
    EXPECT_TRUE(page.loading());
    page.load();
    // The reply may be handed over through the event loop, so the final state is read only after
    // this.
    app::testing::settle();
    EXPECT_FALSE(page.loading());
    EXPECT_EQ(page.error().toStdString(), c.error) << c.error;
    EXPECT_EQ(page.hasError(), !c.error.empty());
    // A shown error turns with a language switch.
    if (c.error.starts_with("Loading failed: ")) {
      QSignalSpy changed(&page, &MorePageModel::changed);
      l10n::AppLocalizations::load({"ja", std::nullopt, "JP"});
      // "Loading failed" is 14 characters long; the rest, from the colon on, is the detail, which
      // stays the same in every language.
      EXPECT_EQ(page.error().toStdString(), "読み込みに失敗しました" + c.error.substr(14)) << c.error;
      EXPECT_GE(changed.count(), 1);
      // Back to English, or the next case would compare its error with the wrong language.
      l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
    }
    EXPECT_EQ(page.empty(), c.empty) << c.error;
    // In the first case only "Shown" remains, for its link A; "Hidden" has no marked link and is
    // left out.
    EXPECT_EQ(page.groups().size(), c.groups) << c.error;
  }
}

TEST_F(MorePageTest, RefreshesWithin1000MsAreRefused) {
  reply_ = {200, R"({"groups": []})", {}};
  MorePageModel page(hooks_);
  page.load();  // the set-up fetch records no time
  // Accepted although load() has just run, because only accepted refreshes are timed.
  page.refreshWithDebounce();
  now_ += 500;
  page.refreshWithDebounce();
  EXPECT_EQ(snacks_, std::vector<std::string>{"刷新太频繁，请稍后再试"});
  EXPECT_EQ(logs_, std::vector<std::string>{"刷新操作被防抖限制，距离上次刷新仅 500ms"});
  // Now exactly 1000 ms after the accepted refresh, which is no longer too early. The refused one
  // at 500 ms did not restart the wait.
  now_ += 500;
  page.refreshWithDebounce();
  // The first load and the two accepted refreshes; the refused one fetched nothing.
  EXPECT_EQ(fetched_.size(), 3u);
}

TEST_F(MorePageTest, LinksThatCannotOpenSaySo) {
  MorePageModel page(hooks_);
  page.openLink("https://a.example.test");
  page.openLink("ftp://files.example.test");
  page.openLink("http://b.example.test");
  // All three reach the hook: the model does not judge links itself, it only acts on the outcome.
  EXPECT_EQ(opened_.size(), 3u);
  // Only the link that cannot be opened is told; the failed launch is logged.
  EXPECT_EQ(snacks_, std::vector<std::string>{"Unable to open link"});
  // The log line joins the translated message and the reason given by the hook.
  EXPECT_EQ(logs_, std::vector<std::string>{"Unable to open link: no browser"});
}

}  // namespace
}  // namespace app::home
