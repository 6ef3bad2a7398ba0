/*
 * Checks the view's rules on their own and then the real QML root view: routes, theme, language,
 * dialogs, toasts, title strip, back handling, focus and text scale. One view and one engine serve
 * every root view test, while each test loads a window of its own. load() resets the route and the
 * theme; other shared state, such as the text scale or a context property, is put back by the test
 * that changes it. Since QML reacts over several event loop turns, most checks on the window wait
 * for a condition first.
 */
#include "app/views/application_view.h"

#include <cmath>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/common/lock.h"
#include "app/common/test_application.h"
#include "app/home/home_frame.h"
#include "app/home/navigation_fixture.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"
#include "app/views/application.h"
#include "app/views/dialog_service.h"
#include "app/views/message_manager.h"
#include "app/views/quick_window.h"
#include "app/views/window_header.h"
#include "app/widgets/wait_until.h"
#include "app/widgets/widget_kit.h"

namespace app::views {
namespace {

using enums::ThemeMode;

TEST(ApplicationViewRulesTest, ThemeModeTextScaleAndSchemes) {
  EXPECT_TRUE(effectiveDark(ThemeMode::dark, false));
  EXPECT_FALSE(effectiveDark(ThemeMode::light, true));
  EXPECT_TRUE(effectiveDark(ThemeMode::system, true));
  EXPECT_FALSE(effectiveDark(ThemeMode::system, false));
  // The pair is {enable, scale}. Disabled, the stored 2.0 is ignored and the platform's 1.0 is
  // used; enabled, 2.0 is cut to 1.4 and 0.5 raised to 0.8.
  EXPECT_DOUBLE_EQ(effectiveTextScale({false, 2.0}, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(effectiveTextScale({true, 2.0}, 1.0), 1.4);
  EXPECT_DOUBLE_EQ(effectiveTextScale({true, 0.5}, 1.0), 0.8);
  EXPECT_DOUBLE_EQ(effectiveTextScale({false, 1.0}, 1.2), 1.2);

  models::ThemeProps theme;
  theme.primaryColor = std::nullopt;
  // Without a stored colour the accent argument is the seed.
  EXPECT_EQ(appColorScheme(theme, false, 0xFF795548),
            common::genColorScheme(0xFF795548, false, theme.schemeVariant));
  // From here the stored colour is the seed and the accent argument has no effect, which is why
  // the light check below can pass 0.
  theme.primaryColor = 0xFF1976D2;
  theme.pureBlack = true;
  EXPECT_EQ(appColorScheme(theme, true, 0xFF795548).surface, 0xFF000000u);
  // The light theme is unaffected by the pure-black switch.
  EXPECT_EQ(appColorScheme(theme, false, 0), common::genColorScheme(0xFF1976D2, false, theme.schemeVariant));
}

class RootViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt needs the application object before any window or QML engine exists, and the shared
    // engine is made with the first test.
    common::keepApplication<QGuiApplication>();
  }

  std::unique_ptr<QQuickWindow> load() {
    // The engine is shared, so a second prepareEngine would connect the warnings handler again and
    // log each warning twice.
    static bool prepared = false;
    if (!prepared) prepareEngine(engine, view);
    prepared = true;
    // Each test starts on the first route in the light theme.
    view.navigator()->replaceAll("/");
    // Undoes the theme an earlier test left in the shared view.
    view.setTheme(models::ThemeProps{}, false, 0xFF1976D2);
    // loadRootView gives the window C++ ownership, so the unique_ptr is what deletes it.
    std::unique_ptr<QQuickWindow> w(loadRootView(engine));
    // An ASSERT needs a function that returns void; callers check the returned pointer instead.
    EXPECT_TRUE(w);
    return w;
  }

  /// The root view 1000 x 700 on the home route with `frame`; null when it failed.
  std::unique_ptr<QQuickWindow> loadHome(home::HomeFrame& frame) {
    // Set before the window is loaded and the home route opened, so the name is there when the
    // home page looks for it.
    engine.rootContext()->setContextProperty(QStringLiteral("homeFrame"), &frame);
    auto w = load();
    if (!w) return nullptr;
    w->resize(1000, 700);
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get())) return nullptr;
    view.navigator()->replaceAll("/home");
    // The navigator's stack changes at once, but the page on screen only when QML has followed, so
    // the route is read from the page itself.
    if (!QTest::qWaitFor([&] { return currentPage(w.get())->property("route").toString() == QString("/home"); }, 5000))
      return nullptr;
    if (!widgets::waitUntilSettled(w.get())) return nullptr;
    return w;
  }

  QQuickItem* currentPage(QQuickWindow* w) {
    for (QObject* o : w->findChildren<QObject*>()) {
      // Matches by class name, since Qt has no public C++ header for this type. The first stack
      // view found is taken; null when there is none.
      if (o->inherits("QQuickStackView")) {
        return o->property("currentItem").value<QQuickItem*>();
      }
    }
    return nullptr;
  }

