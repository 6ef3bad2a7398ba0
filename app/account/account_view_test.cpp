// The account page drawn offscreen or under Xvfb, against the fake panel:
// its states and cards, the dialogs, the invite page and the gift-card box.
// With QUARN_SCREENSHOT_DIR set, each screen is saved as account-<name>.png.

#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "app/account/account.h"
#include "app/account/account_fixture.h"
#include "app/account/account_page_controller.h"
#include "app/account/gift_card_box.h"
#include "app/common/future.h"
#include "app/home/home_frame.h"
#include "app/home/home_kit.h"
#include "app/home/navigation_fixture.h"
#include "app/plans/orders_list.h"
#include "app/plans/plans.h"
#include "app/pages/page_view_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::account {
namespace {

const QUrl kPage("qrc:/qt/qml/Quarn/Profile/AccountPage.qml");

// Runs the real QML page in a window. The controllers are created by the QML and take the
// installed services, so the fixture has to install its own before a page is shown.
class AccountViewTest : public AccountFixture<pages::PageViewTest> {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    registerAccount(engine());
    installAccountServices(accountServices());
  }
  void TearDown() override {
    // Dialogs and sheets live on the window's root; they go with it.
    AccountFixture::TearDown();
    // Emptied last, once the window and its controllers are gone, so that nothing belonging to
    // this fixture stays installed for the next test.
    installAccountServices({});
  }
  // Null before a page is shown, and also when the shown root has no controller of this type, as
  // with a home frame around the page.
  AccountPageController* controller() {
    return item_ ? item_->property("controller").value<AccountPageController*>() : nullptr;
  }
  // The ASSERT macros return only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
  // without that a test would go on with a null controller. Account data and configuration have to
  // be set before the call, because it waits for the first load to end.
  void showLoaded(int width, int height) {
    ASSERT_TRUE(showUrl(kPage, width, height));
    ASSERT_TRUE(controller());
    waitFor([&] { return !controller()->loading(); });
    settle();
  }
  /// The first object named `name` anywhere in the window: dialogs, sheets
  /// and the items repeaters made (which have no object parent) included.
  template <class T = QQuickItem>
  T* inWindow(const char* name) {
    // Dialogs that are not items can be found only through the object tree, so that search comes
    // first. The second search follows the visual tree and finds items only; the cast gives null
    // when the item is not a T.
    if (auto* found = window_->contentItem()->findChild<T*>(QString::fromLatin1(name))) return found;
    return qobject_cast<T*>(itemNamed(window_->contentItem(), QString::fromLatin1(name)));
  }
  // Searches depth first and returns null when nothing matches. The root itself is not compared,
  // only what lies below it.
  static QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    for (QQuickItem* child : root->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = itemNamed(child, name)) return found;
    }
    return nullptr;
  }
  // Sends a mouse event to the middle of the item in scene coordinates, so the item must be inside
  // the window and uncovered there for its handler to run. A null item fails the test but returns
  // only from this helper.
  void click(QQuickItem* item) {
    ASSERT_TRUE(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
};

TEST_F(AccountViewTest, TheRailsMyProfileOpensThePage) {
  home::registerHome(engine());
  std::vector<enums::PageLabel> asked;
  home::FrameHooks hooks;
  // The hook only records the request and does not navigate. That is why the test itself sets the
  // profile navigation after checking that the click asked for it.
  hooks.toPage = [&asked](enums::PageLabel l) { asked.push_back(l); };
  home::HomeFrame frame(hooks);
  frame.setNavigation(home::testing::navigationFor(1000, enums::PageLabel::dashboard), true, false);
  QTemporaryDir dir;
  QFile qml(dir.filePath("Frame.qml"));
  ASSERT_TRUE(qml.open(QIODevice::WriteOnly));
  qml.write("import QtQuick\nimport Quarn.Home\nHomeFrame {}\n");
  // Closing writes the buffered text to disk; the engine reads the file by its path on the next
  // line. The temporary directory has to live until then.
  qml.close();
  ASSERT_TRUE(showUrl(QUrl::fromLocalFile(qml.fileName()), 1000, 900));
  // The wrapper file gives HomeFrame no frame, so it is set after loading and needs a settle
  // before the rail can be clicked.
  item_->setProperty("frame", QVariant::fromValue(static_cast<QObject*>(&frame)));
  settle();
  click(inWindow("rail_profile"));
  ASSERT_EQ(asked, std::vector{enums::PageLabel::profile});
  frame.setNavigation(home::testing::navigationFor(1000, enums::PageLabel::profile), true, false);
  waitFor([&] { return inWindow("accountPage") != nullptr; });
  // The root item is the frame here, so the controller() helper would not find the page's
  // controller; it is read from the nested page instead.
  auto* page = inWindow("accountPage")->property("controller").value<AccountPageController*>();
  ASSERT_TRUE(page);
  waitFor([&] { return !page->loading(); });
  settle();
  EXPECT_TRUE(shown(inWindow("accountCards")));
  EXPECT_TRUE(shown(inWindow("supportCard")));
  shoot("frame-profile-1000");
}

TEST_F(AccountViewTest, FourCardsWideInLightAndDark) {
  // Website, group, chat and gift-card entries depend on the remote configuration, so each of
  // their fields is filled before the page is shown. The next test shows the same four entries
  // hidden without one.
  remote = baseConfig();
  remote->hostSource = "https://www.example.test";
  remote->customer = "https://group.example.test";
  remote->crisp = "site-1";
  remote->exchange = 2;
  // The commission is in cents: 1050 is 10.50, enough to enable the transfer button. With 0, as in
  // the next test, both commission buttons are disabled.
  setAccount({{"commission", 1050}});
  ASSERT_NO_FATAL_FAILURE(showLoaded(1000, 1500));
  EXPECT_TRUE(shown(find("accountCards")));
  EXPECT_FALSE(shown(find("accountError")));
  for (const char* entry : {"supportOrders", "supportTraffic", "supportTickets", "supportChat", "supportWebsite",
                            "supportGroup", "supportInvites", "gift_card_manager", "supportChangePassword", "supportTools"})
    EXPECT_TRUE(shown(find(entry))) << entry;
  EXPECT_TRUE(find("accountTransfer")->isEnabled());
  shoot("page-1000-light");
  view().setThemeMode(2);
  shoot("page-1000-dark");
  view().setThemeMode(0);
}

TEST_F(AccountViewTest, NarrowWithoutAConfiguration) {
  setAccount({{"commission", 0}});
  ASSERT_NO_FATAL_FAILURE(showLoaded(500, 1400));
  for (const char* entry : {"supportChat", "supportWebsite", "supportGroup", "gift_card_manager"})
    EXPECT_FALSE(shown(find(entry))) << entry;
  EXPECT_EQ(find("gift_card_manager")->height(), 0) << "the box takes no space";
  EXPECT_FALSE(find("accountTransfer")->isEnabled());
  EXPECT_FALSE(find("accountWithdraw")->isEnabled());
  shoot("page-500");
  // Orders opens the orders sheet in every set-up; on the narrow window it is
  // pushed over the page as a page, and its list asks for the orders.
  plans::registerPlans(engine());
  using Orders = common::Result<std::vector<models::Order>>;
  int fetched = 0;
  std::optional<common::Completer<Orders>> held;  // a refresh's fetch, held until released
  plans::OrdersHooks orders;
  // The first fetch is answered at once with an empty list, so the sheet opens on its empty state.
  // From the second on, the future comes from a completer the test holds, which keeps the refresh
  // running while the spinner is checked.
  orders.fetchOrders = [&fetched, &held] {
    if (++fetched > 1) {
      held.emplace();
      return held->future();
    }
    return QtFuture::makeReadyFuture(Orders(std::vector<models::Order>{}));
  };
  orders.scheduler = &common::appScheduler();
  // Installed before the click, since opening the sheet already fetches once.
  plans::installOrdersHooks(orders);
  click(find("supportOrders"));
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] { return inWindow("ordersSheet") != nullptr; }));  // the page slides in
  settle();
  ASSERT_TRUE(inWindow("ordersSheet"));
  // The sheet fills the 500 wide window, unlike the 450 wide change-password sheet in a 1000 wide
  // one.
  EXPECT_EQ(inWindow("ordersSheet")->width(), 500);
  EXPECT_EQ(fetched, 1);
  EXPECT_TRUE(shown(inWindow("ordersEmpty")));
  shoot("orders-sheet-500");
  // Its refresh: the button disabled with a 20 x 20 spinner until the list is back.
  QQuickItem* refresh = inWindow("ordersRefresh");
  ASSERT_TRUE(refresh);
  EXPECT_FALSE(shown(inWindow("ordersRefreshing")));
  click(refresh);
  // Fatal on purpose: the completer exists only after a second fetch, and completing it below
  // without one would dereference an empty optional.
  ASSERT_EQ(fetched, 2);
  QQuickItem* spinner = inWindow("ordersRefreshing");
  ASSERT_TRUE(shown(spinner));
  EXPECT_EQ(spinner->size(), QSizeF(20, 20));
  EXPECT_FALSE(refresh->isEnabled());
  shoot("orders-sheet-refreshing-500");
  held->complete(Orders(std::vector<models::Order>{}));
  waitFor([&] { return refresh->isEnabled(); });
  EXPECT_FALSE(shown(spinner));
  // The installed hooks capture this test's counter and completer by reference, so they are
  // removed before those locals go out of scope.
  plans::installOrdersHooks({});
}

