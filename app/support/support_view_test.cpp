// The support pages drawn offscreen or under Xvfb, against the fake panel:
// the ticket list in the account page's side sheet and pushed on a narrow
// window, the create form with its messages, a conversation, the traffic
// records and the notice centre. With QUARN_SCREENSHOT_DIR set, each screen
// is saved as account-support-<name>.png.

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

#include "app/account/account.h"
#include "app/account/account_fixture.h"
#include "app/account/account_page_controller.h"
#include "app/home/home_kit.h"
#include "app/home/image_loader.h"
#include "app/pages/page_view_fixture.h"
#include "app/support/notice_page_controller.h"
#include "app/support/support.h"
#include "app/support/support_fixture.h"
#include "app/support/ticket_detail_page_controller.h"
#include "app/support/ticket_list_page_controller.h"
#include "app/support/traffic_detail_page_controller.h"
#include "app/widgets/wait_until.h"

namespace app::support {
namespace {

const QUrl kAccountPage("qrc:/qt/qml/Quarn/Profile/AccountPage.qml");

// Puts the support services on top of the account page's view fixture and adds helpers to find,
// click and wait for items in the window.
class SupportViewTest : public SupportFixture<account::AccountFixture<pages::PageViewTest>> {
 protected:
  void SetUp() override {
    SupportFixture::SetUp();
    // The QML types have to be registered before a page that imports them is loaded.
    home::registerHome(engine());
    registerSupport(engine());
    account::installAccountServices(accountServices());
    // Controllers made by QML have no constructor arguments, so the fakes reach them through the
    // installed set.
    installSupportServices(supportServices());
    remote = baseConfig();
    post("/_tickets", {});
  }
  // The installed services point at members of this fixture. Both sets are emptied so that nothing
  // made later can reach them.
  void TearDown() override {
    SupportFixture::TearDown();
    installSupportServices({});
    account::installAccountServices({});
  }
  using SupportFixture::accountServices;
  using SupportFixture::supportServices;

  // A failed assertion in here returns only from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void showAccount(int width, int height) {
    ASSERT_TRUE(showUrl(kAccountPage, width, height));
    auto* page = item_->property("controller").value<account::AccountPageController*>();
    ASSERT_TRUE(page);
    waitFor([&] { return !page->loading(); });
    settle();
  }
  // Looks twice: `findChild` follows object parents and also finds objects that are not items,
  // such as the form dialog, while the second search follows the visual tree and finds list
  // delegates.
  template <class T = QQuickItem>
  T* inWindow(const char* name) {
    if (auto* found = window_->contentItem()->findChild<T*>(QString::fromLatin1(name))) return found;
    return qobject_cast<T*>(itemNamed(window_->contentItem(), QString::fromLatin1(name)));
  }
  // Goes depth first and returns the first match, so with repeated names the root decides which
  // one is found.
  static QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    for (QQuickItem* child : root->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = itemNamed(child, name)) return found;
    }
    return nullptr;
  }
  void click(QQuickItem* item) {
    ASSERT_TRUE(item);
    // The mouse event is sent to a point of the window and not to the item, so the item's centre
    // must be visible and uncovered.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
  // Null as long as the page does not exist, which lets a wait call it again and again until the
  // page has been made.
  template <class C>
  C* controllerOf(const char* page) {
    QObject* p = inWindow<QObject>(page);
    return p ? p->property("controller").value<C*>() : nullptr;
  }
  /// Waits for the notice images of the window to load or fail (the loader runs on the event loop).
  void letImagesLoad() {
    // At least one image must be finished and none pending. Without the first condition the wait
    // could end before the images are created.
    EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] {
      int done = 0, pending = 0;
      std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
        for (QQuickItem* child : at->childItems()) {
          if (child->objectName() == "noticePageImage") {
            const int status = child->property("status").toInt();
            // The conditional yields one of the two counters itself, and the increment applies to
            // that one. A failed image counts as done.
            ++(status == home::LoadedImage::Ready || status == home::LoadedImage::Failed ? done : pending);
          }
          walk(child);
        }
      };
      walk(window_->contentItem());
      return done > 0 && pending == 0;
    }));
    settle();
  }
  void shot(const char* name) { shoot((std::string("support-") + name).c_str()); }
};

