// The screens behind the tools page's More and Other rows, drawn: the
// geodata resources with one row syncing and the address dialog, the logs
// view with lines of every level, a keyword, the search, its empty state and
// the detail dialog, the developer page with the Clear Data confirmation and
// the about page; in English and Russian. With QUARN_SCREENSHOT_DIR set each
// picture is saved there as screens-<name>.png.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPromise>
#include <QQmlContext>
#include <QTest>

#include <stdexcept>

#include "app/common/package_info.h"
#include "app/views/about/about_controller.h"
#include "app/views/application.h"
#include "app/views/application_setting/settings_file_fixture.h"
#include "app/views/application_view.h"
#include "app/views/developer/developer_controller.h"
#include "app/widgets/snack_bar.h"
#include "app/views/logs/logs_controller.h"
#include "app/views/resources/resources_controller.h"
#include "app/views/tools/tools_controller.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::views::tools {
namespace {

// The scene each test draws in. `open()` shows the tools page as a popup, while `openLogs()` puts
// the logs view straight into the root. `find()` first climbs to the topmost parent, because
// popups live in the window's overlay and not under the root, then walks the children from last to
// first. Of several items with the same name it therefore returns the one added last: the topmost
// page, or the last row of a list.
constexpr const char* kScreensRoot = R"(
  import QtQuick
  import Quarn.Kit
  import Quarn.Widgets
  import Quarn.Views.Tools
  import Quarn.Views.Logs
  Rectangle {
    id: root
    anchors.fill: parent
    color: Kit.colors.surface
    Component { id: tools; ToolsView {} }
    Component { id: logs; LogsView { anchors.fill: parent } }
    // Made once the root is in its window, so that it finds the window's overlay.
    Component { id: snackBar; SnackBar {} }
    property var snackBarItem: null
    function open() {
      if (!snackBarItem) snackBarItem = snackBar.createObject(root)
      Popups.showExtend(root, tools, { maxWidth: 600, blur: true })
    }
    function openLogs() { logs.createObject(root) }
    function find(name) {
      function walk(item) {
        if (item.objectName === name && item.visible !== false) return item
        const kids = item.children || []
        for (let i = kids.length - 1; i >= 0; --i) { const f = walk(kids[i]); if (f) return f }
        return null
      }
      let r = root
      while (r.parent) r = r.parent
      return walk(r)
    }
  })";

