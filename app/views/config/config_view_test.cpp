// The basic configuration drawn: the list, the General page with the
// controller's secret shown, and the ports dialog collapsed and expanded
// with its messages; as a desktop side sheet and a mobile page, in English
// and Russian. With QUARN_SCREENSHOT_DIR set each picture is saved there as
// config-<name>.png.
#include <algorithm>

#include <QDir>
#include <QKeyEvent>
#include <QProcess>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QTest>

#include "app/common/base/secret_store.h"
#include "app/views/application.h"
#include "app/views/application_setting/settings_file_fixture.h"
#include "app/views/application_view.h"
#include "app/views/config/dns_controller.h"
#include "app/views/config/general_controller.h"
#include "app/views/config/network_controller.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::views::config {
namespace {

// Counts the releases of Return that reach a window: the proof that a key
// sent through the X server has been handled.
class ReturnSeen : public QObject {
 public:
  // Starts at zero with each object, so a test that makes a new filter for one key can wait for
  // exactly 1.
  int releases = 0;
  // Returning false lets the event go on to the window, so counting changes nothing about how the
  // key is handled. Qt::Key_Return is the main key; the keypad's Enter has another code and isn't
  // counted.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Return) ++releases;
    return false;
  }
};

// find() climbs to the topmost ancestor before it searches, because a popup need not sit below
// root. Children are walked last to first, so of two items with the same name the later sibling
// wins, as when one page lies over another. An item's visible property is also false when a parent
// is hidden, so nothing inside a hidden page matches.
constexpr const char* kRoot = R"(
  import QtQuick
  import Quarn.Kit
  import Quarn.Widgets
  import Quarn.Views.Config
  Rectangle {
    id: root
    anchors.fill: parent
    color: Kit.colors.surfaceContainer
    Component { id: config; ConfigView {} }
    function open() {
      Popups.showExtend(root, config, { maxWidth: 600, blur: false, title: appLocalizations.basicConfig })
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

// Runs the real controllers on providers from a settings fixture and draws ConfigView on them. A
// test calls open(), walks the pages with activate(), inspects items through find() and saves
// pictures with shoot(). It resets window and then root before the next open(), while the stored
// settings last for the whole test.
class ConfigViewTest : public widgets::SchemedQmlFixture {
 protected:
  static void SetUpTestSuite() {
    SchemedQmlFixture::SetUpTestSuite();
    sharedEngine().addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
  // The context properties must be set before open() creates the QML, which looks them up by these
  // names. The context takes no ownership: the controllers and the view belong to this fixture and
  // must outlive the window and root.
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    common::installSecretStore(std::make_shared<common::MemorySecretStore>());
    auto& p = files.providers();
    bindToProviders(view, p, files.globalState());
    // The callback answers at once with false, so no controller call is left waiting for a reply.
    general = std::make_unique<GeneralController>(
        GeneralNotifiers{p.config.patchKorvoConfig, p.config.appSetting, p.config.networkSetting},
        [] { return QtFuture::makeReadyFuture(std::optional<bool>(false)); });
    const auto no = [] { return QtFuture::makeReadyFuture(std::optional<bool>(false)); };
    network = std::make_unique<NetworkController>(
        NetworkNotifiers{p.config.patchKorvoConfig, p.config.networkSetting, p.config.vpnSetting}, no);
    dns = std::make_unique<DnsController>(p.config.patchKorvoConfig, p.config.overrideDns, no);
    QQmlContext* ctx = engine.rootContext();
    ctx->setContextProperty("appNetworkConfig", network.get());
    ctx->setContextProperty("appDnsConfig", dns.get());
    ctx->setContextProperty("appView", &view);
    ctx->setContextProperty("appGeneralConfig", general.get());
    // A QML warning, such as a failed binding, fails the running test. With view as the context
    // object the connection ends with this fixture, so handlers don't pile up on an engine that
    // serves several tests.
    QObject::connect(&engine, &QQmlEngine::warnings, &view, [](const QList<QQmlError>& ws) {
      for (const QQmlError& w : ws) ADD_FAILURE() << w.toString().toStdString();
    });
  }
  // The window is inherited, so without this it would outlive the controllers and the view, which
  // are destroyed before the base class. The language goes back to English because a test may stop
  // halfway through a round in another one, and some tests compare with English messages.
  void TearDown() override {
    window.reset();
    root.reset();
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  }

  // Returns false when the QML can't be created. The width picks the layout the tests name: 1000
  // for desktop, 500 for mobile. The size is given to the provider and the view before the popup
  // opens, so the page is built with it already in place.
  bool open(int width) {
    root = create(kRoot);
    if (!root) return false;
    show(qobject_cast<QQuickItem*>(root.get()), width, 760);
    files.providers().app.viewSize.setValue(models::Size{double(width), 760.0});
    view.setViewSize(width, 760);
    QMetaObject::invokeMethod(root.get(), "open");
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
    settle();
    return true;
  }
  // Gives null when no visible item has the name. The pointer isn't owned and dies with its page,
  // so look the item up again after closing or reopening. An untyped QML function takes and
  // returns QVariant, which is why both the argument and the result are wrapped.
  QObject* find(const char* name) {
    QVariant found;
    QMetaObject::invokeMethod(root.get(), "find", Q_RETURN_ARG(QVariant, found), Q_ARG(QVariant, QString(name)));
    return found.value<QObject*>();
  }
  // Calls the item's activate() if it has one, otherwise emits its clicked signal, so rows and
  // buttons are driven alike and without mouse events. A missing item ends this method but not the
  // calling test, which goes on with the failure recorded.
  void activate(const char* name) {
    QObject* item = find(name);
    ASSERT_NE(item, nullptr) << name;
    if (!QMetaObject::invokeMethod(item, "activate")) QMetaObject::invokeMethod(item, "clicked");
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
    settle();
  }
  // The window is grabbed even when no directory is set, so a run without pictures still proves
  // that the page renders. The name "list-desktop-en" gives config-list-desktop-en.png; saving
  // into a directory that doesn't exist fails the test.
  void shoot(const QString& name) {
    settle();
    const QImage image = window->grabWindow();
    EXPECT_FALSE(image.isNull());
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(dir).filePath(QString("config-%1.png").arg(name))));
    }
  }

  // A test fixture used as a plain member: the empty TestBody makes the class concrete, and
  // googletest doesn't call SetUp or TearDown on it. The two accessors open up what the base keeps
  // for its subclasses.
  struct Files : testing::SettingsFileFixture {
    void TestBody() override {}
    providers::AppProviders& providers() { return SettingsFileFixture::providers; }
    state::GlobalState& globalState() { return global; }
  } files;
  // Declared after files and before the controllers: members are destroyed in reverse order, so
  // the view and controllers go before the providers they were built on.
  ApplicationView view;
  std::unique_ptr<GeneralController> general;
  std::unique_ptr<NetworkController> network;
  std::unique_ptr<DnsController> dns;
  std::unique_ptr<QObject> root;
};