// The website and group entries read from a configuration as the service
// publishes it: each shows whenever its text is not empty; a tap opens a web
// address through the URL launcher and refuses anything else with the
// snack bar.
TEST_F(AccountViewTest, WebsiteAndGroupEntriesFollowTheirTextsAsGiven) {
  struct Case {
    const char* value;
    bool shown;
    QString notice;  // empty: opened
  };
  const Case cases[] = {
      {"https://www.example.test/a?b=1", true, ""},
      {"www.example.org", true, "Unable to open link:不是网页地址"},
      {"tg://join/x", true, "Unable to open link:不是网页地址"},
      {"", false, ""},
  };
  ASSERT_NO_FATAL_FAILURE(showLoaded(1000, 1500));
  for (const Case& c : cases) {
    for (const char* key : {"host_source", "Customer"}) {
      SCOPED_TRACE(std::string(key) + " = " + c.value);
      // Each round starts again from the base configuration and changes one key, so a value from
      // the previous round cannot affect the result. Going through JSON also covers the reading of
      // the two keys, whose spelling differs from the field names.
      Json j = baseConfig().toJson();
      j["Authentication"] = "v1";
      j[key] = c.value;
      auto read = models::RemoteConfig::fromJson(j);
      ASSERT_TRUE(read) << read.error().toString();
      // The page is already loaded at this point, so the entry has to change through the published
      // configuration alone, without a reload.
      publishConfig(*read);
      settle();
      QQuickItem* entry = find(std::string(key) == "host_source" ? "supportWebsite" : "supportGroup");
      EXPECT_EQ(shown(entry), c.shown);
      if (!c.shown) continue;
      // Cleared before each click so that the expectations see only what this case produced.
      notices.clear();
      opened.clear();
      click(entry);
      if (c.notice.isEmpty()) {
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QString::fromUtf8(c.value))});
        EXPECT_TRUE(notices.isEmpty());
      } else {
        EXPECT_EQ(notices, QStringList{c.notice});
        EXPECT_TRUE(opened.empty());
      }
    }
  }
  remote = baseConfig();
  remote->hostSource = "www.example.org";
  remote->customer = "tg://join/x";
  publishConfig(*remote);
  settle();
  shoot("support-links-as-given");
}

