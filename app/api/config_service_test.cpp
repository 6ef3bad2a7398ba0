/*
 * Runs the configuration service against a shared fake HTTP panel that plays the configuration
 * host, both DNS resolvers and the panel API at once. A fixture test scripts replies by path,
 * builds a service over its own source list, awaits the returned future, and then checks both the
 * result and the state left in the service and the panel client. The service reports the base it
 * finds to the same panel client the test holds, so a test can go on to sign in through it. The
 * tests at the end check decoding, host entries and settings as plain functions, without the
 * fixture.
 */
#include "app/api/config_service.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include "app/api/panel_client.h"
#include "app/api/panel_test_util.h"
#include "app/common/base/secret_store.h"
#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/http/proxy_routing.h"
#include "app/testing/fake_panel.h"

namespace app::api {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;
using testutil::await;
using testutil::Json;

std::string str(const QUrl& u) { return u.toString().toStdString(); }

/// A configuration naming `hosts`, in the form the fake panel publishes.
Json configWith(const std::vector<std::string>& hosts, const std::string& marker = "") {
  // An empty `hosts` still makes a readable configuration, which lets a test fail the host search
  // without failing the fetch. `marker` travels in "crisp" so that a test can tell which source
  // won.
  return {{"Authentication", "v1"}, {"host_source", "https://www.example.test"}, {"Customer", ""},
          {"crisp", marker},        {"InviteLink", ""},  {"UpdateUrl", "http://127.0.0.1:1/update.json"},
          {"notice", 0},            {"exchange", 0},     {"TrafficDetails", 1},
          {"OnlineTicket", 1},      {"hosts", hosts},    {"Carousel", Json::array()}};
}

std::string base64(const Json& j) { return QByteArray::fromStdString(j.dump()).toBase64().toStdString(); }

// Members are built in the order they are declared and destroyed in reverse: `qt_` comes first and
// outlives the rest, and `clock_` must stand before `panel_`, which keeps its address.
class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::uninstallHttpOverrides();
    // Each test gets a store of its own, because a successful login saves its token and would
    // otherwise leave it to later tests.
    common::installSecretStore(std::make_shared<common::MemorySecretStore>());
    // The fixture is new for each test but the panel behind `fake_` is shared, so scripts and
    // counted requests have to be cleared here.
    control_.reset();
  }

  /// A service over `sources`, with the fake panel as both resolvers.
  std::unique_ptr<ConfigService> service(std::vector<std::string> sources) {
    // Both resolver entries name the same server; the service tells them apart by path, "/resolve"
    // for the first and "/dns-query" for the second. The returned service holds pointers to
    // `panel_` and `clock_`, so it must be gone before the fixture is.
    ConfigSettings s;
    s.sources = std::move(sources);
    s.resolvers = {str(fake_.url("")), str(fake_.url(""))};
    s.updateUrl = str(fake_.url("/update.json"));
    return std::make_unique<ConfigService>(s, &panel_, &clock_);
  }
  std::string src(const char* path) { return str(fake_.url(path)); }

  common::TestApplication qt_;
  common::ManualScheduler clock_;
  FakePanel& fake_ = testutil::sharedFakePanel();
  testutil::PanelControl control_{fake_};
  PanelClient panel_{&clock_};
};

TEST_F(ConfigServiceTest, JsonAndBase64SourcesAreBothRead) {
  for (const char* path : {"/config.json", "/config.b64"}) {
    // A new service for each form: the configuration kept from the first round cannot stand in for
    // the second.
    auto config = service({src(path)});
    auto c = await(config->fetchConfig());
    ASSERT_TRUE(c) << path << ": " << c.error();
    EXPECT_EQ(c->hosts, std::vector<std::string>{"http://" + fake_.url().authority().toStdString()});
    EXPECT_EQ(config->remoteConfig(), *c);
  }
}