TEST_F(SupportViewTest, TheTicketListInItsSideSheetWithTheCreateForm) {
  ASSERT_NO_FATAL_FAILURE(showAccount(1000, 900));
  click(find("supportTickets"));
  TicketListPageController* list = nullptr;
  // The page is made only after the click, so the pointer is fetched inside the wait; once it is
  // set, the same condition waits for the list to load.
  waitFor([&] { return (list = controllerOf<TicketListPageController>("ticketListPage")) && !list->loading(); });
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));  // the sheet slides in
  settle();
  // In the 1000 wide window the sheet takes 600, not the whole width.
  EXPECT_EQ(inWindow("ticketListPage")->width(), 600);
  ASSERT_TRUE(inWindow("ticket_1"));
  EXPECT_TRUE(shown(inWindow("ticket_4")));
  shot("tickets-sheet");

  // Blank fields keep the form open with both messages.
  click(inWindow("ticketAdd"));
  ASSERT_TRUE(inWindow<QObject>("ticketFormDialog"));
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));
  click(inWindow("ticketFormCreate"));
  EXPECT_TRUE(shown(inWindow("ticketTitleError")));
  EXPECT_TRUE(shown(inWindow("ticketContentError")));
  EXPECT_TRUE(list->form()->open());
  shot("ticket-form-errors");
  click(inWindow("ticketFormCancel"));
  // Closing is awaited and then checked again below, so a form that opened once more would be
  // noticed.
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] { return !list->form()->open(); }));
  settle();
  EXPECT_FALSE(list->form()->open());
  // Neither the attempt with blank fields nor the cancelling sent anything to the panel.
  EXPECT_TRUE(requestsTo("/user/ticket/save").empty());

  // A ticket opens over the list; its back arrow returns and the list loads again.
  const std::size_t fetches = requestsTo("/user/ticket/fetch").size();
  click(inWindow("ticket_1"));
  TicketDetailPageController* detail = nullptr;
  waitFor([&] { return (detail = controllerOf<TicketDetailPageController>("ticketDetailPage")) && !detail->loading(); });
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));
  settle();
  EXPECT_TRUE(shown(inWindow("ticketReplyBar")));
  EXPECT_TRUE(shown(inWindow("ticketDetailClose")));
  QQuickItem* own = inWindow("ownBubble");
  QQuickItem* staff = inWindow("staffBubble");
  ASSERT_TRUE(own && staff);
  // Both positions are taken in scene coordinates, since the bubbles have different parents and
  // their own x values could not be compared.
  EXPECT_GT(own->mapToScene({0, 0}).x(), staff->mapToScene({0, 0}).x()) << "own messages at the end";
  // Enter in the field sends like the button.
  QQuickItem* field = inWindow("ticketReplyField");
  // Key events go to the window and reach whichever item has the focus, so the field must hold it
  // before the typing starts.
  field->forceActiveFocus();
  for (char c : std::string("thanks")) QTest::keyClick(window_.get(), c);
  settle();
  EXPECT_EQ(detail->replyText(), "thanks");
  shot("ticket-conversation");
  QTest::keyClick(window_.get(), Qt::Key_Return);
  // Sending and the reload of the conversation must both be over before the requests are counted.
  waitFor([&] { return !detail->sending() && !detail->loading(); });
  EXPECT_EQ(requestsTo("/user/ticket/reply").size(), 1u);
  click(inWindow("leading"));
  // More than one further request is needed: with 1 counted before, the wait ends at 3 and not at
  // 2.
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] { return requestsTo("/user/ticket/fetch").size() > fetches + 1; }));
  waitFor([&] { return !list->loading(); });
  EXPECT_GT(requestsTo("/user/ticket/fetch").size(), fetches + 1) << "the list loads again on return";
}

