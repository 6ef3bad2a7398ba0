// The resources rows over a home directory of the test's own: sizes and
// ages, the address edit with its checks and persistence, and the sync's
// busy state with the engine's answer faked.
#include "app/views/resources/resources_controller.h"

#include <QDateTime>
#include <QFile>
#include <QPromise>

#include <filesystem>

#include "app/common/base/secret_store.h"
#include "app/views/application_setting/settings_file_fixture.h"

namespace app::views::resources {
namespace {

// Fakes the hooks and records what passes through them: requests in asked, their open promises in
// answers, and dialogs in messages. Each test finishes the promises itself and so decides when a
// sync ends and how.
class ResourcesTest : public testing::SettingsFileFixture {
 protected:
  // The home directory is created empty, so a file a test does not write counts as missing.
  void SetUp() override {
    common::installSecretStore(std::make_shared<common::MemorySecretStore>());
    home = dir.filePath("home").toStdString();
    std::filesystem::create_directories(home);
  }
  ResourcesHooks hooks() {
    ResourcesHooks h;
    h.homeDir = [this] { return home; };
    h.showMessage = [this](const QString& message, const QString& title) { messages.push_back({title, message}); };
    h.updateGeoData = [this](const models::UpdateGeoDataParams& p) {
      asked.push_back(p);
      // The promise is started but left unfinished, which keeps the row busy. Its position matches
      // that of the request in asked, so answers[1] belongs to asked[1].
      answers.push_back(std::make_shared<QPromise<std::string>>());
      answers.back()->start();
      return answers.back()->future();
    };
    // The guarded run: a failure becomes a message under "tip".
    h.safeRun = [this](std::function<QFuture<void>()> job) {
      return job().then([](QFuture<void> f) {
        // Rethrows the job's exception, which skips the return and leads to onFailed below.
        f.waitForFinished();
        return true;
      }).onFailed([this](const std::exception& e) {
        messages.push_back({"tip", e.what()});
        return false;
      });
    };
    return h;
  }
  // The time is set while the file is open, as setFileTime requires, and after the content has
  // been handed over.
  void writeFile(const char* name, qint64 size, qint64 secondsAgo) {
    QFile f(QString::fromStdString(home) + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
    f.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime);
  }
  // Calls rows() anew each time, so a check made after a file was rewritten sees the new size and
  // age.
  QVariantMap row(const ResourcesController& c, int i) const { return c.rows()[i].toMap(); }