  // One view and one engine for the whole process, as in the app: the
  // widget kit is one object, and an engine that goes takes its QML wrapper.
  static ApplicationView& sharedView() {
    // Never deleted, so it outlasts the windows of all tests.
    static auto* v = new ApplicationView;
    return *v;
  }
  static QQmlEngine& sharedEngine() {
    static auto* e = new QQmlEngine;
    return *e;
  }
  // What a test changes through these references is still there in the next one.
  ApplicationView& view = sharedView();
  QQmlEngine& engine = sharedEngine();
};

TEST_F(RootViewTest, TheWindowShowsTheSignInRouteAndFollowsTheNavigator) {
  // Loaded first, so the titles compared below are the English ones.
  view.setLocale(std::string("en"), "en_US");
  auto w = load();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title(), "Veskora");
  w->resize(1000, 700);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QQuickItem* page = currentPage(w.get());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->property("route").toString(), "/");
  EXPECT_EQ(page->property("title").toString(), "Login");
  // At a width of 1000 the layout is not the mobile one.
  EXPECT_FALSE(view.navigator()->slideTransition());

  view.navigator()->pushNamed("/register");
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentPage(w.get())->property("route").toString() == QString("/register"); }, 5000));
  EXPECT_EQ(currentPage(w.get())->property("title").toString(), "Register");
  // True because `/register` lay above the first route and could be popped.
  EXPECT_TRUE(view.back());
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentPage(w.get())->property("route").toString() == QString("/"); }, 5000));
  view.navigator()->replaceAll("/home");
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentPage(w.get())->property("route").toString() == QString("/home"); }, 5000));
  // replaceAll leaves `/home` as the only route, so there is nothing to go back to.
  EXPECT_FALSE(view.navigator()->canPop());

  // Only the window is resized. The root view itself must report the 500 to setViewSize, which
  // then switches both the transition and the kit's layout.
  w->resize(500, 700);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.navigator()->slideTransition(); }, 5000));
  EXPECT_TRUE(widgets::widgetKit().mobile());
}

TEST_F(RootViewTest, ThemeAndLocaleSwitchLive) {
  view.setLocale(std::string("en"), "en_US");
  auto w = load();
  ASSERT_TRUE(w);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // No settings are bound in this test, so each choice below goes straight into the view and is
  // visible on the next line.
  QSignalSpy theme(&view, &ApplicationView::themeChanged);
  view.setThemeMode(static_cast<int>(ThemeMode::dark));
  EXPECT_TRUE(view.dark());
  EXPECT_EQ(widgets::widgetKit().scheme()->scheme(), view.darkScheme()->scheme());
  view.setPureBlack(true);
  EXPECT_EQ(widgets::widgetKit().scheme()->scheme().surface, 0xFF000000u);
  // Unlike the scheme, the window's colour is only reached after the theme animation, so it is
  // waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->color() == QColor(Qt::black); }, 5000));
  view.setThemeMode(static_cast<int>(ThemeMode::light));
  EXPECT_FALSE(view.dark());
  // A copy of the scheme, because the object behind lightScheme() is updated in place.
  const auto before = view.lightScheme()->scheme();
  view.setPrimaryColor(QColor("#795548"));
  view.setSchemeVariant(static_cast<int>(enums::SchemeVariant::vibrant));
  EXPECT_NE(view.lightScheme()->scheme(), before);
  EXPECT_EQ(view.primaryColor().value<QColor>(), QColor("#795548"));
  // An invalid value stands for QML's undefined and clears the stored colour.
  view.setPrimaryColor(QVariant());
  EXPECT_FALSE(view.primaryColor().isValid());
  // Six choices were made above. One that equals the current state emits nothing, so the bound
  // leaves room for a default that already matches.
  EXPECT_GE(theme.size(), 5);

  EXPECT_EQ(view.supportedLocales(), (QStringList{"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}));
  view.setLocaleName("ja");
  EXPECT_EQ(view.localeName(), "ja");
  // The page is already open, so its title must be translated again in place.
  QTRY_COMPARE_WITH_TIMEOUT(currentPage(w.get())->property("title").toString(),
                            l10n::AppLocalizations().login(), 5000);
  // Shows that the comparison above was not met by an English title that had stayed.
  EXPECT_NE(l10n::AppLocalizations().login(), "Login");
  // No language setting follows the system's locale.
  view.setLocale(std::nullopt, "ko_KR");
  // `ko_KR` is not in the list itself and resolves to `ko`; `fr_FR` has no match and ends at `en`.
  EXPECT_EQ(view.localeName(), "ko");
  view.setLocale(std::nullopt, "fr_FR");
  EXPECT_EQ(view.localeName(), "en");
}

TEST_F(RootViewTest, MessageDialogsAreShownAndAnswerTheService) {
  auto w = load();
  ASSERT_TRUE(w);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // Recognises a dialog by its `requestId` property and counts it only while open; null when none
  // is.
  auto openDialog = [&]() -> QObject* {
    for (QObject* o : w->findChildren<QObject*>()) {
      if (o->property("requestId").isValid() && o->property("opened").toBool()) return o;
    }
    return nullptr;
  };
  // The future stays unfinished until the dialog is answered or closed.
  QFuture<std::optional<bool>> confirm =
      dialogService().showMessage({"Tip", "Restart the core?", true, "Cancel", "Confirm"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return openDialog() != nullptr; }, 5000));
  EXPECT_EQ(openDialog()->property("message").toString(), "Restart the core?");
  // Stands in for the confirm button. Functions written in QML take their arguments as QVariant.
  QMetaObject::invokeMethod(openDialog(), "closeWith", Q_ARG(QVariant, true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return confirm.isFinished(); }, 5000));
  EXPECT_EQ(confirm.result(), std::optional<bool>(true));

  // The first dialog must be gone, or openDialog would find it again instead of the second one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return openDialog() == nullptr; }, 5000));
  QFuture<std::optional<bool>> dismissed = dialogService().showMessage({"Tip", "Gone", false, "", "OK"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return openDialog() != nullptr; }, 5000));
  QMetaObject::invokeMethod(openDialog(), "close");
  ASSERT_TRUE(QTest::qWaitFor([&] { return dismissed.isFinished(); }, 5000));
  // Closing without an answer gives no value, which a caller can tell from a refusal, `false`.
  EXPECT_EQ(dismissed.result(), std::nullopt);
  // Both requests have left the service, so later tests start with none waiting.
  EXPECT_EQ(dialogService().pending(), 0u);
}