TEST_F(AccountViewTest, AFailedLoadShowsRetry) {
  // Scripted before the page is shown, because the page loads as soon as it appears and this first
  // load is the one that must fail.
  script("/api/v1/user/info", 500, "down");
  ASSERT_NO_FATAL_FAILURE(showLoaded(800, 700));
  EXPECT_TRUE(shown(find("accountError")));
  EXPECT_FALSE(shown(find("accountCards")));
  shoot("page-800-error");
  // Drops the scripted failure, so the retry gets the fake panel's normal answer. Without it the
  // second load would fail like the first.
  post("/_reset", {});
  click(find("accountRetry"));
  waitFor([&] { return !controller()->loading(); });
  settle();
  EXPECT_TRUE(shown(find("accountCards")));
}

TEST_F(AccountViewTest, TransferAndWithdrawalDialogsWithAnError) {
  setAccount({{"commission", 1050}});
  ASSERT_NO_FATAL_FAILURE(showLoaded(1000, 900));
  click(find("accountTransfer"));
  auto* dialog = inWindow<QObject>("transferDialog");
  ASSERT_TRUE(dialog);
  // The amount is set on the controller and read back from the text field, which checks that the
  // field follows the controller. 11 becomes 1100 cents, above the 1050 available, so confirming
  // only shows a notice.
  dialog->property("controller").value<QObject*>()->setProperty("amount", "11");
  settle();
  // Both fields keep their labels while they hold text.
  EXPECT_EQ(inWindow<QObject>("transferAmount")->property("text").toString(), "11");
  EXPECT_EQ(inWindow<QObject>("transferAmountLabel")->property("text").toString(), "Amount to transfer");
  EXPECT_TRUE(shown(inWindow("transferAmountLabel")));
  click(inWindow("confirmTransfer"));
  EXPECT_EQ(notices, QStringList{"Amount to transfer cannot be greater than the current commission balance"});
  shoot("transfer-dialog");
  // The panel refuses the transfer, then fails it with its message: the
  // dialog stays open with the amount, and the snack bar says which.
  auto* transfer = dialog->property("controller").value<QObject*>();
  transfer->setProperty("amount", "5");
  // A successful reply carrying false is a refusal without a reason, so the notice is the bare
  // text. The 400 reply further down carries a message, which is appended after a colon.
  script("/api/v1/user/transfer", 200, {{"data", false}});
  notices.clear();
  click(inWindow("confirmTransfer"));
  // The notice count is part of the condition because submitting is also false before the request
  // starts.
  waitFor([&] { return notices.size() == 1 && !transfer->property("submitting").toBool(); });
  EXPECT_EQ(notices, QStringList{"Transfer failed"});
  script("/api/v1/user/transfer", 400, {{"message", "推广佣金余额不足"}, {"data", nullptr}});
  // Asks the panel client directly for the same scripted failure, so the expected notice is built
  // from the client's own error text. 500 is the typed 5 in cents.
  const std::string why = await(panel.transferCommission(500)).error();
  EXPECT_NE(why.find("推广佣金余额不足"), std::string::npos) << why;
  notices.clear();
  click(inWindow("confirmTransfer"));
  waitFor([&] { return notices.size() == 1 && !transfer->property("submitting").toBool(); });
  EXPECT_EQ(notices, QStringList{"Transfer failed: " + QString::fromStdString(why)});
  EXPECT_TRUE(shown(inWindow("transferAmount")));
  EXPECT_EQ(inWindow<QObject>("transferAmount")->property("text").toString(), "5");
  notices.clear();
  // Closes the transfer dialog without a result, so that it no longer covers the page when the
  // withdraw button is clicked. Arguments of untyped QML functions are passed as QVariant, hence
  // the wrapped empty value.
  QMetaObject::invokeMethod(dialog, "closeWith", Q_ARG(QVariant, QVariant()));
  settle();

  click(find("accountWithdraw"));
  waitFor([&] { return inWindow<QObject>("withdrawDialog") != nullptr; });
  settle();
  // A single blank keeps the field non-empty for the label check, yet trims to nothing, so
  // confirming shows the error inside the dialog and sends no request.
  inWindow<QObject>("withdrawAccount")->setProperty("text", " ");
  EXPECT_EQ(inWindow<QObject>("withdrawAccountLabel")->property("text").toString(), "Collection account");
  EXPECT_TRUE(shown(inWindow("withdrawAccountLabel")));
  click(inWindow("confirmWithdraw"));
  EXPECT_EQ(inWindow<QObject>("withdrawError")->property("text").toString(), "Please input the collection account");
  EXPECT_TRUE(shown(inWindow("withdrawError")));
  shoot("withdraw-dialog");
}

