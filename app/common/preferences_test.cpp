/*
 * Runs the typed preferences over the file store and the memory store and checks what survives.
 * The file tests write through one Preferences object and judge the outcome by the file itself, by
 * a second object opened on the same path, and by what the first object still answers. Two kinds
 * of failure are covered: a file that cannot be read at the start is moved aside, and a write that
 * cannot finish changes nothing. The full-disk test needs a mounted file system named in the
 * environment and is skipped without one.
 */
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
  // Runs before each test, so secrets held by one test's store do not carry over into the next.
  void SetUp() override { installSecretStore(std::make_shared<MemorySecretStore>()); }
  QTemporaryDir dir;
  // The fixture does not create "sub", so the first save has to make the directory as well as the
  // file.
  std::string file() const { return dir.filePath("sub/preferences.json").toStdString(); }
};

TEST_F(PreferencesTest, ValuesSurviveAReopenUnderTheirKeys) {
  {
    // The block destroys this object before the checks, so the values found below can only have
    // come from the disk.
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
  // An entry is either a text or a boolean, so the whole settings record sits in the file as JSON
  // text inside a string, not as a nested object.
  EXPECT_TRUE(json.at("config").is_string());
  EXPECT_EQ(json.at("email"), "a@b.test");
  EXPECT_EQ(json.at("autoLogin"), true);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A save goes through a temporary file in this directory; after three saves the renamed file
  // alone is listed.
  EXPECT_EQ(QDir(dir.filePath("sub")).entryList(QDir::Files), QStringList{"preferences.json"});

  Preferences again(std::make_shared<JsonFilePreferenceStore>(file()));
  auto config = again.getConfig();
  // Two layers are tested: the result must not be an error, and the optional inside it must hold a
  // record.
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->currentProfileId, "data");
  EXPECT_EQ(again.getString(Preferences::kEmail), "a@b.test");
  EXPECT_EQ(again.getBool(Preferences::kAutoLogin), true);
  // The email entry exists but holds a text, so asking for it as a boolean gives none instead of a
  // converted value.
  EXPECT_EQ(again.getBool(Preferences::kEmail), std::nullopt);
}