// The app's style draws every kind of button with its label as written
// ("Content", "Confirm"), where Material alone would set it in capitals.
TEST_F(RootViewTest, ButtonsShowTheirLabelsAsWritten) {
  auto w = load();
  ASSERT_TRUE(w);
  // The style was chosen by prepareEngine on the first load of the process.
  EXPECT_EQ(QQuickStyle::name(), "QuarnStyle");
  QQmlComponent component(&engine);
  // Built in the shared engine, so the controls take the app's style. The URL only names the
  // component in messages and resolves relative imports.
  component.setData(R"(
    import QtQuick
    import QtQuick.Controls
    Column {
      Button { text: "Content" }
      Button { text: "Confirm"; flat: true }
      ToolButton { text: "Reset" }
      TabButton { text: "Submit" }
      RoundButton { text: "Remove" }
    })", QUrl(QStringLiteral("qrc:/buttons_test.qml")));
  std::unique_ptr<QObject> column(component.create());
  ASSERT_TRUE(column) << component.errorString().toStdString();
  const QList<QQuickItem*> buttons = qobject_cast<QQuickItem*>(column.get())->childItems();
  // Makes sure that all five kinds are there, since the loop below would also pass on an empty
  // list.
  ASSERT_EQ(buttons.size(), 5);
  for (QQuickItem* b : buttons) {
    const QString kind = QString::fromUtf8(b->metaObject()->className());
    // MixedCase is Qt's value for text drawn as written.
    EXPECT_EQ(b->property("font").value<QFont>().capitalization(), QFont::MixedCase) << kind.toStdString();
  }
}

TEST_F(RootViewTest, TheWindowTakesTheStoredSizeAndTheMinimum) {
  QuickWindow window;
  models::WindowProps props;
  props.width = 760;  // within the test screen (800 x 600 offscreen)
  props.height = 560;
  // The size is handed over before any window exists; attach() applies it further down.
  ASSERT_TRUE(window.init(12, props, {common::LockAttempt::Outcome::acquired, {}}));
  auto w = load();
  ASSERT_TRUE(w);
  EXPECT_EQ(window.isVisible(), std::nullopt);  // no window yet
  // Gives the root window the stored 760 x 560 and the minimum size.
  window.attach(w.get());
  EXPECT_EQ(w->size(), QSize(760, 560));
  EXPECT_EQ(w->minimumSize(), QSize(380, 400));
  window.show();
  EXPECT_EQ(window.isVisible(), std::optional<bool>(true));
  window.hide();
  EXPECT_EQ(window.isVisible(), std::optional<bool>(false));
  // A second copy of the app ends at once with status 0.
  QuickWindow second;
  // The lock is held elsewhere, so init refuses, and the caller finds the status to end with in
  // `exitStatus`.
  EXPECT_FALSE(second.init(12, props, {common::LockAttempt::Outcome::heldElsewhere, {}}));
  EXPECT_EQ(second.exitStatus, std::optional<int>(0));
}