TEST_F(AccountViewTest, InvitePageInItsSideSheet) {
  setAccount({{"invites", 3}});
  remote = baseConfig();
  // The copied text is this link with the code put directly behind it, so the link ends where the
  // code begins: "code=" and Code01 give "code=Code01".
  remote->inviteLink = "https://panel.example.test/#/register?code=";
  ASSERT_NO_FATAL_FAILURE(showLoaded(1000, 900));
  click(find("supportInvites"));
  // The count can exist before the codes have arrived, so the wait also covers the page's own
  // loading state.
  waitFor([&] { return inWindow("inviteCount") && !inWindow<QObject>("inviteCodePage")->property("controller").value<QObject*>()->property("loading").toBool(); });
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));  // the sheet slides in
  settle();
  EXPECT_TRUE(shown(inWindow("inviteCreate")));
  click(inWindow("inviteCode_Code01"));
  EXPECT_EQ(copied, "https://panel.example.test/#/register?code=Code01");
  shoot("invite-sheet");
}

TEST_F(AccountViewTest, TwentyThousandInviteCodesOpenAtOnceWithOnlyTheShownRowsMade) {
  // 20,000 codes, the first of two million characters: the rows in view are
  // made, the long code is shown cut and copied whole.
  Json codes = Json::array();
  const std::string longCode(2'000'000, 'Q');
  codes.push_back({{"code", longCode}, {"created_at", 0}});
  // Starts at 1 because the long code is already in the list: 1 + 19,999 makes the 20,000 awaited
  // below.
  for (int i = 1; i < 20000; ++i) codes.push_back({{"code", "Code" + std::to_string(i)}, {"created_at", 1765900000}});
  script("/api/v1/user/invite/fetch", 200, {{"data", {{"codes", codes}, {"stat", {3, 1200, 5, 15}}}}});
  remote = baseConfig();
  ASSERT_NO_FATAL_FAILURE(showLoaded(1000, 900));
  click(find("supportInvites"));
  auto* page = inWindow<QObject>("inviteCodePage");
  ASSERT_TRUE(page);
  auto* ctl = page->property("controller").value<QObject*>();
  waitFor([&] { return !ctl->property("loading").toBool() && ctl->property("codes").toList().size() == 20000; });
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));
  settle();
  int rows = 0;
  QQuickItem* first = nullptr;
  // Walks visual children because rows made by a view have no object parent. The underscore in the
  // prefix keeps inviteCodePage and inviteCodeText out of the count, and QQQ picks the long code,
  // as the other codes begin with Code.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->objectName().startsWith("inviteCode_")) {
      ++rows;
      if (i->objectName().startsWith("inviteCode_QQQ")) first = i;
    }
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(window_->contentItem());
  // Guards the upper bound: a walk that found no rows at all would also be below 100.
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 100) << "rows made for a window that shows about ten";
  ASSERT_TRUE(first);
  const QString shownCode = first->findChild<QQuickItem*>("inviteCodeText")->property("text").toString();
  // The label holds the first 200 characters and an ellipsis, 201 in all, instead of laying out
  // two million.
  EXPECT_EQ(shownCode, QString(200, u'Q') + QString::fromUtf8("…"));
  click(first);
  ASSERT_TRUE(copied);
  // The exact size shows that the clipboard got the bare code, without the ellipsis and without a
  // link in front.
  EXPECT_EQ(copied->size(), 2'000'000);
  shoot("invite-sheet-long");
}