// Four rounds, two widths by two languages, each saving four pictures. The language is loaded
// before open(), so the page is built with its texts.
TEST_F(ConfigViewTest, ListGeneralSecretAndPortsDialog) {
  for (const auto& [width, layout] : std::vector<std::pair<int, QString>>{{1000, "desktop"}, {500, "mobile"}}) {
    for (const char* locale : {"en", "ru"}) {
      l10n::AppLocalizations::load({locale, std::nullopt, std::nullopt});
      ASSERT_TRUE(open(width));
      const QString name = layout + "-" + locale;
      ASSERT_NE(find("config_general"), nullptr);
      shoot("list-" + name);
      activate("config_general");
      ASSERT_NE(find("general_externalController"), nullptr) << name.toStdString();
      EXPECT_EQ(find("general_ua")->property("subtitle").toString(), l10n::appLocalizations().defaultText());
      QObject* list = find("generalList");
      ASSERT_NE(list, nullptr);
      // Scrolls to the end: content 1200 high in a list 700 high gives a contentY of 500. The
      // picture with the secret then shows the last rows.
      list->setProperty("contentY", list->property("contentHeight").toDouble() - list->property("height").toDouble());
      settle();
      activate("secretButton");
      QObject* secret = find("secretText");
      ASSERT_NE(secret, nullptr);
      EXPECT_EQ(secret->property("text").toString(), general->secret());
      shoot("general-secret-" + name);
      // Copying also closes the secret's dialog, which the next check relies on.
      activate("secretCopy");
      EXPECT_EQ(find("secretText"), nullptr);

      activate("general_port");
      ASSERT_NE(find("portInput0"), nullptr);
      EXPECT_EQ(find("portInput1"), nullptr);  // collapsed
      shoot("ports-" + name);
      // Expands the dialog and submits the ports as they stand. Fields are numbered from 0, so
      // portError1 is the message of the second one, and finding it also shows that the dialog
      // stayed open.
      activate("portMore");
      activate("portSubmit");
      QObject* error = find("portError1");
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->property("text").toString(), l10n::appLocalizations().portTip(l10n::appLocalizations().port()));
      shoot("ports-expanded-" + name);
      window.reset();
      root.reset();
    }
  }
}

