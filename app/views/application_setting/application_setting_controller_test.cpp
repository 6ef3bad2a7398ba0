// The application settings: the rows of a fresh record, and each switch
// round-tripping through the preference file under its JSON key.
#include "app/views/application_setting/application_setting_controller.h"

#include "app/views/application_setting/settings_file_fixture.h"

namespace app::views::application_setting {
namespace {

// Adds nothing to the base, which brings the preference file, the virtual clock and the providers;
// each test gets a new set.
class ApplicationSettingTest : public testing::SettingsFileFixture {};

TEST_F(ApplicationSettingTest, RowsOfAFreshRecord) {
  ApplicationSettingController c(providers.config.appSetting);
  QStringList fields, titles;
  QVariantList values;
  for (const QVariant& r : c.rows()) {
    fields << r.toMap()["field"].toString();
    titles << r.toMap()["title"].toString();
    values << r.toMap()["value"];
  }
  EXPECT_EQ(fields, (QStringList{"minimizeOnExit", "autoLaunch", "silentLaunch", "autoRun", "isAnimateToPage",
                                 "closeConnections", "onlyStatisticsProxy", "autoCheckUpdate"}));
  EXPECT_EQ(titles, (QStringList{"Minimize on exit", "Auto launch", "SilentLaunch", "AutoRun", "Tab animation",
                                 "Auto close connections", "Only statistics proxy", "Auto check updates"}));
  // The defaults of AppSettingProps, in row order.
  EXPECT_EQ(values, (QVariantList{true, false, false, false, true, true, true, true}));
  // Index 4 is the fifth row, `isAnimateToPage`.
  EXPECT_EQ(c.rows()[4].toMap()["subtitle"].toString(), "Effective only in mobile view");
}

TEST_F(ApplicationSettingTest, EachSwitchRoundTripsThroughThePreferenceFile) {
  ApplicationSettingController c(providers.config.appSetting);
  for (const SwitchRow& row : switchRows()) {
    const bool before = providers.config.appSetting.value().*row.member;
    c.setValue(row.field, !before);
    // The save waits for 600 ms of quiet on the virtual clock; without this step the file would
    // not yet hold the change.
    saved();
    nlohmann::json stored = storedConfig();
    ASSERT_TRUE(stored.is_object()) << row.field;
    // Looks at the raw JSON, so a row whose field name differs from the stored key fails here.
    EXPECT_EQ(stored["appSetting"][row.field], !before) << row.field;
    // Read back, the record holds the new value and every other field as it was.
    EXPECT_EQ(preferences.getConfig().value().value().appSetting, providers.config.appSetting.value()) << row.field;
    // Puts the switch back, so every row starts from the defaults and the comparison at the end of
    // the test can hold.
    c.setValue(row.field, before);
    saved();
    EXPECT_EQ(storedConfig()["appSetting"][row.field], before) << row.field;
  }
  c.setValue("noSuchField", true);  // ignored
  // Covers two things: the unknown field changed nothing, and each switch in the loop returned to
  // its default.
  EXPECT_EQ(providers.config.appSetting.value(), models::AppSettingProps{});
}

}  // namespace
}  // namespace app::views::application_setting