// The toast over the root view: one card at the top right, at most 500
// wide and 3 lines; its cross shows the next message at once. With
// QUARN_SCREENSHOT_DIR set, saved as toast-<width>.png.
TEST_F(RootViewTest, TheToastCardSitsTopRightWithinItsBounds) {
  view.setLocale(std::string("en"), "en_US");
  // Time moves only through advance(), so no toast can expire while the layout is being measured.
  common::ManualScheduler clock;
  MessageManager local(&clock);
  auto w = load();
  ASSERT_TRUE(w);
  // Replaces the process-wide manager for this test; `local` dies with the test, so the name is
  // pointed back at the end.
  engine.rootContext()->setContextProperty(QStringLiteral("appMessages"), &local);
  w->resize(1000, 700);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
  // Skips a card that is still fading: the item two levels up must have reached full opacity.
  auto visibleCard = [&]() -> QQuickItem* {
    for (QQuickItem* card : w->contentItem()->window()->findChildren<QQuickItem*>("messageCard")) {
      if (card->isVisible() && card->parentItem() && card->parentItem()->parentItem()->opacity() == 1) return card;
    }
    return nullptr;
  };
  // Four repeats make over 300 characters, more than three lines hold at either width, so the text
  // has to be cut.
  const QString longText = QString("The profile could not be updated because the subscription server did not answer; ").repeated(4);
  // The second message waits behind the first and is shown only after the long one has been
  // withdrawn.
  local.message(longText);
  local.message("Profile updated");
  // At 1000 the limit of 500 bounds the card; at 420 the window is narrower than that limit. The
  // right edges are expected at 988 and 408.
  for (int width : {1000, 420}) {
    SCOPED_TRACE(width);
    w->resize(width, 700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == width; }, 5000));
    // Under a display the window's new width arrives before the layout follows it.
    EXPECT_TRUE(widgets::waitUntilSettled(w.get(), [&] {
      QQuickItem* shown = visibleCard();
      return shown != nullptr && std::abs(shown->mapRectToScene(shown->boundingRect()).right() - (width - 12)) <= 1;
    }));
    QQuickItem* card = visibleCard();
    ASSERT_NE(card, nullptr);
    const QRectF box = card->mapRectToScene(card->boundingRect());
    EXPECT_LE(box.width(), 500);
    EXPECT_NEAR(box.right(), width - 12, 1);
    EXPECT_NEAR(box.top(), 68, 1);
    auto* text = card->findChild<QQuickItem*>("messageText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("lineCount").toInt(), 3);
    // Three lines alone could be a text that just fits; this shows that more was cut off.
    EXPECT_TRUE(text->property("truncated").toBool());
    if (!dir.isEmpty()) {
      EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath(QString("toast-%1.png").arg(width))));
    }
  }
  // The cross withdraws the long message; the short one follows at once.
  QQuickItem* close = visibleCard()->findChild<QQuickItem*>("messageClose");
  ASSERT_NE(close, nullptr);
  // A real click at the cross's centre in scene coordinates, so an item lying over it would make
  // this fail.
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, close->mapToScene(close->boundingRect().center()).toPoint());
  // The clock has not moved, so it was the click and no timeout that brought the next message.
  ASSERT_TRUE(QTest::qWaitFor([&] { return local.current() == QString("Profile updated"); }, 2000));
  EXPECT_TRUE(widgets::waitUntilSettled(w.get(), [&] { return visibleCard() != nullptr; }));
  QQuickItem* next = visibleCard();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->findChild<QQuickItem*>("messageText")->property("text").toString(), "Profile updated");
  EXPECT_LT(next->width(), 300);  // a short message gets a narrow card
  if (!dir.isEmpty()) {
    EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath("toast-next-420.png")));
  }
  // A sideways swipe withdraws it too.
  local.message("third");
  // Starts 20 pixels inside the card's left edge at half its height, and moves left from there.
  QPoint at = next->mapToScene(QPointF(20, next->height() / 2)).toPoint();
  QTest::mousePress(w.get(), Qt::LeftButton, {}, at);
  // Twelve moves of 15 pixels make 180 in all, sent one by one so that they arrive as a drag.
  for (int i = 0; i < 12; ++i) {
    at.rx() -= 15;
    QTest::mouseMove(w.get(), at, 10);
  }
  QTest::mouseRelease(w.get(), Qt::LeftButton, {}, at, 10);
  ASSERT_TRUE(QTest::qWaitFor([&] { return local.current() == QString("third"); }, 2000));
  // Lets `third` run out, which empties the queue for the dark check below.
  clock.advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(local.current(), "");

  // In the dark theme with the largest text scale: the card takes the
  // scheme's high container colour and the text grows by the clamped 1.4.
  const int plainSize = widgets::widgetKit().font("bodyMedium").pixelSize();
  view.setThemeMode(static_cast<int>(ThemeMode::dark));
  widgets::widgetKit().setTextScale(effectiveTextScale({true, 2.0}, 1.0));
  w->resize(1000, 700);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == 1000; }, 5000));
  local.message("Profile updated");
  EXPECT_TRUE(widgets::waitUntilSettled(w.get(), [&] { return visibleCard() != nullptr; }));
  QQuickItem* dark = visibleCard();
  ASSERT_NE(dark, nullptr);
  // Compares without alpha, since rgb() sets it to opaque.
  EXPECT_EQ(dark->property("color").value<QColor>().rgb(),
            QColor::fromRgba(view.scheme()->scheme().surfaceContainerHigh).rgb());
  // The expected size is rounded to the nearest pixel: a plain size of 14 would give 19.6 and so
  // 20.
  EXPECT_EQ(dark->findChild<QQuickItem*>("messageText")->property("font").value<QFont>().pixelSize(),
            static_cast<int>(plainSize * 1.4 + 0.5));
  if (!dir.isEmpty()) {
    EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath("toast-dark-1000.png")));
  }
  // The kit is shared by the whole process and load() does not reset its text scale.
  widgets::widgetKit().setTextScale(1.0);
  view.setThemeMode(static_cast<int>(ThemeMode::light));
  clock.advance(std::chrono::milliseconds(3000));
  engine.rootContext()->setContextProperty(QStringLiteral("appMessages"), &messageManager());
}