TEST_F(SupportViewTest, TheTicketListPushedOnANarrowWindowAndClosedTickets) {
  ASSERT_NO_FATAL_FAILURE(showAccount(500, 1200));
  click(find("supportTickets"));
  TicketListPageController* list = nullptr;
  waitFor([&] { return (list = controllerOf<TicketListPageController>("ticketListPage")) && !list->loading(); });
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));  // the page slides in
  settle();
  // On the 500 wide window the pushed page fills the full width, unlike the 600 wide sheet.
  EXPECT_EQ(inWindow("ticketListPage")->width(), 500);
  shot("tickets-500");
  // The open page changes its language in place. English is set again before the test goes on,
  // after the screenshot.
  view().setLocale(std::string("ru"), "ru_RU");
  settle();
  shot("tickets-500-ru");
  view().setLocale(std::string("en"), "en_US");
  click(inWindow("ticket_2"));
  auto* detail = controllerOf<TicketDetailPageController>("ticketDetailPage");
  waitFor([&] { return (detail = controllerOf<TicketDetailPageController>("ticketDetailPage")) && !detail->loading(); });
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));
  settle();
  // A closed ticket can only be read: the reply bar and the close button are gone, while
  // refreshing stays possible.
  EXPECT_FALSE(shown(inWindow("ticketReplyBar")));
  EXPECT_FALSE(shown(inWindow("ticketDetailClose")));
  EXPECT_TRUE(shown(inWindow("ticketDetailRefresh")));
  shot("ticket-closed-500");
}

TEST_F(SupportViewTest, TheTrafficRecordsInEnglishAndChinese) {
  // The rows mix whole numbers, a numeric string, a fraction and a text with a unit, and the first
  // has no rate. The amounts lie at unit edges: 1023 + 1 makes 1024, the first value in KB, and
  // 5368709120 is 5 × 1024³, exactly 5 GB. The records are one day apart, each at midnight UTC.
  script("/api/v1/user/stat/getTrafficLog", 200,
         {{"data", {{{"u", 1023}, {"d", 1}, {"record_at", 1765843200}},
                    {{"u", "2048"}, {"d", 5368709120}, {"record_at", 1765756800}, {"server_rate", 1.5}},
                    {{"u", 1536.9}, {"d", "2 KB"}, {"record_at", 1765670400}, {"server_rate", 2}}}}});
  ASSERT_NO_FATAL_FAILURE(showAccount(1000, 900));
  click(find("supportTraffic"));
  TrafficDetailPageController* page = nullptr;
  waitFor([&] { return (page = controllerOf<TrafficDetailPageController>("trafficDetailPage")) && !page->loading(); });
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));
  settle();
  EXPECT_EQ(inWindow("trafficDetailPage")->width(), 600);
  shot("traffic-sheet");
  // The sheet stays open during the switch, so the second picture shows the same rows in Chinese.
  view().setLocale(std::string("zh_CN"), "zh_CN");
  settle();
  shot("traffic-sheet-zh");
  view().setLocale(std::string("en"), "en_US");
}

// Opens the notice page directly, without the account page around it.
class NoticeViewTest : public SupportViewTest {
 protected:
  void showNotices(int width, int height) {
    ASSERT_TRUE(showUrl(QUrl("qrc:/qt/qml/Quarn/Support/NoticePage.qml"), width, height));
    // The controller belongs to the loaded page, so this pointer is taken anew each time a page is
    // shown.
    page = item_->property("controller").value<NoticePageController*>();
    ASSERT_TRUE(page);
    waitFor([&] { return !page->loading(); });
    settle();
  }
  NoticePageController* page = nullptr;
};