// Draws real pages over real providers, with the hooks that would reach outside replaced or left
// empty. The usual course is `openTools()` or `start()`, then `activate()` on named items,
// `shoot()` for the picture and `close()`, after which the same test can open a new window.
// Providers and controllers outlive `close()`, so logs and settings carry over from one window to
// the next within a test.
class ScreensViewTest : public widgets::SchemedQmlFixture {
 protected:
  static void SetUpTestSuite() {
    SchemedQmlFixture::SetUpTestSuite();
    // The pages import their modules from the resources, so the shared engine needs this path
    // before the first page is created.
    sharedEngine().addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    auto& p = files.providers();
    bindToProviders(view, p, files.globalState());
    home = files.dirPath("home");
    QDir().mkpath(home);
    // The sizes are 1.5 KiB, 2.5 MiB (5 * 1048576 / 2 = 2621440 bytes) and 800 KiB, and the ages
    // 30 seconds, three days and two hours. Ages are counted back from now, so the pictures do not
    // depend on the day of the run.
    writeFile("GEOIP.dat", 1536, 30);
    writeFile("GEOSITE.dat", 5 * 1048576 / 2, 3 * 86400);
    writeFile("GEOIP.zentradb", 800 * 1024, 2 * 3600);
    toolsC = std::make_unique<ToolsController>(p.config.appSetting, p.state.moreToolsSelectorState);

    resources::ResourcesHooks rh;
    rh.homeDir = [this] { return home.toStdString(); };
    rh.updateGeoData = [this](const models::UpdateGeoDataParams&) {
      // The promise is kept in `pending` because destroying an unfinished QPromise cancels its
      // future, which would end the busy state that the picture is meant to show.
      pending.push_back(std::make_shared<QPromise<std::string>>());
      pending.back()->start();
      return pending.back()->future();  // never answered: the row stays busy
    };
    // Runs the job directly and reports success once its future finishes, which turns a
    // `QFuture<void>` into one of bool.
    rh.safeRun = [](std::function<QFuture<void>()> job) { return job().then([] { return true; }); };
    rh.showMessage = [](const QString&, const QString&) {};
    resourcesF = std::make_unique<resources::ResourcesPages>(p.config.patchKorvoConfig, rh);
    logsF = std::make_unique<logs::LogsPages>(p.app.logs, files.scheduler(), logs::LogsHooks{});
    developerF = std::make_unique<developer::DeveloperPages>(p.config.appSetting, p.config.patchKorvoConfig, p.app.logs,
                                                             developer::DeveloperHooks{});
    aboutF = std::make_unique<about::AboutPages>(p.config.appSetting, files.scheduler(), common::appVersion(), about::AboutHooks{});
    // The pages look these names up while they are created, so they have to be set before
    // `start()`. The context does not own the objects; the fixture does.
    QQmlContext* ctx = engine.rootContext();
    ctx->setContextProperty("appView", &view);
    ctx->setContextProperty("appTools", toolsC.get());
    ctx->setContextProperty("appResources", resourcesF.get());
    ctx->setContextProperty("appLogs", logsF.get());
    ctx->setContextProperty("appDeveloper", developerF.get());
    ctx->setContextProperty("appAbout", aboutF.get());
    // Any QML warning, such as a binding to an undefined property, fails the test that caused it.
    // With `view` as context object the connection ends together with the fixture.
    QObject::connect(&engine, &QQmlEngine::warnings, &view, [](const QList<QQmlError>& ws) {
      for (const QQmlError& w : ws) ADD_FAILURE() << w.toString().toStdString();
    });
  }
  void TearDown() override {
    // The window and the items go first, while the controllers they are bound to still exist.
    close();
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  }
  void close() {
    window.reset();
    root.reset();
  }

  void writeFile(const char* name, qint64 size, qint64 secondsAgo) {
    QFile f(home + "/" + name);
    // A failed ASSERT returns from this helper only; the caller goes on with its next line.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
    // `setFileTime()` works only on an open file, so it is called before `f` closes at the end of
    // the scope.
    f.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime);
  }
  // Returns a bool because ASSERT macros need a void function; callers wrap it in ASSERT_TRUE to
  // stop there.
  bool start(int width, int height) {
    root = create(kScreensRoot);
    if (!root) return false;
    show(qobject_cast<QQuickItem*>(root.get()), width, height);
    // The size goes to two places: the provider's value decides which More rows exist, as with the
    // logs row at width 500, and the view gets its own copy.
    files.providers().app.viewSize.setValue(models::Size{double(width), double(height)});
    view.setViewSize(width, height);
    return true;
  }
  bool openTools(int width, int height) {
    if (!start(width, height)) return false;
    QMetaObject::invokeMethod(root.get(), "open");
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
    settle();
    return true;
  }
  // Returns null when nothing visible has the name, which the tests also use to check that
  // something is absent, such as the Reset button.
  QObject* find(const char* name) {
    QVariant found;
    QMetaObject::invokeMethod(root.get(), "find", Q_RETURN_ARG(QVariant, found), Q_ARG(QVariant, QString(name)));
    return found.value<QObject*>();
  }
  void activate(const char* name) {
    QObject* item = find(name);
    ASSERT_NE(item, nullptr) << name;
    // `invokeMethod()` returns false when the item has no `activate`; then its `clicked` signal is
    // emitted instead. Rows and plain buttons can so be driven by the same helper, without a
    // pointer.
    if (!QMetaObject::invokeMethod(item, "activate")) QMetaObject::invokeMethod(item, "clicked");
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
    settle();
  }
  void shoot(const QString& name) {
    settle();
    const QImage image = window->grabWindow();
    EXPECT_FALSE(image.isNull());
    // Without the variable the picture is still grabbed and checked, but nothing is written.
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(dir).filePath(QString("screens-%1.png").arg(name))));
    }
  }
  void addLines() {
    using enums::LogLevel;
    // The order matters: the view lists the newest line first, so row 0 is "save preferences", row
    // 1 the silent line and row 2 the long error.
    auto& logs = files.providers().app.logs;
    logs.addLog({LogLevel::debug, "[DNS] resolve a***4.*** from udp", "2026-12-17 21:04:11"});
    logs.addLog({LogLevel::info, "[TCP] 127.0.0.1:53422 --> panel.example.test:443 match RuleSet(proxy) using Proxy",
                 "2026-12-17 21:04:12"});
    logs.addLog({LogLevel::warning, "[DNS] Dns slow answer for api.example.test after 2s", "2026-12-17 21:04:13"});
    logs.addLog({LogLevel::error,
                 "[TCP] dial DIRECT (match Match/) 127.0.0.1:53430 --> 2***.***.***.*7:8080 error: connect: network "
                 "is unreachable; the second and third line of a long payload that does not fit in its row and is "
                 "shown whole only in the detail dialog",
                 "2026-12-17 21:04:14"});
    logs.addLog({LogLevel::silent, "[APP] silent line", "2026-12-17 21:04:15"});
    logs.addLog({LogLevel::info, "[APP] save preferences", "2026-12-17 21:04:16"});
  }

  // The settings fixture is a member because the test already derives from the QML fixture.
  // `TestBody()` is pure virtual in gtest and needs a body before the type can be created, and the
  // accessors open up members that are protected in the base. gtest runs SetUp and TearDown on the
  // outer test alone, so this one works by its construction.
  struct Files : testing::SettingsFileFixture {
    void TestBody() override {}
    providers::AppProviders& providers() { return SettingsFileFixture::providers; }
    state::GlobalState& globalState() { return global; }
    QString dirPath(const QString& name) const { return dir.filePath(name); }
    common::ManualScheduler& scheduler() { return clock; }
  } files;
  QString home;
  ApplicationView view;
  // The controllers are declared after `files`, hence destroyed before the providers they refer
  // to.
  std::unique_ptr<ToolsController> toolsC;
  std::unique_ptr<resources::ResourcesPages> resourcesF;
  std::unique_ptr<logs::LogsPages> logsF;
  std::unique_ptr<developer::DeveloperPages> developerF;
  std::unique_ptr<about::AboutPages> aboutF;
  std::vector<std::shared_ptr<QPromise<std::string>>> pending;
  std::unique_ptr<QObject> root;
};