// The title strip: only in the narrow layout above version 10, a 28-pixel
// band that pushes the pages down; a double tap maximises and restores.
TEST_F(RootViewTest, TheTitleStripShowsInTheNarrowLayoutAboveVersion10) {
  // Each row is {version, mobile, shown}. Version 10 lies just below the limit and 11 just above
  // it, and the wide layout hides the strip even at 11.
  for (const auto& [version, mobile, shown] : std::vector<std::tuple<int, bool, bool>>{
           {10, true, false}, {11, false, false}, {11, true, true}, {15, true, true}}) {
    EXPECT_EQ(windowHeaderShown(version, mobile), shown) << version << mobile;
  }
  view.setLocale(std::string("en"), "en_US");
  auto w = load();
  ASSERT_TRUE(w);
  w->resize(500, 700);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QQuickItem* page = currentPage(w.get());
  ASSERT_NE(page, nullptr);
  // The header has no qualifying version yet, so the page starts at the window's top edge.
  EXPECT_EQ(page->mapToScene({0, 0}).y(), 0);
  WindowHeader& header = windowHeader();
  // Version and layout are both needed; the page moves down once the second one is set.
  header.setVersion(12);
  header.setMobile(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->mapToScene({0, 0}).y() == WindowHeader::kHeaderHeight; }, 2000));
  const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath("header-500.png")));
  }
  // Calls what the double tap triggers, once to maximise and once to restore.
  header.toggleMaximize(w.get());
  ASSERT_TRUE(QTest::qWaitFor([&] { return (w->windowStates() & Qt::WindowMaximized) != 0; }, 2000));
  header.toggleMaximize(w.get());
  ASSERT_TRUE(QTest::qWaitFor([&] { return (w->windowStates() & Qt::WindowMaximized) == 0; }, 2000));
  // Leaving the narrow layout is enough to hide the strip, although the version is still 12.
  header.setMobile(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->mapToScene({0, 0}).y() == 0; }, 2000));
  // The header is one object per process, so its version is put back for later tests.
  header.setVersion(0);
}

// The root view in the light, dark and pure-black themes at 1000 and 500
// wide: the window is painted in the scheme's surface colour. With
// QUARN_SCREENSHOT_DIR set, each is saved there as root-<theme>-<width>.png
// (scripts/screenshots.sh runs this under Xvfb).
TEST_F(RootViewTest, RootViewInEachThemeAndWidth) {
  view.setLocale(std::string("en"), "en_US");
  auto w = load();
  ASSERT_TRUE(w);
  w->resize(1000, 760);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
  struct Theme {
    const char* name;
    ThemeMode mode;
    bool pureBlack;
  };
  // Pure black is paired with the dark mode, as it has no effect on the light scheme.
  for (const Theme& t : {Theme{"light", ThemeMode::light, false}, Theme{"dark", ThemeMode::dark, false},
                         Theme{"pureblack", ThemeMode::dark, true}}) {
    view.setThemeMode(static_cast<int>(t.mode));
    view.setPureBlack(t.pureBlack);
    for (int width : {1000, 500}) {
      SCOPED_TRACE(std::string(t.name) + " " + std::to_string(width));
      w->resize(width, 760);
      ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == width; }, 5000));
      EXPECT_TRUE(widgets::waitUntilSettled(w.get()));  // the theme animation
      // Grabbed only after the theme animation, since a frame in between would hold a blend of two
      // surfaces.
      const QImage image = w->grabWindow();
      ASSERT_FALSE(image.isNull());
      // Bottom-right corner: the sign-in page's form side (wide) or its dark
      // background (narrow), the scheme's surface; the narrow light page is a gradient.
      if (width > 700 || t.mode == ThemeMode::dark) {
        // Measured from the image and not the window, whose size can differ on a scaled display.
        // Of the six combinations five are checked; only the light page at 500 is left out.
        const QColor corner = image.pixelColor(image.width() - 3, image.height() - 3);
        EXPECT_EQ(corner.rgb(), QColor::fromRgba(view.scheme()->scheme().surface).rgb());
        if (t.pureBlack) {
          // The comparison above would also pass if the view had ignored the switch, so the colour
          // itself is checked too.
          EXPECT_EQ(corner.rgb(), QColor(Qt::black).rgb());
        }
      }
      if (!dir.isEmpty()) {
        EXPECT_TRUE(image.save(QDir(dir).filePath(QString("root-%1-%2.png").arg(t.name).arg(width))));
      }
    }
  }
  // A message dialog over the page, with a toast below, at 1000 wide in the light theme.
  view.setThemeMode(static_cast<int>(ThemeMode::light));
  w->resize(1000, 760);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == 1000; }, 5000));
  QFuture<std::optional<bool>> answer =
      dialogService().showMessage({"Tip", "The core stopped. Restart it?", true, "Cancel", "Confirm"});
  // Goes through the process-wide manager, the one that `appMessages` names here.
  messageManager().message("Profile updated");
  auto openDialog = [&] {
    for (QObject* o : w->findChildren<QObject*>())
      if (o->property("requestId").isValid() && o->property("opened").toBool()) return o;
    // The cast gives both return statements the type QObject*, which the lambda's deduced return
    // type needs.
    return static_cast<QObject*>(nullptr);
  };
  EXPECT_TRUE(widgets::waitUntilSettled(w.get(), [&] { return openDialog() != nullptr; }));
  const QImage dialog = w->grabWindow();
  if (!dir.isEmpty()) {
    EXPECT_TRUE(dialog.save(QDir(dir).filePath("root-dialog-1000.png")));
  }
  // Closes the dialog so that its future finishes and no request is left for the next test.
  for (QObject* o : w->findChildren<QObject*>()) {
    if (o->property("requestId").isValid() && o->property("opened").toBool()) QMetaObject::invokeMethod(o, "close");
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.isFinished(); }, 5000));
  view.setThemeMode(static_cast<int>(ThemeMode::dark));
  view.setPureBlack(true);
  w->resize(500, 760);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == 500; }, 5000));

  // Halfway through a push on the mobile width: the new page slides in over the old one.
  view.navigator()->pushNamed("/register");
  // Waits for movement to begin, not to end, so that the picture shows both pages.
  EXPECT_TRUE(widgets::waitUntil([&] { return widgets::inMotion(w.get()); }));
  const QImage sliding = w->grabWindow();
  if (!dir.isEmpty()) {
    EXPECT_TRUE(sliding.save(QDir(dir).filePath("root-push-500.png")));
  }
}

