// The tools page's controller: the "More" rows by view mode and openLogs,
// the developer row, and the language picker through the root view's locale
// handling to the tray's labels and the preference file.
#include "app/views/tools/tools_controller.h"

#include "app/tray/tray.h"
#include "app/views/application.h"
#include "app/views/application_setting/settings_file_fixture.h"
#include "app/views/application_view.h"

namespace app::views::tools {
namespace {

// Runs the controller over the real providers: a test changes a setting or the view size and reads
// the controller again, with nothing in between.
class ToolsControllerTest : public testing::SettingsFileFixture {
 protected:
  QStringList moreLabels(const ToolsController& c) {
    QStringList out;
    // Collects the names rather than the titles, so the expected lists hold in any language.
    for (const QVariant& i : c.moreItems()) out << i.toMap()["label"].toString();
    return out;
  }
  void setLogs(bool on) {
    providers.config.appSetting.updateState([on](models::AppSettingProps s) {
      s.openLogs = on;
      return s;
    });
  }
};

TEST_F(ToolsControllerTest, MoreSectionFollowsTheViewAndOpenLogs) {
  ToolsController c(providers.config.appSetting, providers.state.moreToolsSelectorState);
  // The logs row needs both a narrow view and openLogs: it is there at width 500 with the setting
  // on, but not at 700 or 1000.
  struct Case {
    double width;
    bool openLogs;
    QStringList labels;
  } cases[] = {
      {1000, false, {"resources"}}, {1000, true, {"resources"}}, {700, true, {"resources"}},
      {500, false, {"resources"}},  {500, true, {"resources", "logs"}},
  };
  for (const Case& k : cases) {
    providers.app.viewSize.setValue(models::Size{k.width, 700});
    setLogs(k.openLogs);
    EXPECT_EQ(moreLabels(c), k.labels) << k.width << " " << k.openLogs;
  }
  // Relies on the state the last case left, 500 wide with openLogs on; in the other cases there is
  // no item 1.
  EXPECT_EQ(c.moreItems()[1].toMap()["title"].toString(), "Logs");
  EXPECT_EQ(c.moreItems()[1].toMap()["subtitle"].toString(), "Log capture records");
  EXPECT_EQ(c.moreItems()[0].toMap()["subtitle"].toString(), "External resource related info");
}

TEST_F(ToolsControllerTest, DeveloperRowFollowsTheSettingWhileOpen) {
  ToolsController c(providers.config.appSetting, providers.state.moreToolsSelectorState);
  int changes = 0;
  QObject::connect(&c, &ToolsController::changed, [&] { ++changes; });
  EXPECT_FALSE(c.developerMode());
  providers.config.appSetting.updateState([](models::AppSettingProps s) {
    s.developerMode = true;
    return s;
  });
  EXPECT_TRUE(c.developerMode());
  // Not an exact count: `changed` is wired to the settings and also to the computed items, so one
  // update may emit it more than once.
  EXPECT_GE(changes, 1);
}

TEST_F(ToolsControllerTest, LanguageOptionsAndStoredValues) {
  ToolsController c(providers.config.appSetting, providers.state.moreToolsSelectorState);
  EXPECT_EQ(c.localeOptions(), (QStringList{"", "en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}));
  QStringList texts;
  for (const QString& o : c.localeOptions()) texts << c.localeText(o);
  EXPECT_EQ(texts, (QStringList{"Default", "English", "日本語", "한국인", "Русский", "Tiếng Việt", "中文简体", "中文繁体"}));
  // "ja" is option 2, after "" and "en". "xx" matches no option, so nothing is marked and the
  // subtitle shows the bare name.
  struct Case {
    std::optional<std::string> stored;
    QString subtitle;
    int selected;  // the option the dialog marks; -1 none
  } cases[] = {{std::nullopt, "Default", 0}, {"ja", "日本語", 2}, {"xx", "xx", -1}};
  for (const Case& k : cases) {
    providers.config.appSetting.updateState([&k](models::AppSettingProps s) {
      s.locale = k.stored;
      return s;
    });
    EXPECT_EQ(c.localeSubtitle(), k.subtitle);
    EXPECT_EQ(c.localeOptions().indexOf(c.localeValue()), k.selected);
  }
}

TEST_F(ToolsControllerTest, DismissalWritesNothingDefaultWritesNone) {
  ToolsController c(providers.config.appSetting, providers.state.moreToolsSelectorState);
  // A locale is stored first, so that a dismissal that wrote "none" would be noticed.
  c.chooseLocale("ru");
  EXPECT_EQ(providers.config.appSetting.value().locale, "ru");
  c.chooseLocale(QVariant());  // dismissed
  EXPECT_EQ(providers.config.appSetting.value().locale, "ru");
  c.chooseLocale(QString());  // "Default"
  EXPECT_EQ(providers.config.appSetting.value().locale, std::nullopt);
  // Stored again, or the null answer would have nothing to remove.
  c.chooseLocale("ru");
  c.chooseLocale(QVariant::fromValue(nullptr));  // a null answer counts as "Default" too
  EXPECT_EQ(providers.config.appSetting.value().locale, std::nullopt);
}

TEST_F(ToolsControllerTest, ChoosingChineseRetitlesFollowsTheTrayAndIsSaved) {
  ApplicationView view;
  // The controller only writes the setting. Without this binding the view's locale and the loaded
  // messages would not follow it.
  bindToProviders(view, providers, global);
  ToolsController c(providers.config.appSetting, providers.state.moreToolsSelectorState);
  std::vector<QString> trayLabels;
  QObject::connect(&providers.state.trayState, &common::StateNode::changed, [&] {
    // Keeps the first tray label at each change of the tray state, so the last one can be compared
    // with the message loaded after the choice.
    trayLabels.push_back(tray::trayEntries(providers.state.trayState.value()).front().label);
  });
  EXPECT_EQ(l10n::appLocalizations().lookup("tools"), "Tools");
  c.chooseLocale("zh_CN");
  EXPECT_EQ(view.localeName(), "zh_CN");
  EXPECT_EQ(l10n::appLocalizations().lookup("tools"), "工具");
  EXPECT_EQ(c.localeSubtitle(), "中文简体");
  ASSERT_FALSE(trayLabels.empty());
  EXPECT_EQ(trayLabels.back(), l10n::appLocalizations().lookup("show"));
  // The comparison above would hold in English as well; this one shows that the label really
  // changed language.
  EXPECT_NE(trayLabels.back(), "Show");
  // The choice is in memory at once but reaches the file only with `saved()`, so the stored config
  // is still null here.
  EXPECT_TRUE(storedConfig().is_null());
  saved();
  EXPECT_EQ(storedConfig()["appSetting"]["locale"], "zh_CN");
  c.chooseLocale(QString());
  saved();
  // "Default" is written as a null locale.
  EXPECT_TRUE(storedConfig()["appSetting"]["locale"].is_null());
  // The loaded messages are shared by the whole process, and the other tests here expect English
  // texts.
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
}

}  // namespace
}  // namespace app::views::tools