TEST_F(AccountViewTest, GiftCardBoxOpenAndTheSignOutConfirmation) {
  remote = baseConfig();
  remote->exchange = 1;
  ASSERT_NO_FATAL_FAILURE(showLoaded(1000, 1700));
  click(find("giftCardHeader"));
  auto* box = find<QObject>("gift_card_manager")->property("controller").value<GiftCardBoxController*>();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->expanded());
  box->setCode("GIFT-1 ");
  settle();
  EXPECT_TRUE(shown(find("giftCardClear")));
  shoot("gift-card-open");

  hooks.profiles = {"data"};
  click(find("accountLogout"));
  ASSERT_TRUE(inWindow<QObject>("logoutDialog"));
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));
  shoot("logout-confirm");
  click(inWindow("confirmLogout"));
  // Signing out runs asynchronously, so the test waits for the sign-in page to be the only entry
  // left. The token is checked after that and must be gone by then.
  waitFor([&] { return nav.stack == QStringList{"/login"}; });
  EXPECT_FALSE(panel.token());
}

TEST_F(AccountViewTest, TheChangePasswordSheetGoesWithTheStack) {
  ASSERT_NO_FATAL_FAILURE(showLoaded(1000, 1300));
  click(find("supportChangePassword"));
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] { return inWindow("changePasswordPage") != nullptr; }));  // the sheet slides in
  settle();
  ASSERT_TRUE(inWindow("changePasswordPage"));
  EXPECT_EQ(inWindow("changePasswordPage")->width(), 450);
  shoot("change-password-sheet");
  click(inWindow("changePasswordClose"));
  // Waits for the page object to disappear, not just for the slide to end, so the reopening below
  // finds a new sheet and not the old one.
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] { return inWindow("changePasswordPage") == nullptr; }));
  settle();
  EXPECT_EQ(inWindow("changePasswordPage"), nullptr) << "the arrow closes the sheet";
  click(find("supportChangePassword"));
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] { return inWindow("changePasswordPage") != nullptr; }));
  settle();
  ASSERT_TRUE(inWindow("changePasswordPage"));
  // What a changed password does: the sign-in page alone.
  view().navigator()->replaceAll("/");
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get(), [&] { return inWindow("changePasswordPage") == nullptr; }));
  settle();
  EXPECT_EQ(inWindow("changePasswordPage"), nullptr);
}