TEST_F(ScreensViewTest, ResourcesDeveloperAndAbout) {
  // The developer row shows only with this setting; without it `activate("developer")` finds no
  // item and fails.
  files.providers().config.appSetting.updateState([](models::AppSettingProps s) {
    s.developerMode = true;
    return s;
  });
  for (const char* locale : {"en", "ru"}) {
    l10n::AppLocalizations::load({locale, std::nullopt, std::nullopt});
    const QString name(locale);
    ASSERT_TRUE(openTools(1000, 760));
    activate("more_resources");
    ASSERT_NE(find("geo_ASN"), nullptr) << locale;
    activate("geoSync");  // the last row's chip found first: ASN syncs
    EXPECT_NE(find("geoBusy"), nullptr);
    shoot("resources-" + name);
    activate("geoEdit");
    ASSERT_NE(find("geoUrlField"), nullptr);
    EXPECT_EQ(find("geoUrlReset"), nullptr);  // the default address: no Reset
    shoot("resources-edit-" + name);
    close();

    // Each screen gets a new window, so a dialog left open for the last picture cannot cover the
    // next page or be found by name in its place.
    ASSERT_TRUE(openTools(1000, 760));
    activate("developer");
    ASSERT_NE(find("developer_logLevel"), nullptr) << locale;
    // The level's name is the same in both languages, so one expectation serves both rounds.
    EXPECT_EQ(find("developer_logLevel")->property("subtitle").toString(), "error");
    shoot("developer-" + name);
    activate("developer_clearData");
    // The confirmation is only drawn here, not answered; its outcomes have their own test below.
    ASSERT_NE(find("clearDataConfirm"), nullptr);
    shoot("developer-clear-" + name);
    close();

    ASSERT_TRUE(openTools(1000, 760));
    activate("about");
    ASSERT_NE(find("aboutBanner"), nullptr) << locale;
    EXPECT_EQ(find("aboutVersionText")->property("text").toString(), QString::fromStdString("v" + common::appVersion()));
    shoot("about-" + name);
    close();
  }
}