// Each round opens the configuration twice, once for the network page and once for DNS, so neither
// starts from the other's open pages.
TEST_F(ConfigViewTest, NetworkAndDnsPagesWithTheirEditors) {
  for (const auto& [width, layout] : std::vector<std::pair<int, QString>>{{1000, "desktop"}, {500, "mobile"}}) {
    for (const char* locale : {"en", "ru"}) {
      l10n::AppLocalizations::load({locale, std::nullopt, std::nullopt});
      const QString name = layout + "-" + locale;
      ASSERT_TRUE(open(width));
      activate("config_network");
      ASSERT_NE(find("network_tun"), nullptr) << name.toStdString();
      EXPECT_NE(find("networkReset"), nullptr);
      shoot("network-" + name);
      activate("network_bypassDomain");
      EXPECT_NE(find("bypassReset"), nullptr);
      shoot("bypass-" + name);
      window.reset();
      root.reset();

      ASSERT_TRUE(open(width));
      activate("config_dns");
      ASSERT_NE(find("dns_override"), nullptr) << name.toStdString();
      EXPECT_EQ(find("dns_mode")->property("subtitle").toString(), "fakeIp");  // in every language
      EXPECT_EQ(find("dns_ipv6")->property("title").toString(), "IPv6");
      EXPECT_EQ(find("dns_listen")->property("subtitle").toString(), "127.0.0.1:1053");
      shoot("dns-" + name);
      // Editing one value updates its row in place; no row is made again.
      QObject* listen = find("dns_listen");
      // Both pointers are kept from before the edit: finding the same addresses afterwards proves
      // that the edited row and an untouched one were kept, not rebuilt.
      QObject* mode = find("dns_mode");
      dns->setText("listen", QString("127.0.0.1:1054"));
      settle();
      EXPECT_EQ(find("dns_listen"), listen);
      EXPECT_EQ(find("dns_mode"), mode);
      EXPECT_EQ(listen->property("subtitle").toString(), "127.0.0.1:1054");
      dns->setText("listen", QString("127.0.0.1:1053"));
      activate("dns_nameserverPolicy");
      shoot("policy-" + name);
      window.reset();
      root.reset();
    }
  }
}

// The DNS page and its input dialog in the app's own style (when run alone,
// as scripts/screenshots.sh does), in English and traditional Chinese: the
// buttons show their labels as the tables write them.
TEST_F(ConfigViewTest, DnsPageAndDialogShowTheTablesLabels) {
  // Qt Quick Controls fixes its style when its QML is first loaded, so this must come before
  // open(). If an earlier test in the process has loaded the controls, the call has no effect.
  QQuickStyle::setStyle(QStringLiteral("QuarnStyle"));
  for (const char* locale : {"en", "zh_TW"}) {
    l10n::AppLocalizations::load({locale, std::nullopt, std::nullopt});
    const QString name(locale);
    ASSERT_TRUE(open(1000));
    activate("config_dns");
    ASSERT_NE(find("dns_listen"), nullptr) << locale;
    shoot("style-dns-" + name);
    activate("dns_listen");
    QObject* submit = find("inputSubmit");
    ASSERT_NE(submit, nullptr) << locale;
    EXPECT_EQ(submit->property("text").toString(), l10n::appLocalizations().submit()) << locale;
    // The text property alone isn't enough: a font set to AllUppercase would draw "SUBMIT" while
    // text still reads "Submit". MixedCase draws the label unchanged.
    EXPECT_EQ(submit->property("font").value<QFont>().capitalization(), QFont::MixedCase) << locale;
    EXPECT_EQ(find("inputReset"), nullptr) << "the DNS rows give no reset value";
    shoot("style-dns-listen-" + name);
    window.reset();
    root.reset();
  }
}