TEST_F(ConfigServiceTest, NoSourceAndAllSourcesFailing) {
  auto none = service({});
  EXPECT_EQ(await(none->fetchConfig()).error(), "没有可用的配置源");

  // The record here would decode if it were read, so the failure below shows that a "Status" other
  // than 0 refuses the reply whatever it carries.
  control_.script("/resolve", 200, {{"Status", 2}, {"Answer", {{{"type", 16}, {"data", base64(configWith({}))}}}}});
  control_.script("/dns-query", 200, {{"Status", 3}});
  // Parses as an object but lacks the other fields, so valid JSON alone does not make a
  // configuration.
  control_.script("/broken.json", 200, "{\"Authentication\": \"v1\"}");
  // Three ways to fail in one list: a path with no script, an unreadable configuration, and a
  // domain that both resolvers refuse. The joint error needs all of them to fail.
  auto config = service({src("/missing.json"), src("/broken.json"), "config.example.test"});
  EXPECT_EQ(await(config->fetchConfig()).error(), "所有配置源都失败");
  EXPECT_FALSE(config->remoteConfig());
  EXPECT_EQ(control_.count("/resolve"), 1) << "a refused Status is not retried";
}

TEST_F(ConfigServiceTest, TxtRecordsThroughBothResolvers) {
  auto config = service({"config.example.test"});
  auto c = await(config->fetchConfig());
  ASSERT_TRUE(c) << c.error();
  // Both look-ups went out at once; the later one may still be on its way.
  Json log = control_.requests();
  // Waits at most 200 times 10 ms, about two seconds, and stops as soon as both requests are
  // logged.
  for (int i = 0; i < 200 && log.size() < 2; ++i) {
    QThread::msleep(10);
    log = control_.requests();
  }
  ASSERT_EQ(log.size(), 2u) << log.dump();
  for (const auto& r : log) {
    EXPECT_EQ(r["query"], "name=config.example.test&type=TXT");
    if (r["path"] == "/dns-query") {
      EXPECT_EQ(r["headers"]["accept"], "application/dns-json");
    }
  }
}

TEST_F(ConfigServiceTest, TheFirstConfigurationToArriveWins) {
  // The slow source is listed first, so winning by list order would give "slow" and fail the test.
  control_.script("/slow.json", Json{{"status", 200}, {"body", configWith({}, "slow")}, {"delay", 0.6}});
  control_.script("/fast.json", 200, configWith({}, "fast"));
  auto config = service({src("/slow.json"), src("/fast.json")});
  auto c = await(config->fetchConfig());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->crisp, "fast");
}

TEST_F(ConfigServiceTest, TheFirstHostToAnswerBecomesThePanelBase) {
  // Entries with a path are probed as they are: one slow, one whose JSON
  // does not parse; the plain host, listed after them, answers first.
  const std::string host = "http://" + fake_.url().authority().toStdString();
  control_.script("/slow/guest/comm/config", Json{{"status", 200}, {"body", {{"data", Json::object()}}}, {"delay", 0.6}});
  // Answers with status 200 but no JSON, so a good status alone must not settle the search.
  control_.script("/broken/guest/comm/config", 200, "{not json");
  control_.script("/config.json", 200,
                  configWith({"", "http://127.0.0.1:1", host + "/slow", host + "/broken", host + "/",
                              "panel.example.test", "http://panel.example.test"}));

  auto config = service({src("/config.json")});
  ASSERT_TRUE(await(config->checkAvailability()));
  // The winner is the entry `host + "/"`: its slash is dropped and "/api/v1" added. The client's
  // own base, checked below, has a closing slash because `setBaseUrl` adds one.
  EXPECT_EQ(config->apiBaseUrl(), host + "/api/v1");
  EXPECT_EQ(config->errorCode(), std::nullopt);
  EXPECT_EQ(panel_.baseUrl(), fake_.url("/api/v1/"));
  // The panel client now reaches the account there.
  ASSERT_TRUE(await(panel_.login("user@example.test", "secret1")));
  // Needs both results of the steps before: the base found by discovery and the token saved by the
  // login.
  EXPECT_TRUE(await(panel_.fetchUserInfo()));

  // With the quick host gone, the slow one wins; the broken one never does.
  control_.script("/config.json", 200, configWith({host + "/broken", host + "/slow"}));
  // The second check fetches the configuration again although one is kept, which is how the new
  // script takes effect.
  ASSERT_TRUE(await(config->checkAvailability()));
  EXPECT_EQ(config->apiBaseUrl(), host + "/slow");
}