TEST_F(PreferencesTest, AbsentAndMalformedRecords) {
  auto store = std::make_shared<MemoryPreferenceStore>();
  Preferences prefs(store);
  EXPECT_EQ(prefs.getConfig(), std::nullopt);
  EXPECT_EQ(prefs.getKorvoConfig(), std::nullopt);
  // Writing to the store directly bypasses saveConfig and plants a text that parses as JSON but is
  // an array. That must read as an error, unlike the absent record above, which reads as none.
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
    // With two levels the value is [[]], and the deepest point is 4 + 2 = 6 levels down.
    return R"({"patchKorvoConfig":{"proxy-groups":[{"name":"G","type":"select","expected-status":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}]}}";
  };
  auto store = std::make_shared<MemoryPreferenceStore>();
  Preferences prefs(store);
  // With the bound at 256 these are 252, 253 and 100000 arrays, so 256, 257 and 100004 levels in
  // all: the last depth allowed, the first refused, and one far beyond.
  for (std::size_t levels : {kJsonDepthBound - 4, kJsonDepthBound - 3, std::size_t(100000)}) {
    ASSERT_TRUE(store->set(Preferences::kConfig, config(levels)));
    auto read = prefs.getConfig();
    if (levels + 4 <= kJsonDepthBound) {
      // Within the bound the document parses; the record reader judges it.
      if (!read) {
        // The reader may still refuse nested arrays as a status, so success is not required here;
        // only an error about depth would be wrong.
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

TEST_F(PreferencesTest, AnUnreadableFileIsSetAsideNeverTakenForAnEmptyStore) {
  // Empty (what a save that lost its bytes leaves), not JSON, not an object.
  for (const QByteArray& bad : {QByteArray(), QByteArray("{not json"), QByteArray("[1]")}) {
    // A directory for each case keeps the copies of different cases apart.
    QTemporaryDir home;
    const QString path = home.filePath("preferences.json");
    {
      // Leaving the block closes the file, which flushes the bytes before the store reads them.
      QFile raw(path);
      ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
      raw.write(bad);
    }
    Preferences prefs(std::make_shared<JsonFilePreferenceStore>(path.toStdString()));
    // The moved file counts as an empty store from here on, so the record is absent and not an
    // error.
    EXPECT_EQ(prefs.getConfig(), std::nullopt);
    const auto aside = prefs.storeSetAside();
    ASSERT_TRUE(aside && aside->starts_with("preferences-unreadable-")) << bad.toStdString();
    // The name must also fit the shared pattern by which such copies are recognised.
    EXPECT_TRUE(QDir::match(kUnreadableCopyPattern, QString::fromStdString(*aside)));
    // Moved as it was; the next save writes a new file and leaves the copy.
    EXPECT_FALSE(QFile::exists(path));
    ASSERT_TRUE(prefs.setString(Preferences::kEmail, "x"));
    QFile kept(home.filePath(QString::fromStdString(*aside)));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // Compared after a save, which shows that the new file did not overwrite the copy.
    EXPECT_EQ(kept.readAll(), bad);
    EXPECT_EQ(Preferences(std::make_shared<JsonFilePreferenceStore>(path.toStdString())).getString(Preferences::kEmail), "x");
  }
  // A file that reads is not set aside.
  Preferences good(std::make_shared<JsonFilePreferenceStore>(file()));
  // This save creates the file, so the reopen below tests a readable file and not a missing one.
  ASSERT_TRUE(good.setBool(Preferences::kAutoLogin, true));
  EXPECT_EQ(Preferences(std::make_shared<JsonFilePreferenceStore>(file())).storeSetAside(), std::nullopt);
}

TEST_F(PreferencesTest, ASettingsRecordWithIllFormedTextStillSaves) {
  Preferences prefs(std::make_shared<JsonFilePreferenceStore>(file()));
  models::Config config;
  models::Profile p;
  p.id = "data";
  // Neither 0xFF nor 0xFE can occur in UTF-8, so a strict JSON writer would refuse this label.
  p.label = "\xFF\xFE.yaml";  // as an unchecked header would have left it
  config.profiles = {p};
  EXPECT_TRUE(prefs.saveConfig(config));
  auto read = Preferences(std::make_shared<JsonFilePreferenceStore>(file())).getConfig();
  ASSERT_TRUE(read && *read);
  // Each bad byte becomes its own U+FFFD, three bytes in UTF-8: two bad bytes give six, and
  // ".yaml" is kept.
  EXPECT_EQ((*read)->profiles.at(0).label, "\xEF\xBF\xBD\xEF\xBF\xBD.yaml");
}

/// The store on a small file system of its own (ctest app_common_full_disk
/// mounts one and names it in QUARN_SMALL_DISK), filled while the app runs.
TEST(FullDiskPreferencesTest, AWriteThatDoesNotFitLeavesTheFileAndTheEntriesAsTheyWere) {
  const QString disk = qEnvironmentVariable("QUARN_SMALL_DISK");
  if (disk.isEmpty()) GTEST_SKIP() << "needs a small file system of its own (ctest app_common_full_disk)";
  installSecretStore(std::make_shared<MemorySecretStore>());
  const QString home = disk + "/home";
  const std::string path = (home + "/preferences.json").toStdString();
  Preferences prefs(std::make_shared<JsonFilePreferenceStore>(path));
  models::Config config;
  for (int i = 0; i < 3; ++i) {
    models::Profile p;
    p.id = "p" + std::to_string(i);
    config.profiles.push_back(p);
  }
  ASSERT_TRUE(prefs.saveConfig(config));
  ASSERT_TRUE(prefs.setString(Preferences::kEmail, "kept@example.test"));
  // The fallback text keeps a file that cannot be opened from comparing equal to an empty one or
  // to the bytes saved before.
  auto bytes = [&] {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
  };
  const QByteArray before = bytes();
  ASSERT_FALSE(before.isEmpty());

  // The disk fills up.
  {
    QFile filler(disk + "/filler");
    // Unbuffered, so each write reaches the file system at once and a full disk shows in its
    // return value.
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'x');
    // Ends at the first block that is refused or only partly written.
    while (filler.write(block) == block.size()) {
    }
  }
  models::Config bigger = config;
  // The 197 added labels alone take 197 × 100 = 19700 bytes, so the new file needs several more
  // 4096-byte blocks than the old one.
  for (int i = 3; i < 200; ++i) {
    models::Profile p;
    p.id = "p" + std::to_string(i);
    p.label = std::string(100, 'l');
    bigger.profiles.push_back(p);
  }
  const auto written = prefs.saveConfig(bigger);
  ASSERT_FALSE(written);
  // The reason given by the system has to reach the caller, not just the fact of failure.
  EXPECT_NE(written.error().find("No space left on device"), std::string::npos) << written.error();
  // Even a one-entry change fails, because every change writes the whole file anew; clearing fails
  // for the same reason.
  EXPECT_FALSE(prefs.setString(Preferences::kEmail, "lost@example.test"));
  EXPECT_FALSE(prefs.clearPreferences());
  // The file as it was, nothing half-written beside it, the entries in memory as stored.
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden), QStringList{"preferences.json"});
  // Read from the object whose saves failed: still three profiles, so the entries in memory were
  // not replaced ahead of the file.
  EXPECT_EQ(prefs.getConfig().value().value().profiles.size(), 3u);
  EXPECT_EQ(prefs.getString(Preferences::kEmail), "kept@example.test");
  // A start on the full disk reads it whole.
  Preferences next(std::make_shared<JsonFilePreferenceStore>(path));
  EXPECT_EQ(next.storeSetAside(), std::nullopt);
  EXPECT_EQ(next.getConfig().value().value().profiles.size(), 3u);

  // Room again: the next save lands.
  ASSERT_TRUE(QFile::remove(disk + "/filler"));
  // The same object saves again, so the earlier failures left it usable; 3 + 197 profiles are then
  // read back.
  ASSERT_TRUE(prefs.saveConfig(bigger));
  EXPECT_EQ(Preferences(std::make_shared<JsonFilePreferenceStore>(path)).getConfig().value().value().profiles.size(),
            200u);
}

}  // namespace
}  // namespace app::common
