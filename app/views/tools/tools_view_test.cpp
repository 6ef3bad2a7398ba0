// The tools page and the screens it opens, drawn: in the desktop side sheet
// (600 wide over a blurred backdrop) and as a mobile page, in English and
// simplified Chinese; the application settings; the theme in light, dark
// and pure black, in delete mode and with the palette dialog; the hot keys
// with one binding and the recorder showing key caps. With
// QUARN_SCREENSHOT_DIR set, each picture is saved there as tools-<name>.png.
#include <QDir>
#include <QKeyEvent>
#include <QProcess>
#include <QQmlContext>
#include <QQuickStyle>
#include <QTest>

#include "app/hotkeys/hot_keys.h"
#include "app/views/application.h"
#include "app/views/application_setting/application_setting_controller.h"
#include "app/views/application_setting/settings_file_fixture.h"
#include "app/views/application_view.h"
#include "app/views/hotkey/hotkey_controller.h"
#include "app/views/theme/theme_controller.h"
#include "app/views/tools/tools_controller.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::views::tools {
namespace {

// `shortcuts` counts the Escape and Ctrl+W presses that reach the app's own Shortcut, so a test
// can prove that a screen kept a key for itself. Both searches first climb to the topmost parent,
// because popups are not drawn inside `root`. `find` walks the children from last to first, so of
// two visible items with one name it returns the one in the later branch, the screen opened on
// top; it gives null when no visible item has the name.
constexpr const char* kRoot = R"(
  import QtQuick
  import QtQuick.Controls
  import Quarn.Kit
  import Quarn.Widgets
  import Quarn.Views.Tools
  Rectangle {
    id: root
    anchors.fill: parent
    color: Kit.colors.surface
    property int shortcuts: 0
    property var sheet: null
    Grid {
      anchors.centerIn: parent
      columns: 4
      spacing: 12
      Repeater {
        model: 12
        Rectangle { width: 140; height: 90; radius: 14; color: index % 3 == 0 ? Kit.colors.primaryContainer : Kit.colors.secondaryContainer
                    Text { anchors.centerIn: parent; text: "Card " + index; color: Kit.colors.onSurface; font.pixelSize: 18 } }
      }
    }
    Shortcut { sequences: ["Escape", "Ctrl+W"]; onActivated: root.shortcuts++ }
    Component { id: tools; ToolsView {} }
    function open() { sheet = Popups.showExtend(root, tools, { maxWidth: 600, blur: true }) }
    // Every shown item of that name, in drawing order.
    function findAll(name) {
      const out = []
      function walk(item) {
        if (item.visible === false) return
        if (item.objectName === name) out.push(item)
        for (let i = 0; i < item.children.length; ++i) walk(item.children[i])
      }
      let r = root
      while (r.parent) r = r.parent
      walk(r)
      return out
    }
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

// Joins the controllers to one set of providers, held by `files`, and hands them to QML by name. A
// test may then change a setting through a controller, a tap or the provider itself and read the
// result from the drawn page.
class ToolsViewTest : public widgets::SchemedQmlFixture {
 protected:
  static void SetUpTestSuite() {
    SchemedQmlFixture::SetUpTestSuite();
    // The modules that `kRoot` imports are looked up under this resource path, so it has to be
    // known before a test creates the document.
    sharedEngine().addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
  // Runs in dependency order: providers first, then the controllers built on them, then the
  // context properties. All of it comes before `openTools`, since the QML resolves these names
  // while it is being built.
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    bindToProviders(view, files.providers(), files.globalState());
    auto& p = files.providers();
    toolsC = std::make_unique<ToolsController>(p.config.appSetting, p.state.moreToolsSelectorState);
    theme::ThemeHooks th;
    // Answers each confirmation with yes through a future that is already finished, so no test has
    // to work a confirmation dialog.
    th.confirm = [](const QString&) { return QtFuture::makeReadyFuture(std::optional<bool>(true)); };
    th.notify = [this](const QString& t) { toasts << t; };
    themeC = std::make_unique<theme::ThemeController>(p.config.themeSetting, std::move(th));
    hotkey::HotKeyHooks hk;
    // Stores a list holding just this action, in place of merging it into the present one. A test
    // that records a second binding therefore loses the first from the settings.
    hk.updateOrAdd = [&p](const models::HotKeyAction& a) { p.config.hotKeyActions.setValue({a}); };
    hk.showTip = [this](const QString& t) { toasts << t; };
    // Reads the member at each call, so a test can change the reason while the page is open.
    hk.unsupportedReason = [this] { return unsupported; };
    // The recorder reports its opening and closing here. The system-wide grabs are released in
    // between, because a grabbed chord goes to the grab and not to the window that records it.
    // Tests that make no `globalKeys` pass through without effect.
    hk.recording = [this](bool on) {
      if (globalKeys) on ? globalKeys->suspend() : globalKeys->resume();
    };
    hotKeysC = std::make_unique<hotkey::HotKeyController>(p.config.hotKeyActions, std::move(hk));
    appC = std::make_unique<application_setting::ApplicationSettingController>(p.config.appSetting);
    // The context stores plain pointers and owns none of these objects; the fixture does, and it
    // must keep them alive for as long as `root` exists.
    QQmlContext* ctx = engine.rootContext();
    ctx->setContextProperty("appView", &view);
    ctx->setContextProperty("appTools", toolsC.get());
    ctx->setContextProperty("appThemeSettings", themeC.get());
    ctx->setContextProperty("appHotKeys", hotKeysC.get());
    ctx->setContextProperty("appApplicationSettings", appC.get());
    // A broken binding is just a warning to the QML engine, and the page would still draw; here it
    // fails the test. With `&view` as the context object the connection ends with this fixture's
    // view, however long the engine lives.
    QObject::connect(&engine, &QQmlEngine::warnings, &view, [](const QList<QQmlError>& ws) {
      for (const QQmlError& w : ws) ADD_FAILURE() << w.toString().toStdString();
    });
  }
  // `globalKeys` goes first, while its backend `grabs` is still there, and the QML goes while the
  // controllers it binds to are alive. The localisation table is shared by the process, so English
  // is loaded again for the test that comes next.
  void TearDown() override {
    globalKeys.reset();
    window.reset();
    root.reset();
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  }

  // Builds the page anew and opens the sheet, returning null when the document does not load. The
  // size is given to the provider and to the view before `open` runs, so that the sheet is built
  // for the right layout: 1000 wide serves as desktop, 500 as mobile.
  QQuickItem* openTools(int width, int height) {
    root = create(kRoot);
    if (!root) return nullptr;
    auto* item = qobject_cast<QQuickItem*>(root.get());
    show(item, width, height);
    files.providers().app.viewSize.setValue(models::Size{double(width), double(height)});
    view.setViewSize(width, height);
    QMetaObject::invokeMethod(item, "open");
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));  // the sheet's entrance
    settle();
    return item;
  }
  // Null means that no visible item has the name, which the tests also use to assert that a row is
  // absent.
  QObject* find(const char* name) {
    QVariant found;
    // An untyped QML function takes and returns QVariant, so both macros have to name that type
    // for the call to be matched.
    QMetaObject::invokeMethod(root.get(), "find", Q_RETURN_ARG(QVariant, found), Q_ARG(QVariant, QString(name)));
    return found.value<QObject*>();
  }
  // Calls the row's own `activate` and waits for the screen it opens. The assertion leaves this
  // helper and not the test, so callers check for something on the new screen before they go on.
  void activate(const char* row) {
    QObject* item = find(row);
    ASSERT_NE(item, nullptr) << row;
    QMetaObject::invokeMethod(item, "activate");
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
    settle();
  }
  // The window is grabbed even when no directory is set, so a frame that cannot be drawn fails in
  // ordinary runs too. The directory has to exist already: saving does not create it, and a failed
  // save fails the test.
  void shoot(const char* name) {
    settle();
    const QImage image = window->grabWindow();
    EXPECT_FALSE(image.isNull());
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(dir).filePath(QString("tools-%1.png").arg(name))));
    }
  }
  // Builds the event by hand because the key helpers of QTest take no native scan code, and the
  // recorder names keys by that code. `sendEvent` delivers it before returning.
  void key(QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods, quint32 scanCode) {
    QKeyEvent e(type, qtKey, mods, scanCode, 0, 0);
    QCoreApplication::sendEvent(window.get(), &e);
  }

  // The base is a test fixture itself and needs a `TestBody` before it can be created; the empty
  // one lets it serve as a plain member. The framework runs no `SetUp` for a member, so what is
  // used here comes from its construction.
  struct Files : testing::SettingsFileFixture {
    void TestBody() override {}
    providers::AppProviders& providers() { return SettingsFileFixture::providers; }
    state::GlobalState& globalState() { return global; }
  } files;
  ApplicationView view;
  // The controllers are declared after `files` and so destroyed before it, which matters because
  // the hot-key hook keeps a reference to its providers.
  std::unique_ptr<ToolsController> toolsC;
  std::unique_ptr<theme::ThemeController> themeC;
  std::unique_ptr<hotkey::HotKeyController> hotKeysC;
  // Stands before `globalKeys`, which is built on it: members are destroyed in reverse, so the
  // manager ends before its backend.
  std::unique_ptr<hotkeys::HotKeyBackend> grabs;
  std::unique_ptr<hotkeys::HotKeyManager> globalKeys;  // system-wide grabs, when a test makes them
  std::unique_ptr<application_setting::ApplicationSettingController> appC;
  std::unique_ptr<QObject> root;
  QStringList toasts;
  QString unsupported;
};

