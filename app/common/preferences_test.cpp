#include "app/common/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "app/common/base/bounded_json.h"
#include "app/common/base/secret_store.h"
#include "app/models/config.h"

namespace app::common {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { installSecretStore(std::make_shared<MemorySecretStore>()); }
  QTemporaryDir dir;
  std::string file() const { return dir.filePath("sub/preferences.json").toStdString(); }
};

TEST_F(PreferencesTest, ValuesSurviveAReopenUnderTheirKeys) {
  {
    Preferences prefs(std::make_shared<JsonFilePreferenceStore>(file()));
    models::Config config;
    config.currentProfileId = "data";
    ASSERT_TRUE(prefs.saveConfig(config));
    ASSERT_TRUE(prefs.setString(Preferences::kEmail, "a@b.test"));
    ASSERT_TRUE(prefs.setBool(Preferences::kAutoLogin, true));
  }
  QFile raw(QString::fromStdString(file()));
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  const auto json = nlohmann::json::parse(raw.readAll().toStdString());
  EXPECT_TRUE(json.at("config").is_string());
  EXPECT_EQ(json.at("email"), "a@b.test");
  EXPECT_EQ(json.at("autoLogin"), true);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(QDir(dir.filePath("sub")).entryList(QDir::Files), QStringList{"preferences.json"});

  Preferences again(std::make_shared<JsonFilePreferenceStore>(file()));
  auto config = again.getConfig();
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->currentProfileId, "data");
  EXPECT_EQ(again.getString(Preferences::kEmail), "a@b.test");
  EXPECT_EQ(again.getBool(Preferences::kAutoLogin), true);
  EXPECT_EQ(again.getBool(Preferences::kEmail), std::nullopt);
}

TEST_F(PreferencesTest, AbsentAndMalformedRecords) {
  auto store = std::make_shared<MemoryPreferenceStore>();
  Preferences prefs(store);
  EXPECT_EQ(prefs.getConfig(), std::nullopt);
  EXPECT_EQ(prefs.getKorvoConfig(), std::nullopt);
  ASSERT_TRUE(store->set(Preferences::kConfig, std::string("[1,2]")));
  EXPECT_FALSE(prefs.getConfig());
  ASSERT_TRUE(store->set(Preferences::kKorvoConfig, std::string("{\"mixed-port\":7899}")));
  auto korvo = prefs.getKorvoConfig();
  ASSERT_TRUE(korvo && *korvo);
  EXPECT_EQ((*korvo)->mixedPort, 7899);
  ASSERT_TRUE(prefs.clearKorvoConfig());
  EXPECT_EQ(prefs.getKorvoConfig(), std::nullopt);
}

TEST_F(PreferencesTest, StoredRecordsReadToTheDepthBoundAndFailPastIt) {
  // A group's "expected-status" holding `levels` nested arrays: the stored
  // text adds four levels of its own (config, patchKorvoConfig, proxy-groups, group).
  auto config = [](std::size_t levels) {
    return R"({"patchKorvoConfig":{"proxy-groups":[{"name":"G","type":"select","expected-status":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}]}}";
  };
  auto store = std::make_shared<MemoryPreferenceStore>();
  Preferences prefs(store);
  for (std::size_t levels : {kJsonDepthBound - 4, kJsonDepthBound - 3, std::size_t(100000)}) {
    ASSERT_TRUE(store->set(Preferences::kConfig, config(levels)));
    auto read = prefs.getConfig();
    if (levels + 4 <= kJsonDepthBound) {
      // Within the bound the document parses; the record reader judges it.
      if (!read) {
        EXPECT_EQ(read.error().find("deeper"), std::string::npos) << levels;
      }
    } else {
      ASSERT_FALSE(read) << levels;
      EXPECT_EQ(read.error(), "config is not a JSON object: JSON nested deeper than 256 levels") << levels;
    }
  }
}

TEST_F(PreferencesTest, ClearRemovesSettingsAndSession) {
  Preferences prefs(std::make_shared<JsonFilePreferenceStore>(file()));
  ASSERT_TRUE(prefs.saveConfig(models::Config{}));
  ASSERT_TRUE(prefs.setBool(Preferences::kHasLoggedInBefore, true));
  ASSERT_TRUE(prefs.clearPreferences());
  Preferences again(std::make_shared<JsonFilePreferenceStore>(file()));
  EXPECT_EQ(again.getConfig(), std::nullopt);
  EXPECT_EQ(again.getBool(Preferences::kHasLoggedInBefore), std::nullopt);
}

TEST_F(PreferencesTest, MalformedFileReadsEmpty) {
  QDir().mkpath(dir.filePath("sub"));
  QFile raw(QString::fromStdString(file()));
  ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
  raw.write("{not json");
  raw.close();
  Preferences prefs(std::make_shared<JsonFilePreferenceStore>(file()));
  EXPECT_EQ(prefs.getString(Preferences::kEmail), std::nullopt);
  EXPECT_TRUE(prefs.setString(Preferences::kEmail, "x"));
}

}  // namespace
}  // namespace app::common
