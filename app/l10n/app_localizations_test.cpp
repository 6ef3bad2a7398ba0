/*
 * Checks the translated texts from the message tables up to a rendered window, and the choice of a
 * supported locale. Expected texts are mostly read straight from a message table, while the actual
 * ones go through the accessors, the meta-object system or QML bindings, so the two sides take
 * different paths. A load stays in force after the test that made it, and later tests build on
 * that.
 */
#include "app/l10n/app_localizations.h"

#include "app/l10n/app_localization_delegate.h"
#include "app/l10n/intl/message_lookup.h"
#include "app/l10n/message_catalogue.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlExpression>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

namespace app::l10n {
namespace {

// The loads below act on the process-wide catalogue, so the tests of this
// file run in the order written; the first is the start-up.

const intl::MessageLookup& english() { return *intl::findExact(u"en"); }

// Reads the English table directly, whatever locale is loaded. The result of `find` is
// dereferenced unchecked, so the key must exist.
QString englishText(const QString& key, const QStringList& args = {}) { return (*english().find(key))(args); }

// Blank lines and lines starting with "#" are skipped. If the file cannot be opened, the failure
// is recorded and the set comes back empty, so the caller's size check fails as well.
std::set<QString> keysWithoutAccessor() {
  QFile f(QStringLiteral(L10N_SOURCE_DIR "/keys_without_accessor.txt"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  std::set<QString> keys;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.trimmed().isEmpty() && !line.startsWith('#')) keys.insert(QString::fromUtf8(line.trimmed()));
  }
  return keys;
}

TEST(AppLocalizationsTest, StartUpOnALocaleWithAScriptStaysEnglish) {
  // Holds only while nothing in the process has loaded a locale, which is why this test has to
  // come first.
  EXPECT_EQ(AppLocalizations::current(), nullptr);
  // `load` does not map to a supported locale: the name keeps its script, no table is found for
  // zh_Hans_CN, and the texts come from the English defaults even though zh_CN has a table.
  auto loaded = AppLocalizations::load({"zh", "Hans", "CN"});
  EXPECT_EQ(AppLocalizations::current(), loaded);
  EXPECT_EQ(loaded->localeName(), "zh_Hans_CN");
  EXPECT_FALSE(MessageCatalogue::global().isInitialized());
  EXPECT_EQ(loaded->dashboard(), "Home");
  EXPECT_EQ(loaded->add(), "Add");  // the English default...
  EXPECT_EQ(loaded->lookup("action_start"), "action_start");  // ...or the key itself
}

TEST(AppLocalizationsTest, LoadCanonicalisesTheNameAndKeepsTheAppWideInstance) {
  // A lower-case country is raised to upper case. An empty country reduces the name to the
  // language alone, which drops the script too, so zh with Hant becomes "zh". The name fr_FR is
  // kept although it has no table.
  const std::pair<Locale, const char*> cases[] = {
      {{"en", std::nullopt, "US"}, "en_US"},
      {{"en", std::nullopt, "us"}, "en_US"},
      {{"en", std::nullopt, ""}, "en"},
      {{"zh", "Hant", ""}, "zh"},
      {{"en", std::nullopt, std::nullopt}, "en"},
      {{"fr", std::nullopt, "FR"}, "fr_FR"},
  };
  // This instance is chosen on the first call and then kept for the whole process, while every
  // load makes another one current.
  AppLocalizations& app = appLocalizations();
  QSignalSpy changed(&app, &AppLocalizations::localeChanged);
  for (const auto& [locale, name] : cases) {
    auto loaded = AppLocalizations::load(locale);
    EXPECT_EQ(loaded->localeName(), name);
    EXPECT_EQ(app.localeName(), name);  // instances are interchangeable
    EXPECT_NE(loaded.get(), &app);
    EXPECT_EQ(&appLocalizations(), &app);
  }
  // Each load signals all live instances, not just the new one, so this older instance hears one
  // signal per case.
  EXPECT_EQ(changed.count(), std::size(cases));
}

TEST(AppLocalizationsTest, EnglishTexts) {
  AppLocalizations::load({"en", std::nullopt, "US"});
  // The table is registered under "en" although en_US was loaded, so the country was dropped to
  // find it.
  ASSERT_TRUE(MessageCatalogue::global().registry().contains("en"));
  const AppLocalizations& t = appLocalizations();
  EXPECT_EQ(t.portTip("Mixed Port"), "Mixed Port must be between 1024 and 49151");
  EXPECT_EQ(t.remainingDaysPrefix("5"), "Remaining 5 days,renew now");
  // An empty argument is inserted as it is, which leaves two blanks in a row.
  EXPECT_EQ(t.trafficResetDate(""), "Traffic will reset in  days");
  EXPECT_EQ(t.urlTip(t.testUrl()), "Test url must be a url");
  EXPECT_EQ(t.nullTip(t.proxies()), "No Proxies at the moment");
  EXPECT_EQ(t.auto_(), "Auto");
  EXPECT_EQ(t.register_(), "Register");
  EXPECT_EQ(t.PleasebuyPlan(), "Please buy a plan");
  EXPECT_EQ(QString::number(3) + u' ' + t.minutes() + t.ago(), "3 Minutes Ago");
  EXPECT_EQ(t.lookup("action_start"), "Start/Stop");
  EXPECT_EQ(t.lookup("zh_TW"), QString::fromUtf8("中文繁体"));
  EXPECT_EQ(t.lookup("fruitSaladScheme"), "FruitSalad");
  // No message has this key, so the lookup returns the key itself.
  EXPECT_EQ(t.lookup("action_quit"), "action_quit");
  EXPECT_EQ(t.lookup(""), "");
}

// Every accessor carries its key's English text, and the accessors together
// with the keys that have none cover the table.
void expectAccessorsMatchEnglish() {
  const AppLocalizations& t = appLocalizations();
  const QMetaObject* meta = t.metaObject();
  // Starts from the keys that have no accessor. Each insertion below must be new, so a key that is
  // both listed in the file and given an accessor fails the test.
  std::set<QString> covered = keysWithoutAccessor();
  EXPECT_EQ(covered.size(), 270u);
  int properties = 0;
  // Starting at the offset leaves out the properties inherited from the base class. The two names
  // skipped below are not message keys.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QString key = QString::fromLatin1(meta->property(i).name());
    if (key == u"localeName" || key == u"texts") continue;
    ++properties;
    EXPECT_TRUE(covered.insert(key).second) << key.toStdString();
    EXPECT_EQ(meta->property(i).read(&t).toString(), englishText(key)) << key.toStdString();
  }
  int methods = 0;
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod m = meta->method(i);
    // Signals and slots are left out by their type, and `lookup` because it takes a key instead of
    // standing for one.
    if (m.methodType() != QMetaMethod::Method || m.name() == "lookup") continue;
    ++methods;
    // The methods whose key is a C++ keyword carry a trailing "_".
    const QString key = QString::fromLatin1(m.name()).chopped(m.name().endsWith('_') ? 1 : 0);
    EXPECT_TRUE(covered.insert(key).second) << key.toStdString();
    QString result;
    // `invoke` needs a non-const object, and the direct connection makes the call at once so that
    // its return value is available. The marker "<x>" shows where the argument lands in the text.
    // A failure here leaves this function, so the totals below are not checked.
    ASSERT_TRUE(m.invoke(const_cast<AppLocalizations*>(&t), Qt::DirectConnection, Q_RETURN_ARG(QString, result),
                         Q_ARG(QString, QStringLiteral("<x>"))));
    EXPECT_EQ(result, englishText(key, {"<x>"})) << key.toStdString();
  }
  // With every insertion new, the set holds 270 + 469 + 10 = 749 keys, and the last comparison
  // requires the English table to have exactly those.
  EXPECT_EQ(properties, 469);
  EXPECT_EQ(methods, 10);
  EXPECT_EQ(covered, std::set<QString>(english().keys().begin(), english().keys().end()));
}

