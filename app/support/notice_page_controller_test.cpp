/*
 * Runs the notice controller without a view against the fake panel, on a clock that the tests move
 * by hand. Answers are scripted per path, a fetch is started and the event loop runs until loading
 * ends; the results are then read through the same properties the page uses. Refused fetches show
 * up in the recorded snack bars and in the count of requests the panel received.
 */
#include "app/support/notice_page_controller.h"

#include "app/home/notice_renderer.h"
#include "app/support/support_fixture.h"

namespace app::support {
namespace {

// Holds a fresh controller for each test, so no spacing or card state carries over.
class NoticePageTest : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    // Made after the base set-up, which signs in and moves the clock. The call takes the fixture's
    // services, not the installed ones.
    page = std::make_unique<NoticePageController>(supportServices());
  }
  /// A fetch 2 s after the last one, waited for.
  void load() {
    // Exactly the spacing: the gate refuses only what is less than 2000 ms after the last start.
    clock.advance(std::chrono::seconds(2));
    page->fetchNotices();
    waitFor([&] { return !page->loading(); });
  }
  QStringList titles() {
    QStringList out;
    for (const QVariant& n : page->notices()) out << n.toMap()["title"].toString();
    return out;
  }
  std::unique_ptr<NoticePageController> page;
};

TEST_F(NoticePageTest, ShowTrueAndOneAreListedInOrder) {
  // Loading is true from construction, before any fetch, so a page opens in its loading state.
  EXPECT_TRUE(page->loading());
  load();
  ASSERT_FALSE(page->hasError()) << page->errorText().toStdString();
  EXPECT_EQ(titles(), (QStringList{QString::fromUtf8("维护通知"), "New nodes", "Notice center"}));
  const QVariantList n = page->notices();
  // The expected days hold on any machine because the fixture sets the time zone to UTC.
  EXPECT_EQ(n[0].toMap()["date"], "2025-12-16");
  EXPECT_TRUE(n[0].toMap()["hasDate"].toBool());
  EXPECT_TRUE(n[0].toMap()["imgUrl"].toString().endsWith("/notice-header.png"));
  EXPECT_EQ(n[1].toMap()["date"], "2024-03-05");
  EXPECT_EQ(n[1].toMap()["imgUrl"], "");
  EXPECT_FALSE(n[2].toMap()["hasDate"].toBool());
  EXPECT_EQ(n[2].toMap()["content"], "# Rules\n\nPlease read the **terms**.");
}

TEST_F(NoticePageTest, ShowValues) {
  struct Case {
    Json show;  // null: absent
    bool listed;
  };
  // 2 and -1 are integers other than 1 and only hide the notice; they do not fail the fetch.
  const Case cases[] = {{true, true}, {1, true}, {false, false}, {0, false}, {2, false}, {-1, false}, {nullptr, false}};
  for (const Case& c : cases) {
    Json notice = {{"title", "n"}};
    // The null case leaves the key out altogether.
    if (!c.show.is_null()) notice["show"] = c.show;
    script("/api/v1/user/notice/fetch", 200, {{"data", {notice}}});
    load();
    EXPECT_FALSE(page->hasError()) << c.show.dump();
    EXPECT_EQ(page->notices().size(), c.listed ? 1 : 0) << c.show.dump();
  }
  // Any other type fails the fetch, and the list is not shown behind the error.
  for (const Json& bad : {Json("1"), Json(1.0), Json::array()}) {
    script("/api/v1/user/notice/fetch", 200, {{"data", {{{"title", "n"}, {"show", bad}}}}});
    load();
    EXPECT_TRUE(page->hasError()) << bad.dump();
  }
}

TEST_F(NoticePageTest, FetchesAreSpacedFromTheirStart) {
  page->fetchNotices();
  waitFor([&] { return !page->loading(); });
  // One millisecond short of the spacing, so the call below is refused: loading stays false, one
  // snack bar appears and no second request is sent.
  clock.advance(std::chrono::milliseconds(1999));
  page->fetchNotices();
  EXPECT_FALSE(page->loading());
  EXPECT_EQ(snacks, (std::vector<std::pair<QString, Tone>>{{"Do not refresh frequently", Tone::plain}}));
  EXPECT_EQ(requestsTo("/user/notice/fetch").size(), 1u);

  // Also after a failure: Retry at once leaves the error view.
  clock.advance(std::chrono::milliseconds(1));
  // The answer is scripted for a single request. Its message carries the "Exception: " mark twice,
  // and the text expected below has lost both.
  scriptTimes("/user/notice/fetch", 1, 400, {{"message", "Exception: 维护中 Exception: 请稍后"}, {"data", nullptr}});
  page->fetchNotices();
  EXPECT_TRUE(page->refreshing());
  waitFor([&] { return !page->loading(); });
  EXPECT_FALSE(page->refreshing());
  ASSERT_TRUE(page->hasError());
  EXPECT_EQ(page->errorText(), QString::fromUtf8("维护中 请稍后"));
  // The clock has not moved since the failed fetch started, so this is refused before the error
  // text is reset.
  page->fetchNotices();
  EXPECT_TRUE(page->hasError());
  EXPECT_EQ(snacks.size(), 2u);
  EXPECT_EQ(requestsTo("/user/notice/fetch").size(), 2u);
}

TEST_F(NoticePageTest, EveryCardIsCollapsedAfterARefresh) {
  load();
  page->toggleExpanded(1);
  page->toggleExpanded(7);  // no such card
  EXPECT_TRUE(page->expanded(1));
  EXPECT_FALSE(page->expanded(0));
  // The reload assigns a new vector of card states, which drops the one opened above.
  load();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(page->expanded(i)) << i;
  page->toggleExpanded(0);
  page->toggleExpanded(0);
  EXPECT_FALSE(page->expanded(0));
}

TEST_F(NoticePageTest, ListPaddingAndTheBodyStyles) {
  // The step lies at 600: 599 still has the narrow padding.
  for (const auto& [width, padding] : std::vector<std::pair<double, double>>{{320, 12}, {599, 12}, {600, 16}, {1200, 16}})
    EXPECT_EQ(NoticePageController::sidePadding(width), padding) << width;

  // The 0 stands for a theme without that size; 22 and 15 pass through unchanged.
  const home::NoticeStyles styles =
      home::noticeStylesFrom(NoticePageController::contentStyles(Qt::black, Qt::blue, 0, 22, 15));
  EXPECT_EQ(styles.at("h1").fontSize, 24.0) << "the fallback where the theme has none";
  EXPECT_EQ(styles.at("h2").fontSize, 22.0);
  EXPECT_EQ(styles.at("h3").marginTop, 8.0);
  EXPECT_EQ(styles.at("strong").color, QColor(Qt::blue));
  EXPECT_EQ(styles.at("a").weight, 500);
  // The table reaches the rendered run: strong text in the primary colour.
  const auto segments = home::renderNotice("<p>a <strong>b</strong></p>", styles);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(segments[0].html.contains("color:#0000ff")) << segments[0].html.toStdString();
}

}  // namespace
}  // namespace app::support