TEST_F(ConfigServiceTest, ErrorCodesAndWhatStaysInForce) {
  auto config = service({src("/config.json")});
  ASSERT_TRUE(await(config->checkAvailability()));
  const auto base = config->apiBaseUrl();
  ASSERT_TRUE(base);

  // The fetch succeeds and names no host, so the code must be `apiHost` and not `config`.
  control_.script("/config.json", 200, configWith({}));
  EXPECT_FALSE(await(config->checkAvailability()));
  EXPECT_EQ(config->errorCode(), ConfigError::apiHost);
  EXPECT_EQ(errorCodeName(*config->errorCode()), std::string("API_HOST_ERROR"));

  control_.script("/config.json", 500, "down");
  EXPECT_FALSE(await(config->checkAvailability()));
  EXPECT_EQ(config->errorCode(), ConfigError::config);
  EXPECT_EQ(config->apiBaseUrl(), base) << "a failed discovery keeps the base in force";
  EXPECT_TRUE(config->remoteConfig()) << "and the last configuration";
  EXPECT_EQ(panel_.baseUrl(), fake_.url("/api/v1/"));
}

TEST_F(ConfigServiceTest, UpdateAddressFromTheConfigurationElseTheBuiltInOne) {
  // With no source the fetch fails, and the address falls back to `updateUrl` from the settings.
  auto none = service({});
  EXPECT_EQ(await(none->updateManifestUrl()), fake_.url("/update.json"));
  auto config = service({src("/config.json")});
  EXPECT_EQ(str(await(config->updateManifestUrl())), "http://" + fake_.url().authority().toStdString() + "/update.json");
  auto update = await(panel_.checkAppUpdate(await(config->updateManifestUrl()), "amd"));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "9.1.0");
  EXPECT_EQ(update->downloadUrl, str(fake_.url("/dl/app-amd.dmg")));
}

// A configuration naming a local file as its manifest: the address is kept as
// given, and the check reads nothing and finds no update.
TEST_F(ConfigServiceTest, ANonWebManifestAddressIsAFailedCheck) {
  const QString secret = QDir::temp().filePath("quarn-manifest-" + QString::number(QCoreApplication::applicationPid()));
  {
    QFile f(secret);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file would offer version 99.0.0 if it were read, so an empty result below means that its
    // content was not used.
    f.write(R"({"version": "99.0.0", "download_url": "https://files.example.test/x.dmg"})");
  }
  Json c = configWith({"http://" + fake_.url().authority().toStdString()});
  const QUrl local = QUrl::fromLocalFile(secret);
  c["UpdateUrl"] = str(local);
  control_.script("/local-manifest.json", 200, c);
  auto config = service({src("/local-manifest.json")});
  const QUrl url = await(config->updateManifestUrl());
  EXPECT_EQ(url, local);
  EXPECT_EQ(await(panel_.checkAppUpdate(url, "amd")), std::nullopt);
  QFile::remove(secret);
}

TEST_F(ConfigServiceTest, DisposeClosesTheClientOnce) {
  auto config = service({src("/config.json")});
  config->dispose();
  config->dispose();
  EXPECT_TRUE(config->isDisposed());
  // A fetch after disposal must still finish, with the ordinary error, and not leave the caller
  // waiting.
  EXPECT_EQ(await(config->fetchConfig()).error(), "所有配置源都失败");
}

TEST(ConfigDecodingTest, Base64JsonAndTxtReplies) {
  const Json c = configWith({"https://a.example.test"});
  EXPECT_EQ(decodeConfigData(c.dump()), c);
  EXPECT_EQ(decodeConfigData("\n  " + base64(c) + " \n"), c);
  const std::string urlSafe = QByteArray::fromStdString(c.dump()).toBase64(QByteArray::Base64UrlEncoding).toStdString();
  EXPECT_EQ(decodeConfigData(urlSafe), c);
  EXPECT_EQ(decodeConfigData(QByteArray("[1,2]").toBase64().toStdString()), std::nullopt) << "base64 of no object";
  EXPECT_EQ(decodeConfigData(QByteArray("\xff\xfe{}").toBase64().toStdString()), std::nullopt) << "not UTF-8";
  EXPECT_EQ(decodeConfigData("not json"), std::nullopt);

  const std::string b = base64(c);
  // The base64 text is cut in two to be spread over two TXT answers. An answer of type 5 stands
  // between them and must be skipped, and the second half is itself split after three characters
  // into two quoted strings, so quotes and the space between must go before joining.
  const std::string half1 = b.substr(0, b.size() / 2), half2 = b.substr(b.size() / 2);
  const Json reply = {{"Status", 0},
                      {"Answer",
                       {{{"type", 16}, {"data", "\"" + half1 + "\""}},
                        {{"type", 5}, {"data", "alias.example.test."}},
                        {{"type", 16}, {"data", "\"" + half2.substr(0, 3) + "\" \"" + half2.substr(3) + "\""}}}}};
  auto joined = configFromDnsReply(reply);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->hosts, std::vector<std::string>{"https://a.example.test"});
  // In turn: no "Answer", an empty one, no TXT record, "data" that is no text, "Answer" that is no
  // list, and only half of the base64 text.
  const std::vector<Json> refused = {
      Json{{"Status", 0}},
      Json{{"Answer", Json::array()}},
      Json{{"Answer", {{{"type", 5}, {"data", "x."}}}}},
      Json{{"Answer", {{{"type", 16}, {"data", 7}}}}},
      Json{{"Answer", "x"}},
      Json{{"Answer", {{{"type", 16}, {"data", "\"" + half1 + "\""}}}}},
  };
  for (const auto& r : refused) EXPECT_FALSE(configFromDnsReply(r)) << r.dump();
}