// The home route with the app's frame: back requests through the root view
// close the screen a page opened first, then hand over to back-or-exit; the
// frame is never popped. Saved as root-home-<width>.png.
TEST_F(RootViewTest, BackOnTheHomeFrameClosesThePagesScreenFirst) {
  view.setLocale(std::string("en"), "en_US");
  int backOrExit = 0;
  home::FrameHooks hooks;
  // Counts the calls in place of leaving the app, and returns a finished future so that nothing
  // waits on it.
  hooks.backOrExit = [&backOrExit] {
    ++backOrExit;
    return QtFuture::makeReadyFuture();
  };
  home::HomeFrame frame(hooks);
  auto navigation = [](double width) { return home::testing::navigationFor(width, enums::PageLabel::dashboard); };
  frame.setNavigation(navigation(1000), true, true);
  auto w = loadHome(frame);
  ASSERT_TRUE(w);
  const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath("root-home-1000.png")));
  }

  // The dashboard has a navigator of its own, separate from the root one that holds the routes.
  common::PageNavigator* nav = frame.navigatorFor("dashboard");
  nav->push(QUrl("qrc:/qt/qml/Quarn/Home/EmptyPage.qml"), {{"title", "Notice center"}});
  // False although a screen closes: the result concerns the root navigator, where no route was
  // popped. The depth shows that the page's screen went.
  EXPECT_FALSE(view.back());
  EXPECT_EQ(nav->depth(), 0);
  EXPECT_EQ(backOrExit, 0);
  // With the page's own stack empty, the same request now reaches the hook.
  EXPECT_FALSE(view.back());
  EXPECT_EQ(backOrExit, 1);
  // The frame's route is still the only one after both requests.
  EXPECT_EQ(view.navigator()->stack(), QStringList{"/home"});

  // The frame is told of the narrow layout by hand, as nothing in this test derives its navigation
  // from the window's size.
  frame.setNavigation(navigation(500), true, true);
  w->resize(500, 760);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == 500; }, 5000));
  EXPECT_TRUE(widgets::waitUntilSettled(w.get()));
  if (!dir.isEmpty()) {
    EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath("root-home-500.png")));
  }
  // The shared engine would otherwise keep a name for a frame that is about to be destroyed.
  engine.rootContext()->setContextProperty(QStringLiteral("homeFrame"), QVariant());
  view.navigator()->replaceAll("/");
}