// Typed by the X server (xdotool through XTEST) into the real window: each
// edit shows or clears the field's message before any Submit.
TEST_F(ConfigViewTest, InputDialogsCheckEveryTypedEdit) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (run by app_views_config_x11)";
  struct Case {
    std::vector<const char*> path;  // the rows opened in turn
    const char* field;              // the dialog's field
    const char* errorName;          // its message under the field
    QString typed;
    QString message;  // empty: none shown
    // Clearing a field that is already empty is no edit, so the last case types "x" and erases it
    // to arrive at an empty key by editing.
    int erased = 0;   // BackSpaces after the typing
  } cases[] = {
      {{"config_general", "general_keepAlive"}, "inputField", "inputError", "", "Interval cannot be empty"},
      {{"config_general", "general_keepAlive"}, "inputField", "inputError", "ab", "Interval must be a number"},
      {{"config_general", "general_keepAlive"}, "inputField", "inputError", "-5", ""},
      {{"config_general", "general_testUrl"}, "inputField", "inputError", "HTTPS://a", "Test url must be a url"},
      {{"config_general", "general_testUrl"}, "inputField", "inputError", "ftp://a", ""},
      {{"config_dns", "dns_listen"}, "inputField", "inputError", "", "Listen cannot be empty"},
      {{"config_general", "general_hosts", "add"}, "keyInput", "keyError", "listed.example", "Current Key already exists"},
      {{"config_general", "general_hosts", "add"}, "keyInput", "keyError", "x", "Key cannot be empty", 1},
  };
  // Stored before the loop so that "listed.example" is already taken when a case types it as a new
  // key.
  files.providers().config.patchKorvoConfig.updateState([](models::KorvoConfig c) {
    c.hosts = models::StringMap{{"listed.example", "127.0.0.1"}};
    return c;
  });
  for (const Case& c : cases) {
    const std::string name = std::string(c.path.back()) + " \"" + c.typed.toStdString() + "\"";
    ASSERT_TRUE(open(1000));
    for (const char* row : c.path) activate(row);
    QObject* field = find(c.field);
    ASSERT_NE(field, nullptr) << name;
    // The X server sends typed keys to the window that has the focus, so the window must be active
    // and the field focused before xdotool runs.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QMetaObject::invokeMethod(field, "forceActiveFocus");
    settle();
    QProcess::execute("xdotool", {"key", "--delay", "30", "ctrl+a", "BackSpace"});
    // The "--" ends xdotool's options; without it "-5" would be read as a flag. execute() blocks
    // until xdotool exits, so the window handles the keys later, while the waits below run the
    // event loop.
    if (!c.typed.isEmpty()) QProcess::execute("xdotool", {"type", "--delay", "30", "--", c.typed});
    for (int i = 0; i < c.erased; ++i) QProcess::execute("xdotool", {"key", "BackSpace"});
    const QString left = c.typed.left(c.typed.size() - c.erased);
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->property("text").toString() == left; }, 5000))
        << name << ": the typed text, got " << field->property("text").toString().toStdString();
    settle();
    QObject* error = find(c.errorName);
    EXPECT_EQ(error ? error->property("text").toString() : QString(), c.message) << name;
    if (!c.message.isEmpty() && std::string(c.field) == "inputField") {
      // Enter, like Submit, closes nothing while the text is invalid.
      ReturnSeen seen;
      window->installEventFilter(&seen);
      QProcess::execute("xdotool", {"key", "Return"});
      // That a dialog does not close can't be waited for directly. The release arrives after the
      // press that could submit, so once it is counted and the window has settled, a dialog still
      // found has really stayed open.
      EXPECT_TRUE(widgets::waitUntil([&] { return seen.releases == 1; })) << name;
      EXPECT_TRUE(widgets::waitUntilSettled(window.get()));  // a close it started would be over
      window->removeEventFilter(&seen);
      settle();
      EXPECT_NE(find(c.field), nullptr) << name << ": closed by Enter";
    }
    window.reset();
    root.reset();
  }
}