TEST_F(ToolsViewTest, DesktopSheetAndMobilePageInEnglishAndChinese) {
  // `more` is both the stored `openLogs` and the expected answer for the logs row. The desktop
  // pass thus proves the row absent and the mobile pass proves it present.
  for (const auto& [width, name, more] : std::vector<std::tuple<int, const char*, bool>>{
           {1000, "desktop", false}, {500, "mobile", true}}) {
    // Clearing the locale too lets each pass start from the default language, whatever was chosen
    // before.
    files.providers().config.appSetting.updateState([more](models::AppSettingProps s) {
      s.openLogs = more;
      s.locale = std::nullopt;
      return s;
    });
    ASSERT_TRUE(openTools(width, 700)) << name;
    QObject* sheet = root->property("sheet").value<QObject*>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(find("moreHeader"), nullptr);
    EXPECT_NE(find("more_resources"), nullptr);
    EXPECT_EQ(find("more_logs") != nullptr, more) << name;
    EXPECT_EQ(find("developer"), nullptr);
    // The temporary byte array lives until the end of the whole statement, so the pointer stays
    // valid throughout the call.
    shoot(QString("%1-en").arg(name).toUtf8().constData());
    // The language changes under the open page. The checks that follow read rows that are already
    // drawn, so they fail if a text is filled in once and not bound.
    toolsC->chooseLocale("zh_CN");
    settle();
    EXPECT_EQ(find("language")->property("subtitle").toString(), "中文简体");
    // Compared with the table now loaded instead of a literal, so the title must come from the
    // language just chosen.
    EXPECT_EQ(find("theme")->property("title").toString(), l10n::appLocalizations().lookup("theme"));
    shoot(QString("%1-zh_CN").arg(name).toUtf8().constData());
    toolsC->chooseLocale(QString());
    settle();
  }
  // The developer row comes above "About" while the page is open.
  files.providers().config.appSetting.updateState([](models::AppSettingProps s) {
    s.developerMode = true;
    return s;
  });
  settle();
  QQuickItem* dev = qobject_cast<QQuickItem*>(find("developer"));
  QQuickItem* about = qobject_cast<QQuickItem*>(find("about"));
  ASSERT_TRUE(dev && about);
  EXPECT_LT(dev->y(), about->y());
  // The scroll position comes back at the next opening.
  toolsC->setScrollPosition(120);
  // Page and window are destroyed, so the position found below can come from the controller alone
  // and not from a list that survived.
  root.reset();
  window.reset();
  // 400 high in place of 700, so that more of the list lies out of view than in the passes above.
  ASSERT_TRUE(openTools(500, 400));
  EXPECT_DOUBLE_EQ(find("toolsList")->property("contentY").toDouble(), 120);
  // The About row opens the about page in the row's frame.
  activate("about");
  EXPECT_NE(find("aboutBanner"), nullptr);
  shoot("about");
}