// Loads nothing itself: in the written order, the en_US load of the previous test is still in
// force.
TEST(AppLocalizationsTest, AccessorsGiveTheEnglishTable) { expectAccessorsMatchEnglish(); }

TEST(AppLocalizationsTest, AccessorDefaultsAreTheEnglishTable) {
  // fr_FR has no table: every accessor gives its own default.
  AppLocalizations::load({"fr", std::nullopt, "FR"});
  expectAccessorsMatchEnglish();
}

TEST(AppLocalizationsTest, QmlBindingsFollowEveryLoad) {
  AppLocalizations::load({"en", std::nullopt, std::nullopt});
  QQmlEngine engine;
  exposeToQml(engine);
  // QML tracks the properties a binding reads, not the methods it calls. Calls with arguments
  // therefore go through the `texts` property, whose change signal makes them run again after a
  // load.
  const std::pair<const char*, const char*> cases[] = {
      {"appLocalizations.add", "Add"},
      {"appLocalizations.texts.portTip(appLocalizations.mixedPort)", "Mixed Port must be between 1024 and 49151"},
      {"appLocalizations.texts.lookup('action_' + 'view')", "Show/Hide"},
      {"appLocalizations.auto", "Auto"},
      {"appLocalizations.PleasebuyPlan", "Please buy a plan"},
      {"appLocalizations.localeName", "en"},
  };
  std::vector<std::unique_ptr<QQmlExpression>> bindings;
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  for (const auto& [source, value] : cases) {
    auto& e = bindings.emplace_back(std::make_unique<QQmlExpression>(engine.rootContext(), nullptr, source));
    // Must be set before the evaluation below, because that first evaluation records which
    // properties the expression depends on. Without both, `valueChanged` would not be emitted.
    e->setNotifyOnValueChanged(true);
    EXPECT_EQ(e->evaluate().toString(), value) << source;
    EXPECT_FALSE(e->hasError()) << e->error().toString().toStdString();
    spies.push_back(std::make_unique<QSignalSpy>(e.get(), &QQmlExpression::valueChanged));
  }
  AppLocalizations::load({"ja", std::nullopt, "JP"});
  // At least one signal is asked for, not exactly one, because an expression that reads several
  // properties may be notified more than once.
  for (std::size_t i = 0; i < bindings.size(); ++i) EXPECT_GE(spies[i]->count(), 1) << cases[i].first;
  EXPECT_EQ(bindings.back()->evaluate().toString(), "ja_JP");
}