TEST_F(ScreensViewTest, LogsWithEveryLevelAKeywordTheSearchAndTheDialog) {
  for (const char* locale : {"en", "ru"}) {
    l10n::AppLocalizations::load({locale, std::nullopt, std::nullopt});
    const QString name(locale);
    // The log store outlives the window: in the Russian round it still holds the six lines of the
    // English one, and the empty state would not show.
    files.providers().app.logs.clear();
    ASSERT_TRUE(start(1000, 760));
    QMetaObject::invokeMethod(root.get(), "openLogs");
    settle();
    ASSERT_NE(find("logsEmpty"), nullptr);
    shoot("logs-empty-" + name);
    close();

    // Added while no window is open, so the page has to show lines that were there before it.
    addLines();
    ASSERT_TRUE(start(1000, 760));
    QMetaObject::invokeMethod(root.get(), "openLogs");
    settle();
    ASSERT_NE(find("logRow0"), nullptr) << locale;
    shoot("logs-" + name);
    QObject* page = find("logsView");
    ASSERT_NE(page, nullptr);
    // The keyword and the search text are set together, so the picture shows the list under both
    // filters.
    QMetaObject::invokeMethod(page, "addKeyword", Q_ARG(QVariant, QString("info")));
    QObject* scaffold = page->property("scaffoldState").value<QObject*>();
    QMetaObject::invokeMethod(scaffold, "enterSearch");
    QMetaObject::invokeMethod(scaffold, "setSearchText", Q_ARG(QString, QString("tcp")));
    settle();
    EXPECT_EQ(page->property("st").value<QObject*>()->property("keywords").toStringList(), QStringList{"info"});
    shoot("logs-search-" + name);
    // Both filters are removed before a row is looked up, so that row 2 is counted in the full
    // list.
    QMetaObject::invokeMethod(scaffold, "exitSearch");
    QMetaObject::invokeMethod(scaffold, "deleteKeyword", Q_ARG(QString, QString("info")));
    settle();
    QObject* row = find("logRow2");  // the long error line
    ASSERT_NE(row, nullptr);
    QMetaObject::invokeMethod(row, "opened");
    // The dialog takes time to appear, so the wait also requires its payload to be found before
    // the window counts as settled.
    EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return find("logDetailPayload") != nullptr; }));
    ASSERT_NE(find("logDetailPayload"), nullptr);
    // The end of the text is what a row cuts off, so this shows that the dialog holds the whole
    // payload.
    EXPECT_TRUE(find("logDetailPayload")->property("text").toString().endsWith("only in the detail dialog"));
    shoot("logs-detail-" + name);
    close();
  }
  // On the mobile view the tools page lists the logs while Logcat is on.
  files.providers().config.appSetting.updateState([](models::AppSettingProps s) {
    s.openLogs = true;
    return s;
  });
  // The logs row is listed at this narrow width only. The language is still Russian from the last
  // round of the loop, hence the picture's name.
  ASSERT_TRUE(openTools(500, 800));
  activate("more_logs");
  ASSERT_NE(find("logsList"), nullptr);
  shoot("logs-mobile-ru");
}