TEST(ConfigDecodingTest, PanelBaseForEachFormOfHostEntry) {
  // The function works on the text alone. An entry without a scheme still gets "/api/v1" here,
  // although `isAllowedPanelBase` would refuse the result, and "/x/api" stays as it is because it
  // already has a path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://panel.example.test", "https://panel.example.test/api/v1"},
      {"https://panel.example.test/", "https://panel.example.test/api/v1"},
      {" http://127.0.0.1:8080 ", "http://127.0.0.1:8080/api/v1"},
      {"https://panel.example.test/api/v1/", "https://panel.example.test/api/v1"},
      {"https://panel.example.test/x/api", "https://panel.example.test/x/api"},
      {"panel.example.test", "panel.example.test/api/v1"},
      {"", std::nullopt},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(panelBaseForHost(entry), want) << entry;
}

TEST(ConfigSettingsTest, EnvironmentReplacesTheBuiltInValues) {
  const ConfigSettings d = ConfigSettings::defaults();
  ASSERT_EQ(d.sources.size(), 3u);
  EXPECT_TRUE(d.sources[0].starts_with("http://"));
  EXPECT_TRUE(d.sources[1].starts_with("https://"));
  EXPECT_EQ(d.resolvers.size(), 2u);
  EXPECT_TRUE(d.updateUrl.starts_with("https://") && d.updateUrl.ends_with("/update.json"));

  // Spaces around entries and the blank entry between the commas must disappear, which leaves two
  // sources.
  qputenv("QUARN_CONFIG_SOURCES", " http://127.0.0.1:9/a.json, ,cfg.example.test ");
  qputenv("QUARN_DOH_RESOLVERS", "http://127.0.0.1:9,127.0.0.1:10");
  qputenv("QUARN_UPDATE_URL", "http://127.0.0.1:9/update.json");
  const ConfigSettings e = ConfigSettings::fromEnvironment();
  // Cleared before the checks, so that the last line sees the built-in values again; it also shows
  // that the environment is read anew on each call.
  qunsetenv("QUARN_CONFIG_SOURCES");
  qunsetenv("QUARN_DOH_RESOLVERS");
  qunsetenv("QUARN_UPDATE_URL");
  EXPECT_EQ(e.sources, (std::vector<std::string>{"http://127.0.0.1:9/a.json", "cfg.example.test"}));
  EXPECT_EQ(e.resolvers, (std::vector<std::string>{"http://127.0.0.1:9", "127.0.0.1:10"}));
  EXPECT_EQ(e.updateUrl, "http://127.0.0.1:9/update.json");
  EXPECT_EQ(ConfigSettings::fromEnvironment().sources, d.sources);
}

}  // namespace
}  // namespace app::api