// A small page of translated texts, as the screens bind them.
constexpr char kPage[] = R"(
import QtQuick
Window {
  width: 520; height: 330; color: "white"
  property alias language: language.text
  property alias home: home.text
  property alias connecting: connecting.text
  property alias port: port.text
  property alias days: days.text
  Column {
    x: 12; y: 12; width: parent.width - 24; spacing: 6
    Text { id: language; font.pixelSize: 22; text: appLocalizations.texts.lookup(appLocalizations.localeName) }
    Text { id: home; font.pixelSize: 16; text: appLocalizations.dashboard + " · " + appLocalizations.proxies + " · " + appLocalizations.settings }
    Text { id: connecting; font.pixelSize: 16; text: appLocalizations.connecting + "  " + appLocalizations.systemProxy + "  " + appLocalizations.tun }
    Text { id: port; font.pixelSize: 16; text: appLocalizations.texts.portTip(appLocalizations.mixedPort) }
    Text { id: days; font.pixelSize: 16; text: appLocalizations.texts.remainingDaysPrefix("3") }
    Text { font.pixelSize: 14; width: parent.width; wrapMode: Text.Wrap; text: appLocalizations.desc }
    Text { font.pixelSize: 14; text: ["en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"].map(n => appLocalizations.texts.lookup(n)).join("  ") }
  }
}
)";