TEST_F(NoticeViewTest, CardsWithAHeaderImageAndAnExpandedHtmlNotice) {
  ASSERT_NO_FATAL_FAILURE(showNotices(800, 1100));
  // 800 is at or above the 600 step, hence 16; the resize to 599 below brings 12.
  EXPECT_EQ(find("noticeList")->property("side").toDouble(), 16);
  // Delegates have no object parent: found through the item tree.
  auto inCard = [&](const char* card, const char* name) {
    // The search starts at one card because every card uses the same names for its parts.
    QQuickItem* c = inWindow(card);
    return c ? itemNamed(c, QString::fromLatin1(name)) : nullptr;
  };
  EXPECT_TRUE(shown(inCard("notice_0", "noticeHeaderImage")));
  EXPECT_FALSE(shown(inCard("notice_1", "noticeHeaderImage")));
  EXPECT_FALSE(shown(inCard("notice_2", "noticeDate")));
  // A notice without a title shows the localized name of the notice centre.
  EXPECT_EQ(inCard("notice_2", "noticeTitle")->property("text").toString(), "Notice center");
  // The body's images are waited for only after the card is opened.
  page->toggleExpanded(1);
  letImagesLoad();
  // The loaded image (alt "map") hides its failure box; the failed one without alt shows the text alone.
  QStringList failures;
  // A `std::function` and not `auto`, because the walk calls itself by name.
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
    for (QQuickItem* child : at->childItems()) {
      if (child->objectName() == "noticePageImageFailedText" && child->isVisible()) failures << child->property("text").toString();
      collect(child);
    }
  };
  collect(inWindow("notice_1"));
  EXPECT_EQ(failures, QStringList{QString::fromUtf8("图片加载失败")});
  shot("notices-expanded");
  resize(599, 1100);
  EXPECT_EQ(find("noticeList")->property("side").toDouble(), 12);
  view().setLocale(std::string("ja"), "ja_JP");
  settle();
  shot("notices-599-ja");
  view().setLocale(std::string("en"), "en_US");
}

