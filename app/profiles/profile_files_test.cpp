/*
 * Tests the profile store against a local HTTP server and a temporary home directory, with real
 * files and real requests. The fixture replaces the engine's check by a text the test sets, which
 * makes refusals easy to produce, and fixes the clock so that dates compare exactly. A derived
 * fixture puts the real engine behind the same store, to show what it accepts and refuses. Most
 * failure tests place an old file first and then look for its unchanged content. The header
 * parsers are tested on their own, without server or files.
 */
#include "app/profiles/profile_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QNetworkProxyFactory>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/common/path.h"
#include "app/common/preferences.h"
#include "app/common/test_application.h"
#include "app/core/controller.h"
#include "app/core/service.h"
#include "app/core/test_support.h"
#include "app/http/proxy_routing.h"
#include "app/http/request.h"
#include "app/testing/http_server.h"

namespace app::profiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::await;
using core::testing::freshDir;
using core::testing::readText;
using core::testing::waitUntil;
using models::Profile;
using models::SubscriptionInfo;
using testing::HttpServer;
using testing::ServedRequest;

// Masks off the file type and leaves the permission bits.
unsigned mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

/// The failure text of a future that is expected to fail.
template <class T>
std::string failure(QFuture<T> f) {
  // The texts in angle brackets tell a hang and an unexpected success apart from a real error
  // message.
  if (!waitUntil([&] { return f.isFinished(); })) return "<did not finish>";
  try {
    // Rethrows the exception held by the future. It does not block, as the future has already
    // finished.
    f.waitForFinished();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

// The expected figures stand in the order upload, download, total, expire.
TEST(SubscriptionHeaderTest, Figures) {
  struct Case {
    std::optional<std::string_view> header;
    SubscriptionInfo info;
  } cases[] = {
      {"upload=455; download=6174; total=90000; expire=86400", {455, 6174, 90000, 86400}},
      {"upload=1; total=x", {1, 0, 0, 0}},
      {std::nullopt, {0, 0, 0, 0}},
      {"upload= 5 ;upload=7;", {7, 0, 0, 0}},           // the later part wins; the empty last part is skipped
      {"UPLOAD=3; Total=4; other=9", {0, 0, 0, 0}},      // keys are exact
      {"total=3=4; expire; download=12a", {0, 0, 3, 0}},  // a part without "=" counts for nothing
      {"upload=99999999999999999999", {0, 0, 0, 0}},      // beyond the integers: absent
  };
  for (const auto& c : cases) EXPECT_EQ(formHString(c.header), c.info) << c.header.value_or("<none>");
}

TEST(SubscriptionHeaderTest, RepeatedHeaderLines) {
  // Only commas outside quotes separate lines. The two quoted file names below contain a comma and
  // still count as one line, the second one even after an escaped quote.
  EXPECT_EQ(headerLineCount("upload=1; total=2"), 1);
  EXPECT_EQ(headerLineCount("upload=1, upload=2"), 2);
  EXPECT_EQ(headerLineCount(R"(attachment; filename="a, b.yaml")"), 1);
  EXPECT_EQ(headerLineCount(R"(attachment; filename="a\", b.yaml")"), 1);
  EXPECT_EQ(headerLineCount("attachment; filename=a.yaml, attachment; filename=b.yaml"), 2);
}

TEST(ProfilesExtTest, GetProfileAndRunningRule) {
  std::vector<Profile> list(3);
  list[0].id = "a";
  list[1].id = "b";
  // A second "b" shows that the first match is the one returned.
  list[2].id = "b";
  list[2].url = "second";
  ASSERT_NE(getProfile(list, "b"), nullptr);
  // Compares addresses, so a copy of the right profile would not pass.
  EXPECT_EQ(getProfile(list, "b"), &list[1]);
  EXPECT_EQ(getProfile(list, "c"), nullptr);

  models::OverrideData data;
  // The rule is there before `enable` is set, so the empty result below is due to the switch
  // alone.
  data.rule.addedRules = {{"1", "DOMAIN,a.example,DIRECT"}};
  EXPECT_TRUE(data.runningRule().empty());  // not enabled
  data.enable = true;
  EXPECT_EQ(data.runningRule(), (std::vector<std::string>{"DOMAIN,a.example,DIRECT"}));
}

// Gives each test a store over its own home directory. `verdict_` is the engine's answer, where
// empty text accepts and any other text refuses, and `checked_` collects the content handed to the
// check.
class ProfileFilesTest : public ::testing::Test {
 protected:
  ProfileFilesTest() : home_(freshDir("profiles-home") + "/home"), paths_(common::AppDirs{home_, home_, home_}) {
    http::uninstallHttpOverrides();
    http::RequestOptions r;
    r.downloadUserAgent = [] { return std::string("Wexmont/v1.2.3 korvo-sorrel Platform/macos"); };
    request_ = std::make_unique<http::Request>(r);
    files_ = std::make_unique<ProfileFiles>(options());
  }
  // The callbacks refer to the fixture, so a test can change `verdict_` between two updates of the
  // same store.
  ProfileFilesOptions options() {
    ProfileFilesOptions o;
    o.paths = &paths_;
    o.download = [this](const std::string& url) { return request_->getFileResponseForUrl(url); };
    o.validate = [this](const QByteArray& bytes) {
      checked_.push_back(bytes);
      // Already finished when returned, so the check adds no waiting of its own.
      return QtFuture::makeReadyFuture(verdict_);
    };
    // A fixed time lets the tests compare lastUpdateDate exactly.
    o.now = [] { return common::DateTime(1'700'000'000'000'000, false); };
    return o;
  }
  fs::path file(const std::string& id) const { return fs::path(home_) / "profiles" / (id + ".yaml"); }
  Profile profile(const std::string& id, const QUrl& url) const {
    Profile p;
    p.id = id;
    p.url = url.toString().toStdString();
    return p;
  }

  // Declared first, so the application object is built before the members below and destroyed
  // after them.
  common::TestApplication qt_;
  std::string home_;
  common::AppPath paths_;
  std::unique_ptr<http::Request> request_;
  // Uses `paths_` and `request_` through its options, so it stands after them and is destroyed
  // first.
  std::unique_ptr<ProfileFiles> files_;
  std::vector<QByteArray> checked_;
  std::string verdict_;
};

TEST_F(ProfileFilesTest, UpdateTakesLabelAndFiguresAndWritesPrivately) {
  HttpServer server([](const ServedRequest& r) -> std::optional<QByteArray> {
    QByteArray headers = "subscription-userinfo: upload=455; download=6174; total=90000; expire=86400\r\n";
    // Only /named sends a file name, which leaves /plain to fall back on the id.
    if (r.target.startsWith("/named")) headers += "Content-Disposition: attachment; filename*=UTF-8''My%20Sub.yaml\r\n";
    return HttpServer::reply(200, "mixed-port: 7890\n", headers);
  });

  const Profile updated = await(files_->update(profile("data", server.url("/named?token=t"))));
  // The %20 of the extended file name is decoded to a space.
  EXPECT_EQ(updated.label, "My Sub.yaml");
  EXPECT_EQ(updated.subscriptionInfo, (SubscriptionInfo{455, 6174, 90000, 86400}));
  EXPECT_EQ(updated.lastUpdateDate, common::DateTime(1'700'000'000'000'000, false));
  // One check only, on the same bytes that the file holds afterwards.
  EXPECT_EQ(checked_, (std::vector<QByteArray>{"mixed-port: 7890\n"}));
  EXPECT_EQ(readText(file("data")), "mixed-port: 7890\n");
  // Owner only: 0600 for the file, 0700 for its directory and for the home above it.
  EXPECT_EQ(mode(file("data")), 0600u);
  EXPECT_EQ(mode(fs::path(home_) / "profiles"), 0700u);
  EXPECT_EQ(mode(home_), 0700u);
  // The text from `downloadUserAgent` must reach the server unchanged.
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Wexmont/v1.2.3 korvo-sorrel Platform/macos");

  // A label of its own stays; without a label or a file name the id is taken.
  Profile labelled = profile("p2", server.url("/named"));
  labelled.label = "Mine";
  EXPECT_EQ(await(files_->update(labelled)).label, "Mine");
  EXPECT_EQ(await(files_->update(profile("p3", server.url("/plain")))).label, "p3");
}

TEST_F(ProfileFilesTest, NamesAndContentThatAreNotUtf8ComeInWellFormedAndTheSettingsSave) {
  struct Case {
    QByteArray disposition;
    std::string label;
  };
  // The first name decodes to the bytes FF and FE. Neither is valid UTF-8, so each becomes U+FFFD,
  // written EF BF BD. The second name is readable GBK text and is converted, not replaced.
  const Case cases[] = {
      {"attachment; filename*=UTF-8''%FF%FE.yaml", "\xEF\xBF\xBD\xEF\xBF\xBD.yaml"},
      {"attachment; filename=\"\xB6\xA9\xD4\xC4.yaml\"", "\xE8\xAE\xA2\xE9\x98\x85.yaml"},  // GBK
  };
  for (const Case& c : cases) {
    HttpServer server([&](const ServedRequest&) -> std::optional<QByteArray> {
      return HttpServer::reply(200, "proxies:\n  - {name: \"n\xFF\"}\n", "Content-Disposition: " + c.disposition + "\r\n");
    });
    // Both rows use the id "data", so the second update also replaces the first one's file.
    const Profile updated = await(files_->update(profile("data", server.url("/sub"))));
    EXPECT_EQ(updated.label, c.label);
    // The engine checks, and the file holds, the content with U+FFFD in place of the stray byte.
    EXPECT_EQ(checked_.back(), QByteArray("proxies:\n  - {name: \"n\xEF\xBF\xBD\"}\n"));
    EXPECT_EQ(readText(file("data")), "proxies:\n  - {name: \"n\xEF\xBF\xBD\"}\n");
    // The settings that hold the profile write, and read back the same label.
    auto store = std::make_shared<common::MemoryPreferenceStore>();
    common::Preferences prefs(store);
    models::Config config;
    config.profiles = {updated};
    ASSERT_TRUE(prefs.saveConfig(config));
    EXPECT_EQ(prefs.getConfig().value().value().profiles.at(0).label, c.label);
  }
}

TEST_F(ProfileFilesTest, FailedUpdatesKeepTheOldFile) {
  // The server reads both variables at each request, so every step below can set up one cause of
  // failure and ask again.
  int status = 200;
  QByteArray extra;
  HttpServer server([&](const ServedRequest&) { return HttpServer::reply(status, "new: content\n", extra); });
  fs::create_directories(file("p").parent_path());
  // Written past the store, this is the content that each failure must leave in place.
  std::ofstream(file("p")) << "old: content\n";
  const Profile p = profile("p", server.url("/sub?token=secret"));

  verdict_ = "yaml: line 1: did not find expected key";
  EXPECT_EQ(failure(files_->update(p)), verdict_);
  // A check that got no answer fails the update just as a refusal does.
  verdict_ = core::validationUnanswered();
  EXPECT_EQ(failure(files_->update(p)), verdict_);
  // The check accepts again, so the failures that follow have other causes.
  verdict_.clear();

  status = 500;
  const std::string text = failure(files_->update(p));
  // The message names the server but not the path or the token of the URL.
  EXPECT_EQ(text, "status 500 (http://127.0.0.1:" + std::to_string(server.port()) + ")");
  status = 200;
  // Download and status are good again, so the repeated header alone makes this update fail.
  extra = "Subscription-Userinfo: upload=1\r\nSubscription-Userinfo: upload=2\r\n";
  EXPECT_EQ(failure(files_->update(p)), "the subscription reply sends the header subscription-userinfo more than once");
  EXPECT_EQ(readText(file("p")), "old: content\n");
  EXPECT_EQ(checked_.size(), 2u);  // neither the failed download nor the doubled header reached the engine
}

TEST_F(ProfileFilesTest, ReadingCreatesNothing) {
  const Profile p = profile("absent", QUrl());
  EXPECT_FALSE(files_->getFile(p));
  EXPECT_FALSE(files_->readFile(p));
  EXPECT_FALSE(files_->check(p));
  EXPECT_FALSE(files_->profileLastModified(p));
  // Looking for a missing file must not create even the directory it would be in.
  EXPECT_FALSE(fs::exists(fs::path(home_) / "profiles"));

  fs::create_directories(file("x").parent_path());
  std::ofstream(file("x")) << "a: 1\n";
  // Reading does not need a URL.
  const Profile x = profile("x", QUrl());
  EXPECT_EQ(files_->getFile(x), file("x").string());
  EXPECT_EQ(files_->readFile(x), QByteArray("a: 1\n"));
  const auto modified = files_->profileLastModified(x);
  ASSERT_TRUE(modified);
  const auto nowMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  // One minute of tolerance, in microseconds, allows for a slow machine and for coarser file
  // times.
  EXPECT_LE(std::abs(*modified - nowMicros), 60'000'000);  // written just now

  // Ids that are not plain names have no file at all.
  EXPECT_FALSE(files_->check(profile("../x", QUrl())));
}

TEST_F(ProfileFilesTest, CheckAndUpdateOnlyFetchesMissingFilesWithAUrl) {
  HttpServer server([](const ServedRequest&) { return HttpServer::reply(200, "fresh: 1\n"); });
  // No file and no URL: the call succeeds and does nothing.
  await(files_->checkAndUpdate(profile("nourl", QUrl())));
  EXPECT_FALSE(fs::exists(file("nourl")));
  fs::create_directories(file("kept").parent_path());
  std::ofstream(file("kept")) << "old: 1\n";
  // The server would send "fresh: 1", so the old text below shows that an existing file is not
  // downloaded again.
  await(files_->checkAndUpdate(profile("kept", server.url("/"))));
  EXPECT_EQ(readText(file("kept")), "old: 1\n");
  // Tested before the last case, which is the only one that may reach the server.
  EXPECT_TRUE(server.requests().empty());
  await(files_->checkAndUpdate(profile("fetched", server.url("/"))));
  EXPECT_EQ(readText(file("fetched")), "fresh: 1\n");
}

TEST_F(ProfileFilesTest, AutoUpdateByAgeGoesOnPastFailures) {
  HttpServer server([](const ServedRequest& r) {
    return r.target == "/broken" ? HttpServer::reply(500, "") : HttpServer::reply(200, "ok: 1\n");
  });
  const common::DateTime now(1'700'000'000'000'000, false);
  std::vector<Profile> list;
  // Each profile is due after one hour. The age is turned into microseconds, 60'000'000 to the
  // minute, and no age means that the profile was never updated.
  auto add = [&](const std::string& id, const QString& path, std::optional<std::int64_t> updatedMinutesAgo) {
    Profile p = profile(id, server.url(path));
    p.autoUpdateDuration = std::chrono::hours(1);
    if (updatedMinutesAgo) p.lastUpdateDate = common::DateTime(now.microsSinceEpoch() - *updatedMinutesAgo * 60'000'000, false);
    list.push_back(p);
  };
  // The failing profile stands first, so the pass has to get beyond it to reach "stale". At 61
  // minutes "stale" is due, at 59 "fresh" is not.
  add("broken", "/broken", std::nullopt);
  add("stale", "/stale", 61);
  add("fresh", "/fresh", 59);
  add("never", "/never", std::nullopt);
  // Without a date this profile would be due like "broken", so only the switch keeps it out.
  list.back().autoUpdate = false;
  core::testing::LogCapture log;
  std::vector<std::string> stored;
  await(files_->autoUpdate(list, [&](const Profile& p) { stored.push_back(p.id); }));
  // `store` receives successful updates only, so "broken" is missing here.
  EXPECT_EQ(stored, (std::vector<std::string>{"stale"}));
  EXPECT_TRUE(log.has("auto-update of profile broken failed", enums::LogLevel::warning));
  // The requests are those of "broken" and "stale". The other two profiles are not downloaded.
  EXPECT_EQ(server.requests().size(), 2u);
}

/// The engine's own check of the content, through the engine link.
class EngineProfileTest : public ProfileFilesTest {
 protected:
  // The base constructor has already made a store with the settable verdict. It is replaced here
  // by one that asks the engine and keeps the other options.
  EngineProfileTest() : link_(paths_, clock_, QUARNCORE_PATH) {
    EXPECT_EQ(link_.service.initServer(), "");
    ProfileFilesOptions o = options();
    o.validate = [this](const QByteArray& bytes) { return link_.controller.validateConfigFormBytes(bytes); };
    files_ = std::make_unique<ProfileFiles>(o);
  }

  // Stands before `link_`, whose constructor takes it.
  common::ManualScheduler clock_;
  core::testing::EngineLink link_;
};

TEST_F(EngineProfileTest, TheEngineDecidesWhatReplacesTheFile) {
  // The server captures this by reference, so each update receives the text set last.
  QByteArray body = "mixed-port: 7891\nmode: global\n";
  HttpServer server([&](const ServedRequest&) { return HttpServer::reply(200, body); });
  const Profile p = profile("data", server.url("/sub"));

  ASSERT_EQ(await(link_.controller.preload()), "");
  ASSERT_TRUE(await(link_.controller.init(14)));  // the engine reads files only below its home
  await(files_->update(p));
  EXPECT_EQ(readText(file("data")), body.toStdString());

  // The list is never closed, so this is not valid YAML and the refusal comes from the engine's
  // own parser.
  body = "mode: [unclosed\n";
  EXPECT_NE(failure(files_->update(p)), "<no failure>");
  EXPECT_EQ(readText(file("data")), "mixed-port: 7891\nmode: global\n");
  // Neither the accepted nor the refused content may leave a file behind in the temp directory.
  EXPECT_TRUE(fs::is_empty(fs::path(home_) / "temp"));
}

// A subscription as they are commonly written, numbers where the
// configuration takes texts (a secret, sniffer ports), is taken whole, and
// reads back with those values as their texts; a list where a text belongs
// is still refused and keeps the file there was.
TEST_F(EngineProfileTest, NumbersWhereTextsBelongAreImported) {
  // Read as a number and printed again, 012345 would lose its leading zero. The comparison with
  // "012345" below therefore shows that the spelling in the file is kept.
  const QByteArray numeric =
      "mixed-port: 7891\nsecret: 012345\ninterface-name: 0\n"
      "sniffer:\n  enable: true\n  sniff:\n    HTTP: {ports: [80, 8080-8880]}\n    TLS: {ports: [443]}\n"
      "rules: ['MATCH,DIRECT']\n";
  QByteArray body = numeric;
  HttpServer server([&](const ServedRequest&) { return HttpServer::reply(200, body); });
  const Profile p = profile("numeric", server.url("/sub"));

  ASSERT_EQ(await(link_.controller.preload()), "");
  ASSERT_TRUE(await(link_.controller.init(14)));
  await(files_->update(p));
  // The file keeps the numbers as they were sent. They become texts only when the engine reads
  // them.
  ASSERT_EQ(readText(file("numeric")), numeric.toStdString());
  const auto config = await(link_.controller.getConfig("numeric"));
  EXPECT_EQ(config["secret"], "012345") << config.dump();
  EXPECT_EQ(config["interface-name"], "0");
  // A single port and a range stand side by side in one list, and both come back as texts.
  EXPECT_EQ(config["sniffer"]["sniff"]["HTTP"]["ports"], nlohmann::ordered_json::array({"80", "8080-8880"}));
  EXPECT_EQ(config["sniffer"]["sniff"]["TLS"]["ports"], nlohmann::ordered_json::array({"443"}));

  // The same number inside a list is refused, so the leniency covers single values and not every
  // type.
  body = "secret: [12345]\n";
  // The engine's message reaches the caller word for word.
  EXPECT_EQ(failure(files_->update(p)), "'secret' expected type 'string', got unconvertible type '[]interface {}'");
  EXPECT_EQ(readText(file("numeric")), numeric.toStdString());
}

}  // namespace
}  // namespace app::profiles