// Each dialog opens with the keyboard in its field, the cursor at the end of
// its text: keys typed by the X server as soon as the field shows, with no
// click, edit it, and Return submits. Escape closes a dialog with nothing stored.
TEST_F(ConfigViewTest, DialogsOpenWithTheKeyboardInTheirField) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (run by app_views_config_x11)";
  // Returns a copy of the current configuration on each call, so the stored checks see new values
  // while they are polled.
  const auto korvo = [this] { return files.providers().config.patchKorvoConfig.value(); };
  struct Case {
    std::vector<const char*> path;  // the rows opened in turn, the last one opening the dialog
    const char* field;              // the field that must hold the keyboard
    int erased;                     // BackSpaces first
    QString typed;
    std::function<bool()> stored;   // true once the submitted value is stored
  } cases[] = {
      {{"config_general", "general_keepAlive"}, "inputField", 2, "45",
       [&] { return korvo().keepAliveInterval == 45; }},
      {{"config_dns", "dns_defaultNameserver", "add"}, "valueInput", 0, "1.1.1.1",
       [&] {
         // The reference binds to a member of the temporary copy, which keeps that copy alive
         // until the lambda returns. Calling korvo() twice for begin and end would mix iterators
         // of two lists.
         const auto& list = korvo().dns.defaultNameserver;
         return std::find(list.begin(), list.end(), "1.1.1.1") != list.end();
       }},
      {{"config_general", "general_port"}, "portInput0", 4, "7891", [&] { return korvo().mixedPort == 7891; }},
  };
  for (const Case& c : cases) {
    const std::string name = c.path.back();
    ASSERT_TRUE(open(1000));
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Stops before the last row, which is opened below without activate(), since that would wait
    // for the dialog to settle.
    for (std::size_t i = 0; i + 1 < c.path.size(); ++i) activate(c.path[i]);
    // The last row opened without waiting for the dialog's entrance to end.
    QObject* row = find(c.path.back());
    ASSERT_NE(row, nullptr) << name;
    if (!QMetaObject::invokeMethod(row, "activate")) QMetaObject::invokeMethod(row, "clicked");
    QObject* field = nullptr;
    // The predicate also stores the item, so typing starts as soon as the field is visible,
    // perhaps still during the entrance.
    ASSERT_TRUE(widgets::waitUntil([&] { return (field = find(c.field)) != nullptr; })) << name;
    const QString before = field->property("text").toString();
    QStringList keys{"key", "--delay", "30"};
    for (int i = 0; i < c.erased; ++i) keys << "BackSpace";
    if (c.erased > 0) QProcess::execute("xdotool", keys);
    QProcess::execute("xdotool", {"type", "--delay", "30", "--", c.typed});
    // Holds only if the cursor starts at the end: "30" with two BackSpaces and "45" typed gives
    // "45", but from the start of the text it would give "4530".
    const QString expected = before.left(before.size() - c.erased) + c.typed;
    EXPECT_TRUE(widgets::waitUntil([&] { return field->property("text").toString() == expected; }))
        << name << ": the typed text, got \"" << field->property("text").toString().toStdString() << "\"";
    shoot(QString("focus-%1").arg(name.c_str()));
    QProcess::execute("xdotool", {"key", "Return"});
    EXPECT_TRUE(widgets::waitUntil(c.stored)) << name << ": stored after Return";
    EXPECT_TRUE(widgets::waitUntil([&] { return find(c.field) == nullptr; })) << name << ": closed by Return";
    window.reset();
    root.reset();
  }

  // Escape: the dialog goes and the value stays.
  ASSERT_TRUE(open(1000));
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  activate("config_general");
  activate("general_keepAlive");
  ASSERT_NE(find("inputField"), nullptr);
  QProcess::execute("xdotool", {"type", "--delay", "30", "--", "9"});
  QObject* field = find("inputField");
  EXPECT_TRUE(widgets::waitUntil([&] { return field->property("text").toString() == "459"; }));
  QProcess::execute("xdotool", {"key", "Escape"});
  EXPECT_TRUE(widgets::waitUntil([&] { return find("inputField") == nullptr; })) << "closed by Escape";
  EXPECT_EQ(korvo().keepAliveInterval, 45);
}

}  // namespace
}  // namespace app::views::config