TEST_F(ToolsViewTest, LanguageDialogSelectsTheStoredOptionAndTellsDismissalFromDefault) {
  ASSERT_TRUE(openTools(1000, 700));
  auto& settings = files.providers().config.appSetting;
  auto store = [&settings](std::optional<std::string> locale) {
    settings.updateState([&locale](models::AppSettingProps s) {
      s.locale = locale;
      return s;
    });
  };
  // The radios of the open dialog: which one is checked (-1 none), and the rows to tap.
  auto radios = [this] {
    // `findAll` leaves out hidden subtrees and keeps drawing order, so an index in this list is
    // the row's place in the dialog.
    QVariant all;
    QMetaObject::invokeMethod(root.get(), "findAll", Q_RETURN_ARG(QVariant, all), Q_ARG(QVariant, QString("radio")));
    return all.toList();
  };
  auto checked = [&radios] {
    const QVariantList r = radios();
    for (int i = 0; i < r.size(); ++i)
      if (r[i].value<QObject*>()->property("checked").toBool()) return i;
    return -1;
  };
  // Each entry gives the stored locale, the subtitle it must show and the radio it must check. An
  // unknown "xx" is shown as it stands and checks nothing, which keeps it apart from no stored
  // locale, where row 0 is checked; "ja" is row 2.
  for (const auto& [stored, subtitle, selected] : std::vector<std::tuple<std::optional<std::string>, QString, int>>{
           {"xx", "xx", -1}, {std::nullopt, "Default", 0}, {"ja", "日本語", 2}}) {
    store(stored);
    settle();
    EXPECT_EQ(find("language")->property("subtitle").toString(), subtitle);
    activate("language");
    // Eight exactly, which also shows that the dialog of the previous pass is gone: two dialogs
    // would give sixteen.
    ASSERT_EQ(radios().size(), 8);
    EXPECT_EQ(checked(), selected) << subtitle.toStdString();
    // An optional compared with a string is false when it holds none, so the pass without a locale
    // takes no picture here.
    if (stored == "xx") shoot("language-dialog-unknown");
    // A tap beside the dialog dismisses it: nothing is written.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));  // the dialog's exit
    settle();
    // The "xx" and "ja" passes carry the proof: if a dismissal counted as choosing "Default",
    // their stored value would have become none.
    EXPECT_EQ(settings.value().locale, stored);
  }
  // "Default" writes none.
  activate("language");
  // The last pass left "ja" stored, so finding none afterwards is a real change. Row 0 is the one
  // that was checked for no stored locale.
  QObject* defaultRow = radios()[0].value<QObject*>();
  QMetaObject::invokeMethod(defaultRow, "clicked");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();
  EXPECT_EQ(settings.value().locale, std::nullopt);
  EXPECT_EQ(find("language")->property("subtitle").toString(), "Default");
}