  std::string home;
  // Title first, then text: the reverse of showMessage's parameter order.
  std::vector<std::pair<QString, QString>> messages;
  std::vector<models::UpdateGeoDataParams> asked;
  std::vector<std::shared_ptr<QPromise<std::string>>> answers;
};

// Sizes divide by 1024, so 1536 bytes give 1.5KB. Ages are cut to the largest whole unit: 259,260
// seconds give 3 days and 305 seconds give 5 minutes, while 30 seconds still read "Just".
TEST_F(ResourcesTest, RowsShowEachFilesSizeAndAge) {
  writeFile("GEOIP.dat", 1536, 30);
  writeFile("GEOSITE.dat", 1048576, 3 * 86400 + 60);
  // An empty file is still a file and shows "0B", unlike the missing MMDB file, whose info is
  // blank.
  writeFile("ASN.mmdb", 0, 5 * 60 + 5);
  ResourcesController c(providers.config.patchKorvoConfig, hooks());
  const QVariantList rows = c.rows();
  ASSERT_EQ(rows.size(), 4);
  const std::vector<std::pair<QString, QString>> want{{"GEOIP", "1.5KB  \u00b7  Just"},
                                                      {"GEOSITE", "1MB  \u00b7  3 Days Ago"},
                                                      {"MMDB", ""},  // missing: blank, no message
                                                      {"ASN", "0B  \u00b7  5 Minutes Ago"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(row(c, i)["label"].toString(), want[i].first);
    EXPECT_EQ(row(c, i)["info"].toString(), want[i].second) << i;
  }
  EXPECT_EQ(row(c, 2)["fileName"].toString(), "GEOIP.zentradb");
  EXPECT_EQ(row(c, 0)["url"].toString().toStdString(), models::GeoXUrl{}.geoip);
  EXPECT_TRUE(messages.empty());
}

TEST_F(ResourcesTest, EditChecksTheAddressAndChangesOnlyItsRow) {
  ResourcesController c(providers.config.patchKorvoConfig, hooks());
  const models::GeoXUrl defaults;
  EXPECT_FALSE(c.editDialog(1)["reset"].toBool());  // the default: no Reset
  EXPECT_EQ(c.editDialog(1)["title"].toString(), "GEOSITE");
  // An upper-case scheme, no scheme at all and a leading space: each must be refused with a
  // message of its own.
  for (const char* bad : {"HTTPS://x", "x.test/geosite.dat", " http://x"}) {
    c.submitUrl(1, QString(bad));
    ASSERT_FALSE(messages.empty()) << bad;
    EXPECT_EQ(messages.back(), (std::pair<QString, QString>{"GEOSITE", "Invalid url"}));
  }
  c.submitUrl(1, QVariant());                         // dismissed
  c.submitUrl(1, QString::fromStdString(defaults.geosite));  // unchanged
  // Still the three from the loop, so neither the dismissal nor the unchanged address added one.
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(providers.config.patchKorvoConfig.value().geoXUrl, defaults);

  c.submitUrl(1, QString("ftp://127.0.0.1/geosite.dat"));
  models::GeoXUrl want = defaults;
  want.geosite = "ftp://127.0.0.1/geosite.dat";
  // Compares the whole address set, which also proves that the other three rows kept theirs.
  EXPECT_EQ(providers.config.patchKorvoConfig.value().geoXUrl, want);
  EXPECT_EQ(row(c, 1)["url"].toString(), "ftp://127.0.0.1/geosite.dat");
  EXPECT_TRUE(c.editDialog(1)["reset"].toBool());
  // The default stays the built-in address even though the current one has changed.
  EXPECT_EQ(c.editDialog(1)["defaultValue"].toString().toStdString(), defaults.geosite);
  // Stored with the settings, the other three as they were.
  saved();
  // Reads the configuration back from the preferences rather than from the state in memory.
  EXPECT_EQ(preferences.getConfig().value().value().patchKorvoConfig.geoXUrl, want);
}

TEST_F(ResourcesTest, TwoRowsSyncAtOnceAndAFailureShowsTheEnginesText) {
  ResourcesController c(providers.config.patchKorvoConfig, hooks());
  c.sync(0);
  c.sync(3);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].geoType, "GEOIP");
  EXPECT_EQ(asked[0].geoName, "GEOIP.dat");
  EXPECT_EQ(asked[1].geoType, "ASN");
  // Holds right after sync() because the fake safeRun calls the job at once, and the job sets the
  // flag before asking the engine.
  EXPECT_TRUE(c.isUpdating(0));
  EXPECT_TRUE(c.isUpdating(3));
  EXPECT_FALSE(c.isUpdating(1));
  // Stands in for the download: the file has to be on disk before the answer makes the row's
  // details worth reading again.
  writeFile("ASN.mmdb", 2048, 0);
  // The second request is answered first, to show that each answer clears the flag of its own row
  // only.
  answers[1]->addResult(std::string());
  answers[1]->finish();
  testing::settle();
  EXPECT_FALSE(c.isUpdating(3));
  EXPECT_TRUE(c.isUpdating(0));
  EXPECT_EQ(row(c, 3)["info"].toString(), "2KB  \u00b7  Just");  // read again
  // A non-empty answer is an error text: sync() throws it and the fake guarded run files it under
  // "tip".
  answers[0]->addResult(std::string("can't download: bad data"));
  answers[0]->finish();
  testing::settle();
  EXPECT_FALSE(c.isUpdating(0));
  // One message for two syncs: the successful one stays silent.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (std::pair<QString, QString>{"tip", "can't download: bad data"}));
}

}  // namespace
}  // namespace app::views::resources