// One window stays open while the locale switches through the seven: its
// bindings follow each switch. With L10N_SCREENSHOT_DIR set, each locale's
// rendering is saved there as <locale>.png.
TEST(AppLocalizationsTest, AQuickWindowFollowsEveryLocaleSwitch) {
  AppLocalizations::load({"en", std::nullopt, std::nullopt});
  QQmlEngine engine;
  exposeToQml(engine);
  QQmlComponent component(&engine);
  // The page comes from memory; the URL only gives it a name and a base for relative paths.
  component.setData(kPage, QUrl(QStringLiteral("qrc:/l10n_page.qml")));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  // Declared after the engine and the component, so the window is destroyed before them.
  std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr) << component.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(object.get());
  ASSERT_NE(window, nullptr);
  window->show();
  // The window has to be exposed before its contents are grabbed below.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const QString shots = qEnvironmentVariable("L10N_SCREENSHOT_DIR");
  for (const Locale& locale : supportedLocales()) {
    const QString name = locale.toString();
    SCOPED_TRACE(name.toStdString());
    AppLocalizations::load(locale);
    // Relies on each supported locale having a table under exactly its own name, such as "zh_CN",
    // since the result is dereferenced unchecked.
    const intl::MessageLookup& t = *intl::findExact(name);
    auto text = [&](const char* key, const QStringList& args = {}) { return (*t.find(key))(args); };
    // No events are pumped between the load and these reads, so the bindings must have been
    // updated while `load` emitted its signal. The page looks up the locale's name as a message
    // key, as is done here.
    EXPECT_EQ(window->property("language").toString(), text(name.toUtf8().constData()));
    EXPECT_EQ(window->property("home").toString(),
              text("dashboard") + " · " + text("proxies") + " · " + text("settings"));
    EXPECT_EQ(window->property("connecting").toString(),
              text("connecting") + "  " + text("systemProxy") + "  " + text("tun"));
    // The inner text is translated first and then passed as the argument, so both parts must come
    // from the same locale.
    EXPECT_EQ(window->property("port").toString(), text("portTip", {text("mixedPort")}));
    EXPECT_EQ(window->property("days").toString(), text("remainingDaysPrefix", {"3"}));
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    // Text was drawn: some pixel is far from the white background.
    bool ink = false;
    for (int y = 0; y < image.height() && !ink; ++y) {
      // Gray runs from 0 for black to 255 for white, so a value below 96 is clearly dark. Both
      // loops stop at the first such pixel.
      for (int x = 0; x < image.width() && !ink; ++x) ink = qGray(image.pixel(x, y)) < 96;
    }
    EXPECT_TRUE(ink);
    if (!shots.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(shots).filePath(name + ".png")));
    }
  }
}

TEST(AppLocalizationDelegateTest, SupportedLocales) {
  QStringList names;
  for (const Locale& l : supportedLocales()) names << l.toString();
  EXPECT_EQ(names, QStringList({"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}));
  // zh_HK counts as supported because only the language is compared. The old code "iw" and its
  // replacement "he" both name a language without texts, and an empty language matches nothing.
  const std::pair<Locale, bool> cases[] = {
      {{"zh", std::nullopt, "HK"}, true}, {{"zh", std::nullopt, std::nullopt}, true}, {{"zh", "Hans", "CN"}, true},
      {{"en", std::nullopt, "GB"}, true}, {{"vi", std::nullopt, std::nullopt}, true}, {{"ko", std::nullopt, "KR"}, true},
      {{"fr", std::nullopt, std::nullopt}, false}, {{"he", std::nullopt, std::nullopt}, false},
      {{"iw", std::nullopt, "IL"}, false}, {{"", std::nullopt, std::nullopt}, false},
  };
  AppLocalizationDelegate delegate;
  for (const auto& [locale, supported] : cases) EXPECT_EQ(delegate.isSupported(locale), supported) << locale.toString().toStdString();
  EXPECT_FALSE(delegate.shouldReload(AppLocalizationDelegate{}));
}

TEST(AppLocalizationDelegateTest, MatchesPreferredLocales) {
  using List = std::vector<Locale>;
  // An empty list and an unknown language both fall back to English. An unknown first choice does
  // not end the search: de_DE is passed over and ja_JP gives "ja".
  const std::pair<List, const char*> cases[] = {
      {{}, "en"},
      {{{"fr", std::nullopt, "FR"}}, "en"},
      {{{"en", std::nullopt, "US"}}, "en"},
      {{{"zh", std::nullopt, "CN"}}, "zh_CN"},
      {{{"zh", "Hans", "CN"}}, "zh_CN"},
      {{{"zh", std::nullopt, "HK"}}, "zh_TW"},
      {{{"zh", "Hant", std::nullopt}}, "zh_TW"},
      {{{"zh", std::nullopt, std::nullopt}}, "zh_CN"},
      {{{"de", std::nullopt, "DE"}, {"ja", std::nullopt, "JP"}}, "ja"},
      {{{"ru", std::nullopt, "UA"}, {"zh", std::nullopt, "TW"}}, "zh_TW"},  // an exact match goes first
  };
  for (const auto& [preferred, match] : cases) EXPECT_EQ(matchSupportedLocale(preferred).toString(), match);
}

}  // namespace
}  // namespace app::l10n

int main(int argc, char** argv) {
  // The window test renders without a display and without a GPU.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // This and the platform variable must be set before the first window exists, and the variable
  // even before the application object, which reads it when constructed. A platform already set in
  // the environment is kept.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // Qt takes its own options out of the arguments first, and the test framework then reads what is
  // left.
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
