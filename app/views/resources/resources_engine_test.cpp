// The geodata sync against the real engine, inside a network namespace of
// the test's own (ctest app_views_resources_engine; elsewhere it skips): the
// engine downloads from its "geox-url", here a loopback web server that
// serves the shipped GEOIP.dat and an HTML 404.
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/testing/fake_dialogs.h"
#include "app/testing/isolation.h"
#include "app/testing/real_engine.h"
#include "app/views/resources/resources_controller.h"

namespace app::views::resources {
namespace {

using namespace std::chrono_literals;

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ResourcesEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::onlyLoopback()) GTEST_SKIP() << "needs a network namespace of its own (ctest app_views_resources_engine)";
    served = readAll(QStringLiteral(GEODATA_DIR "/GEOIP.dat"));
    ASSERT_FALSE(served.isEmpty());
    // A web server of its own process: the shipped GEOIP.dat, and its HTML 404 for the rest.
    ASSERT_TRUE(site.isValid());
    ASSERT_TRUE(QFile::copy(QStringLiteral(GEODATA_DIR "/GEOIP.dat"), site.filePath("GEOIP.dat")));
    port = testing::RealEngineApp::freePort();
    web.start("python3", {"-m", "http.server", QString::number(port), "--bind", "127.0.0.1", "--directory", site.path()});
    ASSERT_TRUE(web.waitForStarted());
    ASSERT_TRUE(core::testing::waitUntil([this] {
      QTcpSocket probe;
      probe.connectToHost(QHostAddress::LocalHost, port);
      return probe.waitForConnected(200);
    }, 10s));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string geox = R"("geox-url":{"geoip":")" + base + R"(GEOIP.dat","geosite":")" + base +
                             R"(GEOSITE.dat","mmdb":")" + base + R"(GEOIP.zentradb","asn":")" + base + R"(ASN.mmdb"})";
    app = std::make_unique<testing::RealEngineApp>(QUARNCORE_PATH, geox + R"(,"rule":["MATCH,DIRECT"])",
                                                   [](state::GlobalState& g) {
                                                     models::Profile profile;
                                                     profile.id = "p1";
                                                     g.config.profiles.push_back(profile);
                                                     g.config.currentProfileId = "p1";
                                                   });
    app->global.setDialogService(&dialogs);
    ASSERT_EQ(app->start(), "");
    page = std::make_unique<ResourcesController>(app->providers->config.patchKorvoConfig,
                                                 appResourcesHooks(app->link.service, *app->controller, app->global));
  }
  void TearDown() override {
    page.reset();
    web.kill();
    web.waitForFinished();
  }

  bool poll(const std::function<bool()>& done) {
    return core::testing::waitUntil(
        [&] {
          testing::settle();
          return done();
        },
        20s);
  }
  QString homeFile(const char* name) const { return app->home.path() + "/" + name; }

  QByteArray served;
  QTemporaryDir site;
  quint16 port = 0;
  QProcess web;
  std::unique_ptr<testing::RealEngineApp> app;
  testing::FakeDialogService dialogs;
  std::unique_ptr<ResourcesController> page;
};

TEST_F(ResourcesEngineTest, SyncReplacesTheFileAndServedHtmlLeavesItAlone) {
  // The address goes into the settings; the engine holds it from the next apply on.
  page->submitUrl(0, QString("http://127.0.0.1:%1/GEOIP.dat").arg(port));
  QFuture<void> applied = app->controller->applyProfile(true);
  ASSERT_TRUE(app->until([&] { return applied.isFinished(); }));

  const QByteArray before = readAll(homeFile("GEOIP.dat"));
  ASSERT_NE(before, served);  // the test's stand-in assets
  page->sync(0);
  EXPECT_TRUE(page->isUpdating(0));
  ASSERT_TRUE(poll([&] { return !page->isUpdating(0); }));
  EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().message;
  EXPECT_EQ(QCryptographicHash::hash(readAll(homeFile("GEOIP.dat")), QCryptographicHash::Sha256),
            QCryptographicHash::hash(served, QCryptographicHash::Sha256));
  const auto info = geoFileInfo(homeFile("GEOIP.dat").toStdString());
  ASSERT_TRUE(info);
  EXPECT_EQ(page->rows()[0].toMap()["info"].toString().toStdString(), info->desc());
  EXPECT_EQ(info->size, served.size());

  // The HTML page is refused: the engine's text under "tip", the old file kept.
  const QByteArray site = readAll(homeFile("GEOSITE.dat"));
  page->sync(1);
  ASSERT_TRUE(poll([&] { return !page->isUpdating(1); }));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "tip");
  EXPECT_FALSE(dialogs.shown[0].message.empty());
  EXPECT_EQ(readAll(homeFile("GEOSITE.dat")), site);
}

}  // namespace
}  // namespace app::views::resources