// Signed out, the sign-in page fades in over the home frame; a field clicked
// before the fade ends takes the focus at once and keeps it when the fade
// ends: what is typed before and after the end lands in the field.
TEST_F(RootViewTest, AFieldClickedWhileThePageFadesInKeepsTheTyping) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (run by app_views_x11)";
  view.setLocale(std::string("en"), "en_US");
  home::HomeFrame frame(home::FrameHooks{});
  frame.setNavigation(home::testing::navigationFor(1000, enums::PageLabel::dashboard), true, true);
  auto w = loadHome(frame);
  ASSERT_TRUE(w);
  // Keyboard focus is only active in an active window, and the focus checks below rely on it.
  w->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  QQuickItem* stack = nullptr;
  for (QObject* o : w->findChildren<QObject*>())
    if (!stack && o->inherits("QQuickStackView")) stack = qobject_cast<QQuickItem*>(o);
  ASSERT_TRUE(stack);
  // Looks among the direct children only, so a transition of the same name deeper inside a page is
  // not taken.
  QObject* motion = stack->findChild<QObject*>(QStringLiteral("pageTransition"), Qt::FindDirectChildrenOnly);
  ASSERT_TRUE(motion);
  // A long fade, so that the click and the first keys fall inside it on a loaded machine too.
  const QVariant duration = motion->property("duration");
  // Five seconds instead of the usual duration; the old value is kept and put back at the end.
  motion->setProperty("duration", 5000);

  view.navigator()->replaceAll("/");
  QQuickItem* page = nullptr;
  QQuickItem* input = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        page = currentPage(w.get());
        QObject* field = page && page->property("route").toString() == QString("/")
                             ? page->findChild<QObject*>(QStringLiteral("emailField"))
                             : nullptr;
        input = field ? field->property("input").value<QQuickItem*>() : nullptr;
        // The click needs a field that is visible and already laid out, while the stack is still
        // busy with the transition. A field of zero width would have no useful centre.
        return input && input->isVisible() && input->width() > 0 && stack->property("busy").toBool();
      },
      5000))
      << "the sign-in page coming in";
  // Confirms that the fade is still running before the click.
  ASSERT_LT(page->opacity(), 1.0);
  auto type = [&](const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(w.get(), *c);
  };
  const QPointF centre = input->mapToScene(QPointF(input->width() / 2, input->height() / 2));
  QTest::mouseClick(w.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  type("user@");
  // Checked again after typing: had the fade ended by now, the rest would not show what the test
  // is about.
  EXPECT_TRUE(stack->property("busy").toBool() && page->opacity() < 1.0) << "clicked and typed during the fade";
  EXPECT_TRUE(input->hasActiveFocus());
  // The limit is four times the fade, to allow for a slow machine.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !stack->property("busy").toBool(); }, 20000)) << "the fade's end";
  type("example.test");
  EXPECT_TRUE(input->hasActiveFocus()) << "still in the field after the fade";
  // The whole address, so no key was lost or sent elsewhere on either side of the fade's end.
  EXPECT_EQ(input->property("text").toString(), "user@example.test");
  // Enter in the e-mail field goes on to the password field, Tab back and forth.
  QObject* passwordField = page->findChild<QObject*>(QStringLiteral("passwordField"));
  ASSERT_TRUE(passwordField);
  auto* password = passwordField->property("input").value<QQuickItem*>();
  QTest::keyClick(w.get(), Qt::Key_Return);
  EXPECT_TRUE(password->hasActiveFocus()) << "Enter moves on to the password";
  // Backtab is the key Qt reports for Shift+Tab, so it is sent together with the modifier.
  QTest::keyClick(w.get(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(input->hasActiveFocus()) << "Shift+Tab goes back to the e-mail";
  QTest::keyClick(w.get(), Qt::Key_Tab);
  EXPECT_TRUE(password->hasActiveFocus()) << "Tab goes on to the password";
  type("secret1");
  EXPECT_EQ(password->property("text").toString(), "secret1");
  if (const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR"); !dir.isEmpty()) {
    EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath("root-login-typed-in-fade.png")));
  }

  motion->setProperty("duration", duration);
  engine.rootContext()->setContextProperty(QStringLiteral("homeFrame"), QVariant());
}

// Escape closes the topmost sheet or page without a result and leaves the
// window to itself; only with none open does the frame go back (to
// back-or-exit here), for each kind of presentation, wide and narrow.
TEST_F(RootViewTest, EscapeClosesTheTopmostPresentationBeforeTheFrameGoesBack) {
  view.setLocale(std::string("en"), "en_US");
  int backOrExit = 0;
  home::FrameHooks hooks;
  hooks.backOrExit = [&backOrExit] {
    ++backOrExit;
    return QtFuture::makeReadyFuture();
  };
  home::HomeFrame frame(hooks);
  frame.setNavigation(home::testing::navigationFor(1000, enums::PageLabel::dashboard), true, true);
  auto w = loadHome(frame);
  ASSERT_TRUE(w);
  w->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  QQmlComponent opener(&engine);
  // `closed` counts the callbacks and `result` starts as "none", so a callback that brings
  // undefined can be told from one that never came.
  opener.setData(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      id: opener
      property int closed: 0
      property var result: "none"
      function open(kind) {
        const done = value => { closed += 1; result = value }
        if (kind === "sheet") return Popups.showSheet(opener, body, {}, done)
        if (kind === "extend") return Popups.showExtend(opener, body, {}, done)
        return Popups.showModalSideSheet(opener, body, {}, done)
      }
      Component { id: body; Rectangle { property int sheetType; color: "white" } }
    })", QUrl("qrc:/opener.qml"));
  std::unique_ptr<QObject> made(opener.create());
  ASSERT_TRUE(made) << opener.errorString().toStdString();
  auto* item = qobject_cast<QQuickItem*>(made.get());
  // The item needs a place in the window's visual tree, because the popups are opened relative to
  // it.
  item->setParentItem(w->contentItem());
  struct Case {
    int width;
    const char* kind;
  };
  int closed = 0;
  // Five cases; the side sheet is shown only at 1000. The widths are grouped, so the window is
  // resized just once.
  for (const Case& c : {Case{1000, "sheet"}, Case{1000, "extend"}, Case{1000, "side"}, Case{500, "sheet"},
                        Case{500, "extend"}}) {
    SCOPED_TRACE(std::string(c.kind) + " at " + std::to_string(c.width));
    if (w->width() != c.width) {
      frame.setNavigation(home::testing::navigationFor(c.width, enums::PageLabel::dashboard), true, true);
      w->resize(c.width, 700);
      ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == c.width; }, 5000));
    }
    QVariant shown;
    QMetaObject::invokeMethod(item, "open", Q_RETURN_ARG(QVariant, shown), Q_ARG(QVariant, QString(c.kind)));
    // A null result would mean that nothing was presented, and Escape would then go to the frame.
    ASSERT_TRUE(shown.value<QObject*>()) << "presented";
    // Escape is sent only after the opening animation has ended.
    EXPECT_TRUE(widgets::waitUntilSettled(w.get()));  // presented whole
    QTest::keyClick(w.get(), Qt::Key_Escape);
    // Exactly one more callback than before, so a sheet that reported its closing twice would
    // fail.
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->property("closed").toInt() == closed + 1; }, 3000)) << "closed by Escape";
    ++closed;
    // The starting "none" has been replaced by undefined, which arrives as an invalid QVariant.
    EXPECT_FALSE(item->property("result").isValid()) << "no result";
    // The key stopped at the sheet and did not reach the frame as well.
    EXPECT_EQ(backOrExit, 0);
    EXPECT_TRUE(w->isVisible());
  }
  QTest::keyClick(w.get(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return backOrExit == 1; }, 3000)) << "the frame's back with nothing open";
  // Removes the opener while its window and the engine are still alive.
  made.reset();
  engine.rootContext()->setContextProperty(QStringLiteral("homeFrame"), QVariant());
  view.navigator()->replaceAll("/");
}