TEST_F(ToolsViewTest, ApplicationAndThemeScreens) {
  ASSERT_TRUE(openTools(1000, 700));
  activate("application");
  ASSERT_NE(find("setting_autoLaunch"), nullptr);
  shoot("application");
  // The provider is read straight after this call with no settling between, so the row has to
  // write its setting through at once.
  QMetaObject::invokeMethod(find("setting_autoLaunch"), "activate");
  EXPECT_TRUE(files.providers().config.appSetting.value().autoLaunch);
  root.reset();
  window.reset();

  ASSERT_TRUE(openTools(1000, 760));
  activate("theme");
  ASSERT_NE(find("swatches"), nullptr);
  EXPECT_EQ(find("variantButton")->property("text").toString(), "Content");
  EXPECT_EQ(find("resetButton"), nullptr);  // hidden at the defaults
  shoot("theme-light");
  themeC->setThemeMode(2);
  settle();
  EXPECT_TRUE(view.dark());
  shoot("theme-dark");
  themeC->setPureBlack(true);
  settle();
  // Read from the kit, whose scheme the components draw with, so this covers the whole way from
  // the controller's setting to the widgets. The value is black at full opacity.
  EXPECT_EQ(widgets::widgetKit().scheme()->scheme().surface, 0xFF000000u);
  shoot("theme-pure-black");
  themeC->setThemeMode(1);
  themeC->longPressSwatch(3);
  settle();
  // Delete mode exchanges the buttons: delete and cancel appear, and the one that adds a colour is
  // gone until the mode ends.
  EXPECT_NE(find("deleteSwatch"), nullptr);
  EXPECT_NE(find("cancelDelete"), nullptr);
  EXPECT_EQ(find("addColor"), nullptr);
  shoot("theme-delete-mode");
  // Back leaves delete mode only: the screen stays, the app's own back does not run.
  window->requestActivate();
  // Shortcuts are matched for the active window, so a key sent before activation could miss the
  // page and leave the count at zero for the wrong reason.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QTest::keyClick(window.get(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(themeC->deleteMode());
  EXPECT_NE(find("swatches"), nullptr);
  EXPECT_EQ(root->property("shortcuts").toInt(), 0);
  QTest::keyClick(window.get(), Qt::Key_Escape);  // outside delete mode the app's back runs
  settle();
  EXPECT_EQ(root->property("shortcuts").toInt(), 1);
  // Text scale reaches the kit, clamped.
  themeC->setTextScaleEnabled(true);
  themeC->setTextScale(1.4);
  settle();
  EXPECT_DOUBLE_EQ(widgets::widgetKit().textScale(), 1.4);
  // 1.4 lies within the clamp, so it arrives unchanged and reads 140%.
  EXPECT_EQ(find("scalePercent")->property("text").toString(), "140%");
  QMetaObject::invokeMethod(find("addColor"), "clicked");
  // The extra condition keeps waiting until the palette's content exists; a window that is merely
  // still could be the page before the dialog has come up.
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return find("preview") != nullptr; }));
  settle();
  QObject* preview = find("preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->property("text").toString(), "#000000");
  shoot("theme-palette");
  QMetaObject::invokeMethod(find("confirm"), "clicked");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));  // the dialog's exit
  settle();
  // Confirming the untouched palette adds its colour at the end of the list. The preview writes
  // #000000 without alpha, while the stored value has zero alpha as well, hence 0x00000000 and not
  // 0xFF000000.
  EXPECT_EQ(files.providers().config.themeSetting.value().primaryColors.back(), 0x00000000);
}