// The header image takes the card's top corners (radius 12), a loaded one as
// its failure's placeholder, and keeps square corners where the title
// follows; under every card a gradient runs from its top-left corner to its
// bottom-right one. Drawn in a real window, light and dark.
TEST_F(NoticeViewTest, HeaderImagesTakeTheCardsTopCornersOverAGradientFromCornerToCorner) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (run by app_support_x11)";
  // The picture addresses have to be absolute, so they are built from the address the fake panel
  // has in this run.
  const std::string base = fake.url("").toString().toStdString();
  script("/api/v1/user/notice/fetch", 200,
         {{"data",
           {{{"title", "With a picture"}, {"show", 1}, {"created_at", 1765900000}, {"img_url", base + "/notice-header.png"}},
            {{"title", "With a missing picture"}, {"show", 1}, {"img_url", base + "/notice-gone.png"}},
            {{"title", "Without a picture"}, {"show", 1}, {"content", "x"}}}}});
  // Each pass loads the page again with a new controller. The spacing is counted per controller,
  // so the clock need not move between the two fetches.
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    view().setThemeMode(dark ? 2 : 1);
    ASSERT_NO_FATAL_FAILURE(showNotices(800, 700));
    auto inCard = [&](const char* card, const char* name) {
      QQuickItem* c = inWindow(card);
      return c ? itemNamed(c, QString::fromLatin1(name)) : nullptr;
    };
    // Both outcomes are awaited before the picture is taken: the loaded image and the placeholder
    // of the failed one.
    EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] {
      QQuickItem* loaded = inCard("notice_0", "loadedPicture");
      QQuickItem* failed = inCard("notice_1", "noticeHeaderFailed");
      return loaded && loaded->property("status").toInt() == 1 && failed && failed->isVisible();
    })) << "the picture in and the missing one's placeholder shown";
    settle();
    const QImage shot = shoot(dark ? "support-notices-headers-dark" : "support-notices-headers-light");
    // Adds the differences of the three channels: (10, 20, 30) and (13, 18, 30) are 5 apart, black
    // and white 765.
    const auto distance = [](QColor a, QColor b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    for (const char* card : {"notice_0", "notice_1"}) {
      SCOPED_TRACE(card);
      QQuickItem* header = inCard(card, "noticeHeaderImage");
      ASSERT_TRUE(header && header->isVisible());
      // Takes a point in the header's own coordinates. The grabbed image is in device pixels, so
      // at a ratio of 2 the scene point (30, 90) is read at (60, 180).
      const auto at = [&](qreal x, qreal y) {
        return shot.pixelColor((header->mapToScene(QPointF(x, y)) * window_->devicePixelRatio()).toPoint());
      };
      // Two reference colours, one within the header and one 6 to the left of it on the page.
      // Later points are compared with these and not with fixed colours, so the same checks serve
      // light and dark.
      const QColor inside = at(30, 90), beside = at(-6, 90);
      // If the two colours were nearly equal, the corner checks below would prove nothing, so the
      // test stops here.
      ASSERT_GT(distance(inside, beside), 12) << "the header is drawn apart from the page";
      // Outside the rounded top corners the page shows; the bottom corners stay square.
      EXPECT_LT(distance(at(1, 1), beside), distance(at(1, 1), inside)) << at(1, 1).name().toStdString();
      EXPECT_LT(distance(at(header->width() - 2, 1), beside), distance(at(header->width() - 2, 1), inside));
      // The same distance from the side edge near the foot must still have the header's colour; a
      // rounded corner there would show what lies behind.
      EXPECT_LT(distance(at(1, 178), inside), 30) << at(1, 178).name().toStdString();
      EXPECT_LT(distance(at(header->width() - 2, 178), inside), 30);
    }
    // The gradient's ends are the card's opposite corners.
    for (const char* card : {"notice_0", "notice_2"}) {
      SCOPED_TRACE(card);
      QQuickItem* gradientShape = inCard(card, "noticeGradient");
      ASSERT_TRUE(gradientShape);
      QObject* gradient = nullptr;
      // The gradient is recognised by its class name, so the test needs no private Qt header.
      for (QObject* o : gradientShape->findChildren<QObject*>())
        if (o->inherits("QQuickShapeLinearGradient")) gradient = o;
      ASSERT_TRUE(gradient);
      EXPECT_EQ(gradient->property("x1").toDouble(), 0);
      EXPECT_EQ(gradient->property("y1").toDouble(), 0);
      EXPECT_EQ(gradient->property("x2").toDouble(), gradientShape->width());
      EXPECT_EQ(gradient->property("y2").toDouble(), gradientShape->height());
      // Rules out a collapsed shape: with a height of 0 the comparison of `y2` above would hold
      // without any gradient being visible.
      EXPECT_GT(gradientShape->height(), 40);
    }
  }
  // Undoes the mode set in the loop, where 1 is light and 2 is dark.
  view().setThemeMode(0);
}

TEST_F(NoticeViewTest, EmptyAndErrorViews) {
  // The only notice is hidden, so the fetch succeeds with an empty list and the page shows its
  // empty view, not an error.
  script("/api/v1/user/notice/fetch", 200, {{"data", {{{"title", "hidden"}, {"show", 0}}}}});
  ASSERT_NO_FATAL_FAILURE(showNotices(800, 600));
  EXPECT_TRUE(shown(find("noticeEmpty")));
  shot("notices-empty");
  // Opening the page started the first fetch; without this step the refresh below would be refused
  // and the scripted failure never requested.
  clock.advance(std::chrono::seconds(2));
  script("/api/v1/user/notice/fetch", 400, {{"message", "Exception: 服务维护中"}, {"data", nullptr}});
  click(find("noticeRefresh"));
  waitFor([&] { return !page->loading(); });
  settle();
  EXPECT_TRUE(shown(find("noticeError")));
  EXPECT_EQ(find("noticeErrorText")->property("text").toString(), QString::fromUtf8("服务维护中"));
  // The clock stands still since the refresh, so the retry is refused: a snack bar appears, and
  // the error stays because the gate comes before the reset.
  click(find("noticeRetry"));
  EXPECT_EQ(snacks.back().first, "Do not refresh frequently");
  EXPECT_TRUE(shown(find("noticeError")));
  shot("notices-error");
}

}  // namespace
}  // namespace app::support