TEST_F(AccountViewTest, ScreensInChinese) {
  remote = baseConfig();
  remote->exchange = 2;
  // Switched before the page is created, so that its first layout and pictures already use the
  // Chinese texts.
  view().setLocale(std::string("zh_CN"), "zh_CN");
  setAccount({{"commission", 1050}});
  ASSERT_NO_FATAL_FAILURE(showLoaded(1000, 1500));
  click(find("giftCardHeader"));
  shoot("page-1000-zh");
  click(find("accountWithdraw"));
  waitFor([&] { return inWindow<QObject>("withdrawDialog") != nullptr; });
  settle();
  click(inWindow("confirmWithdraw"));
  // The expected text is looked up in the current locale instead of being written out, so a
  // reworded translation does not break the test. The account was left empty, which is what raises
  // the error.
  EXPECT_EQ(inWindow<QObject>("withdrawError")->property("text").toString(),
            QString::fromStdString(l10n::appLocalizations().pleaseInputCollectionAccount().toStdString()));
  shoot("withdraw-dialog-zh");
  QMetaObject::invokeMethod(inWindow<QObject>("withdrawDialog"), "closeWith", Q_ARG(QVariant, QVariant()));
  settle();
  click(find("supportInvites"));
  waitFor([&] { return inWindow("inviteCount") != nullptr; });
  EXPECT_TRUE(widgets::waitUntilSettled(window_.get()));
  shoot("invite-sheet-zh");
  // The texts come from localizations shared by the process, so English is restored for tests that
  // compare English wording.
  view().setLocale(std::string("en"), "en_US");
}

}  // namespace
}  // namespace app::account