TEST_F(ToolsViewTest, HotKeysWithABindingAndTheRecorder) {
  // The key code 0x0007000E is the one the row below must show as K. The binding is stored before
  // the page opens, so the row has it from its first display.
  models::HotKeyAction mode{enums::HotAction::mode, 0x0007000E, {}};
  mode.modifiers.insert(enums::KeyboardModifier::control);
  mode.modifiers.insert(enums::KeyboardModifier::alt);
  files.providers().config.hotKeyActions.setValue({mode});
  ASSERT_TRUE(openTools(1000, 700));
  activate("hotkey");
  ASSERT_NE(find("hotkey_mode"), nullptr);
  EXPECT_EQ(find("hotkey_mode")->property("subtitle").toString(), "CTRL ALT+K");
  EXPECT_EQ(find("unsupportedNote"), nullptr);
  shoot("hotkeys-bound");
  activate("hotkey_start");
  // Checked before any key is sent: with no recorder open the presses would go to the page.
  ASSERT_TRUE(hotKeysC->recording());
  // X keycodes: ctrl 37, shift 50, j 44.
  key(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 37);
  key(QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier, 50);
  // No release is sent, so J arrives while both modifiers are held. The recorder must keep them
  // apart: CTRL and SHIFT as modifiers, J as the key.
  key(QEvent::KeyPress, Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier, 44);
  settle();
  EXPECT_EQ(hotKeysC->recordedModifiers(), (QStringList{"CTRL", "SHIFT"}));
  EXPECT_EQ(hotKeysC->recordedKey(), "J");
  EXPECT_NE(find("keyCaps"), nullptr);
  shoot("hotkeys-recorder");
  // The app's shortcuts stay quiet while recording.
  QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
  // Either key would raise `shortcuts` on the plain page. The row read after confirming still says
  // CTRL SHIFT+J, so the two clicks neither closed the recorder nor replaced what it held.
  QTest::keyClick(window.get(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(root->property("shortcuts").toInt(), 0);
  EXPECT_TRUE(hotKeysC->recording());
  // Confirming goes through the `updateOrAdd` hook into the provider, and from there back to the
  // row's subtitle.
  QMetaObject::invokeMethod(find("confirm"), "clicked");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();
  EXPECT_EQ(find("hotkey_start")->property("subtitle").toString(), "CTRL SHIFT+J");
  unsupported = "Global hot keys are not supported on Wayland";
  // The reason comes from a hook and not from a provider, so nothing notices that it changed; the
  // signal makes the page ask again.
  emit hotKeysC->rowsChanged();
  settle();
  ASSERT_NE(find("unsupportedNote"), nullptr);
  shoot("hotkeys-unsupported");
}

// The theme and hot-key screens with their dialogs in the app's own style
// (run alone, as scripts/screenshots.sh does, the style is the app's; run
// after other screens of the package it is the one they loaded): every
// button shows its label as the table writes it, in English and in
// traditional Chinese.
TEST_F(ToolsViewTest, ThemeAndHotKeyScreensShowTheTablesLabels) {
  QQuickStyle::setStyle(QStringLiteral("QuarnStyle"));
  // Compares the font's capitalisation along with the text, because a style can draw a label in
  // capitals through its font while `text` still reads as the table writes it.
  auto asWritten = [this](const char* name, const QString& label) {
    QObject* button = find(name);
    ASSERT_NE(button, nullptr) << name;
    EXPECT_EQ(button->property("text").toString(), label) << name;
    EXPECT_EQ(button->property("font").value<QFont>().capitalization(), QFont::MixedCase) << name;
  };
  for (const char* locale : {"en", "zh_TW"}) {
    l10n::AppLocalizations::load({locale, std::nullopt, std::nullopt});
    // Taken after the load, so that the expected labels come from the language of this pass.
    const l10n::AppLocalizations& t = l10n::appLocalizations();
    const QString name(locale);
    ASSERT_TRUE(openTools(1000, 760));
    activate("theme");
    asWritten("variantButton", t.lookup("contentScheme"));
    shoot(qPrintable("style-theme-" + name));
    QMetaObject::invokeMethod(find("addColor"), "clicked");
    EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return find("paletteCancel") != nullptr; }));
    settle();
    asWritten("paletteCancel", t.cancel());
    asWritten("confirm", t.confirm());
    shoot(qPrintable("style-palette-" + name));
    // The palette is still open and goes with its page, so the hot-key half starts on a fresh one.
    root.reset();
    window.reset();

    ASSERT_TRUE(openTools(1000, 700));
    activate("hotkey");
    activate("hotkey_view");
    ASSERT_TRUE(hotKeysC->recording());
    asWritten("remove", t.remove());
    asWritten("confirm", t.confirm());
    shoot(qPrintable("style-recorder-" + name));
    // The controller outlives the page, so the recorder is closed through it; otherwise the next
    // language would begin with recording still on.
    hotKeysC->dismiss();
    root.reset();
    window.reset();
  }
}