// Clear Data's outcomes on the floating snack bar as the app shows them: the
// success on the primary colour for 2 s, a refusal on the error colour; a
// Cancel shows none.
TEST_F(ScreensViewTest, ClearDataEndsInAFloatingSnackBarOfItsOutcome) {
  files.providers().config.appSetting.updateState([](models::AppSettingProps s) {
    s.developerMode = true;
    return s;
  });
  // One bar shared by the process, not by the window. Its state is checked here in C++, while
  // `find("snackBar")` checks that it is drawn as well.
  widgets::SnackBar& snack = widgets::snackBar();
  // `refuse` makes the clearing fail with "disk full", which has to come after the colon in the
  // message. An empty `text` means that no bar is expected, so `tone` and `ms` go unchecked in
  // that row.
  struct Case {
    const char* name;
    const char* button;
    bool refuse;
    QString text;
    QString tone;
    int ms;
  } cases[] = {
      {"cleared", "clearDataConfirm", false, "缓存清理成功", "primary", 2000},
      {"refused", "clearDataConfirm", true, "清理失败: disk full", "error", 4000},
      {"cancelled", "clearDataCancel", false, "", "", 0},
  };
  for (const Case& c : cases) {
    // The bar outlives each round's window; without this the cancelled case would find the
    // refusal's text.
    snack.clear();
    int clears = 0;
    developer::DeveloperHooks hooks;
    hooks.snackBar = developer::showClearResult;
    // `clears` is captured by reference to be read after the click, `refuse` by value. Both
    // branches give a `QFuture<void>`, as the conditional needs one type.
    hooks.clear = [&clears, refuse = c.refuse] {
      ++clears;
      return refuse ? QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error("disk full")))
                    : QtFuture::makeReadyFuture();
    };
    auto& p = files.providers();
    developerF = std::make_unique<developer::DeveloperPages>(p.config.appSetting, p.config.patchKorvoConfig, p.app.logs,
                                                             std::move(hooks));
    // The assignment above destroyed the former object, so the name has to point to the new one
    // before a page is created. No window is open at this moment, so no page is using the old one.
    engine.rootContext()->setContextProperty("appDeveloper", developerF.get());
    ASSERT_TRUE(openTools(1000, 760)) << c.name;
    activate("developer");
    activate("developer_clearData");
    activate(c.button);
    // A refused clearing counts as one call too; only Cancel leaves the hook uncalled.
    EXPECT_EQ(clears, c.text.isEmpty() ? 0 : 1) << c.name;
    EXPECT_EQ(snack.text(), c.text) << c.name;
    if (!c.text.isEmpty()) {
      EXPECT_EQ(snack.toneName(), c.tone) << c.name;
      EXPECT_TRUE(snack.floating()) << c.name;
      EXPECT_EQ(snack.durationMs(), c.ms) << c.name;
      EXPECT_NE(find("snackBar"), nullptr) << c.name;
    } else {
      EXPECT_FALSE(snack.shown()) << c.name;
    }
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));  // the bar's entrance
    shoot(QString("clear-data-") + c.name);
    close();
  }
  snack.clear();
}

// The search of the logs with real pointer and keys from the X server: the
// clear button empties the field and leaves the typing in it.
TEST_F(ScreensViewTest, TheLogsSearchKeepsTheTypingAfterAClear) {
  // The input comes from xdotool, which needs an X server; on any other platform the test is
  // skipped instead of failing.
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (run by app_views_tools_x11)";
  addLines();
  ASSERT_TRUE(start(1000, 760));
  QMetaObject::invokeMethod(root.get(), "openLogs");
  settle();
  // xdotool types into whichever window has the focus, so the test waits until this one is active.
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // Clicks the middle of the item in screen coordinates. `--sync` waits for the pointer to arrive
  // before button 1 is pressed, and `settle()` then lets the window handle the event. The ASSERT
  // leaves only the lambda.
  auto click = [this](const char* name) {
    auto* item = qobject_cast<QQuickItem*>(find(name));
    ASSERT_NE(item, nullptr) << name;
    const QPointF at = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
    QProcess::execute("xdotool", {"mousemove", "--sync", QString::number(int(at.x())), QString::number(int(at.y())),
                                  "click", "1"});
    settle();
  };
  QObject* page = find("logsView");
  ASSERT_NE(page, nullptr);
  QObject* scaffold = page->property("scaffoldState").value<QObject*>();
  click("searchButton");
  // The field is not clicked between the words: "tcp" and "app" arrive only if the clear button
  // left the focus in it.
  for (const char* typed : {"dns", "tcp", "app"}) {
    QProcess::execute("xdotool", {"type", "--delay", "30", typed});
    // Real keys come through the X server some time after xdotool returns, so the text is awaited
    // for up to 5 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return scaffold->property("searchText").toString() == typed; }, 5000))
        << typed << " went nowhere; the search holds \"" << scaffold->property("searchText").toString().toStdString() << '"';
    click("searchClear");
    EXPECT_EQ(scaffold->property("searchText").toString(), "") << typed;
    // Clearing empties the text but must not close the search.
    EXPECT_TRUE(scaffold->property("searching").toBool()) << typed;
  }
}

}  // namespace
}  // namespace app::views::tools