// The theme manager over the real settings: a new text-scale setting
// restyles the home frame already on screen and renews the global state's
// theme object. Saved as root-home-scale-<before|after>.png.
TEST_F(RootViewTest, ATextScaleSettingRestylesTheScreenLive) {
  view.setLocale(std::string("en"), "en_US");
  state::GlobalState global{state::Services{}};
  // Gives the global state its starting values before the providers are built over it.
  global.appState = models::AppState::initial(models::Brightness::light, 14);
  providers::AppProviders p(global);
  followTheme(view, p, global);
  // followTheme applies the state once before it returns, so the theme object exists without any
  // change of setting.
  ASSERT_TRUE(global.theme);
  home::HomeFrame frame(home::FrameHooks{});
  frame.setNavigation(home::testing::navigationFor(1000, enums::PageLabel::dashboard), true, true);
  auto w = loadHome(frame);
  ASSERT_TRUE(w);
  // The dashboard's title in the app bar, found through the visual tree.
  std::function<QQuickItem*(QQuickItem*)> find = [&find](QQuickItem* at) -> QQuickItem* {
    if (at->objectName() == "scaffoldTitle" && at->isVisible() && at->property("text").toString() == "Home") return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* hit = find(child)) return hit;
    return nullptr;
  };
  // Searches again on every call, so no pointer to a replaced item is kept.
  auto title = [&] { return find(w->contentItem()); };
  ASSERT_TRUE(title());
  const int before = title()->property("font").value<QFont>().pixelSize();
  EXPECT_EQ(before, widgets::widgetKit().textTheme()->titleLarge().pixelSize());
  const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath("root-home-scale-before.png")));
  }

  // The change goes through the settings only; followTheme's connection has to carry it to the kit
  // and to `global`.
  p.config.themeSetting.updateState([](models::ThemeProps t) {
    t.textScale = {true, 1.3};
    return t;
  });
  EXPECT_TRUE(widgets::waitUntil([&] { return title() && title()->property("font").value<QFont>().pixelSize() != before; }));
  // A title size of 22 gives 28.6 at this scale, which is rounded to 29.
  EXPECT_EQ(title()->property("font").value<QFont>().pixelSize(), 29);  // 22 x 1.3 = 28.6
  EXPECT_DOUBLE_EQ(widgets::widgetKit().textScale(), 1.3);
  EXPECT_DOUBLE_EQ(global.theme->textScaleFactor(), 1.3);
  if (!dir.isEmpty()) {
    EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath("root-home-scale-after.png")));
  }

  // Beyond the range the factor stops at 1.4; switched off, the platform's comes back.
  p.config.themeSetting.updateState([](models::ThemeProps t) {
    t.textScale = {true, 3.0};
    return t;
  });
  // Needs no wait, because the theme object is renewed before updateState returns; only the QML
  // side takes time.
  EXPECT_DOUBLE_EQ(global.theme->textScaleFactor(), 1.4);
  p.config.themeSetting.updateState([](models::ThemeProps t) {
    // The stored scale stays at 3.0 and is ignored while disabled.
    t.textScale.enable = false;
    return t;
  });
  // The platform's scale is read once per process, so the size must return to exactly the one
  // measured at the start.
  EXPECT_TRUE(widgets::waitUntil([&] { return title() && title()->property("font").value<QFont>().pixelSize() == before; }));
  EXPECT_EQ(title()->property("font").value<QFont>().pixelSize(), before);

  engine.rootContext()->setContextProperty(QStringLiteral("homeFrame"), QVariant());
  view.navigator()->replaceAll("/");
  // Resets the kit for the tests that follow, whatever the platform's own scale is.
  widgets::widgetKit().setTextScale(1.0);
}

}  // namespace
}  // namespace app::views