// Real keys from the X server (xdotool through XTEST): the recorder names
// them by their native scan codes, as a user's keyboard gives them.
TEST_F(ToolsViewTest, RecorderTakesRealKeysFromX) {
  // The keys are typed by an X client and the grabs are made on the X server, so on another
  // platform there is nothing to test.
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (run by app_views_tools_x11)";
  // Two of the combinations below are bound and grabbed system-wide; the
  // open recorder releases them, so it sees them as typed.
  std::vector<models::HotKeyAction> bound(2);
  bound[0] = {enums::HotAction::start, 0x0007000E, {}};  // ctrl+alt+k
  bound[0].modifiers.insert(enums::KeyboardModifier::control);
  bound[0].modifiers.insert(enums::KeyboardModifier::alt);
  bound[1] = {enums::HotAction::view, 0x0007003E, {}};  // super+F5
  bound[1].modifiers.insert(enums::KeyboardModifier::meta);
  int fired = 0;
  grabs = hotkeys::makeX11Backend();
  hotkeys::HotKeyHandlers handlers;
  // The handlers for both bound actions raise one counter, so a single check at the end covers
  // them.
  handlers.updateStart = handlers.updateVisible = [&fired] { ++fired; };
  globalKeys = std::make_unique<hotkeys::HotKeyManager>(*grabs, handlers);
  globalKeys->deliver(bound);
  // Both grabs must really be held at this point, or finding them released later would prove
  // nothing.
  ASSERT_EQ(globalKeys->registered().size(), 2u) << globalKeys->lastError().toStdString();
  ASSERT_TRUE(openTools(1000, 700));
  activate("hotkey");
  activate("hotkey_mode");
  // Opening the recorder has run the `recording` hook, which suspended the manager.
  EXPECT_TRUE(globalKeys->registered().empty());
  ASSERT_TRUE(hotKeysC->recording());
  window->requestActivate();
  // xdotool types into whichever window has the focus, so the presses must wait until it is this
  // one.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // `caps` holds the modifiers in the recorder's order, not that of the presses: ctrl then alt
  // gives ALT, CTRL. A bare k after that chord must show no modifiers left over. Two shift keys
  // together give no modifier but SHIFT as the key.
  struct Case {
    QStringList keys;  // held in this order
    QStringList caps;
    QString key;
  } cases[] = {
      {{"ctrl", "alt", "k"}, {"ALT", "CTRL"}, "K"},
      {{"k"}, {}, "K"},
      {{"Shift_L", "Shift_R"}, {}, "SHIFT"},
      {{"super", "F5"}, {"⌘"}, "F5"},
  };
  for (const Case& c : cases) {
    // Returns once xdotool has ended, but the presses still have to come in through the event
    // loop, hence the wait that follows.
    QProcess::execute("xdotool", QStringList{"keydown"} + c.keys);
    // The presses make the chord; the releases that follow change nothing
    // seen, and the server hands them over in order before the next presses.
    EXPECT_TRUE(widgets::waitUntil([&] { return hotKeysC->recordedModifiers() == c.caps && hotKeysC->recordedKey() == c.key; }));
    // Released in reverse, so the first modifier pressed is the last let go, as a hand does it.
    // The same values are checked again afterwards, since a release must not clear the chord.
    QStringList reversed(c.keys.rbegin(), c.keys.rend());
    QProcess::execute("xdotool", QStringList{"keyup"} + reversed);
    settle();
    EXPECT_EQ(hotKeysC->recordedModifiers(), c.caps) << c.keys.join('+').toStdString();
    EXPECT_EQ(hotKeysC->recordedKey(), c.key) << c.keys.join('+').toStdString();
  }
  EXPECT_EQ(root->property("shortcuts").toInt(), 0);
  EXPECT_EQ(fired, 0) << "a bound action ran while recording";
  hotKeysC->dismiss();
  // Closing the recorder runs the hook with false, and `resume` takes both grabs again.
  EXPECT_EQ(globalKeys->registered().size(), 2u) << "grabbed again once the recorder closed";
}

}  // namespace
}  // namespace app::views::tools
