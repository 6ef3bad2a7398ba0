/*
 * Checks the configuration build at three depths: the overlay and its helpers as plain functions,
 * the whole generator over a faked profile reading, and the generator joined to a real engine
 * program. Futures complete through the event loop, so the tests that wait on one create a
 * TestApplication first and use `await`, which turns the loop. The secret store is shared by the
 * whole process, so the fixture installs an empty one for each of its tests. Script bounds run on
 * a virtual clock that moves only when a test advances it.
 */
#include "app/engine_config/config_generator.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/common/base/secret_store.h"
#include "app/common/path.h"
#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/core/controller.h"
#include "app/core/service.h"
#include "app/core/test_support.h"
#include "app/engine_config/script_runner.h"
#include "app/testing/isolation.h"

namespace app::engine_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::await;
using core::testing::freshDir;
using core::testing::readText;
using nlohmann::ordered_json;

// Comes from a compile definition naming the source directory, so UPDATE_GOLDEN rewrites the files
// there.
const fs::path kData = fs::path(QUARN_TEST_SOURCE_DIR) / "testdata";

// Both rule lists get the same two entries, so whichever one `runningRule` takes, the a and b
// rules are expected. The types then differ only in whether the profile's rules follow.
models::OverrideData overrideOf(enums::OverrideRuleType type) {
  models::OverrideData d;
  d.enable = true;
  d.rule.type = type;
  d.rule.overrideRules = {{"1", "DOMAIN,a.example,DIRECT"}, {"2", "DOMAIN,b.example,REJECT"}};
  d.rule.addedRules = d.rule.overrideRules;
  return d;
}

/// Compares with the golden file; UPDATE_GOLDEN=1 rewrites it instead.
void expectGolden(const ordered_json& out, const std::string& name) {
  const fs::path golden = kData / (name + ".golden.json");
  const std::string text = out.dump(2) + "\n";
  // The temporary stream closes at the end of the statement, so the comparison below already reads
  // the new text and passes. Without the variable, a missing golden file reads as "" and fails.
  if (std::getenv("UPDATE_GOLDEN")) std::ofstream(golden) << text;
  EXPECT_EQ(text, readText(golden)) << name;
}

TEST(OverlayConfigTest, GoldenConfigurations) {
  // Fixed directories, so the provider paths in the golden files do not depend on the machine.
  const common::AppPath paths(common::AppDirs{"/home/u/support", "/home/u/dl", "/opt/app"});
  // Input and golden names are separate because one input, "profile_dns", serves two cases with
  // different settings.
  struct Case {
    const char* input;
    const char* golden;
    std::function<void(models::KorvoConfig&, OverlayInputs&)> set;
  } cases[] = {
      // No DNS in the profile: the overlay's DNS with "system://" last; hosts lists; rules added in front.
      {"no_dns", "no_dns",
       [](models::KorvoConfig& o, OverlayInputs& in) {
         // The three values cover the splitting: a comma with a space gives a list of two, a
         // single address stays a text, and a double semicolon gives two entries without an empty
         // one between.
         o.hosts = {{"multi.example", "192.0.2.1, 198.51.100.2"}, {"single.example", "192.0.2.1"},
                    {"kept.example", "192.0.2.6;;192.0.2.7"}};
         in.overrideData = overrideOf(enums::OverrideRuleType::added);
       }},
      // The profile's own DNS stays (with "system://" appended); override rules replace the profile's; TUN as sent.
      {"profile_dns", "profile_dns",
       [](models::KorvoConfig& o, OverlayInputs& in) {
         in.appendSystemDns = true;
         in.overrideData = overrideOf(enums::OverrideRuleType::override);
         o.tun.enable = true;
         o.tun.routeAddress = {"192.0.2.0/24"};
         o.tun.stack = enums::TunStack::gvisor;
       }},
      // The DNS override replaces an enabled profile DNS, without "system://".
      {"profile_dns", "profile_dns_override", [](models::KorvoConfig&, OverlayInputs& in) { in.overrideDns = true; }},
      // Provider paths, sniffer ports, "profile", the controller, the user agent; a script turns the override off.
      {"providers", "providers",
       [](models::KorvoConfig& o, OverlayInputs& in) {
         o.externalController = enums::ExternalControllerStatus::open;
         o.globalUa = "my-agent";
         o.logLevel = enums::LogLevel::debug;
         o.mode = enums::Mode::global;
         o.geodataLoader = enums::GeodataLoader::standard;
         in.overrideData = overrideOf(enums::OverrideRuleType::added);
         in.scriptSelected = true;
       }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a setting made by one cannot reach the next.
    models::KorvoConfig overlay;
    OverlayInputs in;
    in.profileId = "data";
    c.set(overlay, in);
    const auto raw = ordered_json::parse(readText(kData / (std::string(c.input) + ".in.json")));
    expectGolden(overlayConfig(raw, overlay, in, paths), c.golden);
  }
}

TEST(OverlayConfigTest, ControllerSecretAndUnsupportedDnsMode) {
  const common::AppPath paths(common::AppDirs{"/home/u/support", "/home/u/dl", "/opt/app"});
  // Each row gives the profile's map, the app's secret and the value expected under "secret"
  // afterwards.
  struct Case {
    const char* raw;
    const char* secret;
    ordered_json want;  // null: no "secret" key
  } cases[] = {
      {R"({})", "app-secret", "app-secret"},                          // written while the controller is closed too
      {R"({"secret":"own"})", "app-secret", "own"},                 // the profile's own wins
      {R"({"secret":""})", "app-secret", "app-secret"},             // an empty one is none
      {R"({"secret":7})", "app-secret", "app-secret"},              // not a text
      {R"({})", "", nullptr},
  };
  for (const auto& c : cases) {
    OverlayInputs in;
    in.secret = c.secret;
    const ordered_json out = overlayConfig(ordered_json::parse(c.raw), models::KorvoConfig{}, in, paths);
    // The key is looked for first because `operator[]` on a const object requires it to exist. A
    // missing key is read as null, which matches the last row, where neither side has a secret.
    EXPECT_EQ(out.contains("secret") ? out["secret"] : ordered_json(), c.want) << c.raw;
  }

  // A stored "hosts" mode, which the engine refuses, leaves "enhanced-mode" out.
  models::KorvoConfig overlay;
  overlay.dns.enhancedMode = enums::DnsMode::hosts;
  // The empty map has no DNS enabled, so the overlay's own section is written and can be inspected
  // here.
  const ordered_json out = overlayConfig(ordered_json::object(), overlay, OverlayInputs{}, paths);
  EXPECT_FALSE(out["dns"].contains("enhanced-mode"));
  // Shows that only the mode is dropped and the rest of the section is still written.
  EXPECT_EQ(out["dns"]["listen"], "127.0.0.1:1053");
  // The same overlay with a supported mode keeps the key, so the omission belongs to `hosts`
  // alone.
  overlay.dns.enhancedMode = enums::DnsMode::redirHost;
  EXPECT_EQ(overlayConfig(ordered_json::object(), overlay, OverlayInputs{}, paths)["dns"]["enhanced-mode"],
            "redir-host");

  // A default nameserver list stored empty is written as the built-in one,
  // which the engine needs; a list with entries is written as it is.
  overlay.dns.defaultNameserver.clear();
  EXPECT_EQ(overlayConfig(ordered_json::object(), overlay, OverlayInputs{}, paths)["dns"]["default-nameserver"],
            ordered_json(models::Dns{}.defaultNameserver));
  overlay.dns.defaultNameserver = {"127.0.0.53"};
  EXPECT_EQ(overlayConfig(ordered_json::object(), overlay, OverlayInputs{}, paths)["dns"]["default-nameserver"],
            ordered_json({"127.0.0.53"}));
}

TEST(ControllerSecretTest, MadeOnceAsHexAndKeptInTheSecretStore) {
  auto store = std::make_shared<common::MemorySecretStore>();
  common::installSecretStore(store);
  const std::string secret = controllerSecret();
  // 32 bytes at two hex digits each.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(store->entries().at(kControllerSecretKey), secret);
  // The second call finds the stored entry and must not draw new bytes.
  EXPECT_EQ(controllerSecret(), secret);
  common::installSecretStore(std::make_shared<common::MemorySecretStore>());
  EXPECT_NE(controllerSecret(), secret);  // a fresh store gets a fresh one
}

TEST(OverlayConfigTest, SplitAddresses) {
  EXPECT_EQ(splitAddresses("192.0.2.1, 198.51.100.2"), ordered_json({"192.0.2.1", "198.51.100.2"}));
  EXPECT_EQ(splitAddresses("192.0.2.1"), ordered_json("192.0.2.1"));
  // The space and the semicolon end the same single piece, so the count stays at one.
  EXPECT_EQ(splitAddresses(" 192.0.2.1 ;"), ordered_json(" 192.0.2.1 ;"));  // one piece: the text unchanged
  EXPECT_EQ(splitAddresses("a;b c,,d"), ordered_json({"a", "b", "c", "d"}));
  // No piece at all also returns the input: an empty text, not an empty list.
  EXPECT_EQ(splitAddresses(""), ordered_json(""));
}

// The member order matters. `qt_` comes first, so the application exists before the other members
// and outlives them; `home_` precedes `paths_`, which is built from it; `generator_` comes last
// and is destroyed first, because its options point at the clock, the paths and the fixture
// itself.
class GeneratorTest : public ::testing::Test {
 protected:
  // `freshDir` makes only the outer directory; "/home" is left to be created later, which lets a
  // test check the permissions it receives.
  GeneratorTest() : home_(freshDir("gen") + "/home"), paths_(common::AppDirs{home_, home_, home_}) {
    models::Profile p;
    p.id = "data";
    p.selectedMap = {{"Proxy", "node-a"}};
    p.overrideData = overrideOf(enums::OverrideRuleType::added);
    config_.profiles = {p};
    config_.currentProfileId = "data";
    config_.appSetting.testUrl = "http://127.0.0.1:9/t";
    // Uses the key "rule", as `getProfileConfig` expects of the engine. The port 1 differs from
    // the app's, so a test can tell which of the two was written.
    raw_ = ordered_json::parse(R"({"mixed-port":1,"mode":"rule","rule":["MATCH,DIRECT"]})");
    common::installSecretStore(std::make_shared<common::MemorySecretStore>());
    generator_ = std::make_unique<ConfigGenerator>(options());
  }
  ConfigGeneratorOptions options() {
    ConfigGeneratorOptions o;
    o.paths = &paths_;
    // The explicit return type keeps this a reference; a deduced one would be a copy, and the
    // reference made from it would dangle. Since the settings are read at each build, a test can
    // change `config_` between builds.
    o.config = [this]() -> const models::Config& { return config_; };
    o.getConfig = [this](const std::string& id) {
      asked_.push_back(id);
      // A test makes the profile reading fail by setting `raw_` to something other than an object.
      if (!raw_.is_object()) {
        return QtFuture::makeExceptionalFuture<ordered_json>(std::make_exception_ptr(std::runtime_error("yaml: bad")));
      }
      return QtFuture::makeReadyFuture(raw_);
    };
    o.showNotifier = [this](const std::string& t) { notices_.push_back(t); };
    o.scheduler = &clock_;
    return o;
  }
  // Replaces the whole list, so exactly one script exists, and its id matches the selected one.
  void selectScript(const std::string& content) {
    config_.scriptProps.scripts = {{"s1", "Script", content}};
    config_.scriptProps.currentId = "s1";
  }
  // Throws when the file is missing or is not JSON, so a build that wrote nothing fails the test.
  ordered_json written() { return ordered_json::parse(readText(fs::path(home_) / "config.json")); }

  common::TestApplication qt_;
  common::ManualScheduler clock_;
  std::string home_;
  common::AppPath paths_;
  models::Config config_;
  ordered_json raw_;
  std::vector<std::string> asked_;
  std::vector<std::string> notices_;
  std::unique_ptr<ConfigGenerator> generator_;
};

TEST_F(GeneratorTest, WritesTheOverlaidProfileCompactAndPrivate) {
  // The empty text means that the write succeeded.
  ASSERT_EQ(await(generator_->genConfigFile(config_.patchKorvoConfig)), "");
  EXPECT_EQ(asked_, std::vector<std::string>{"data"});
  const auto out = written();
  // The two app rules stand before the profile's own, as the type `added` asks.
  EXPECT_EQ(out["rule"], ordered_json({"DOMAIN,a.example,DIRECT", "DOMAIN,b.example,REJECT", "MATCH,DIRECT"}));
  EXPECT_FALSE(out.contains("rules"));
  // The app's port has replaced the 1 in the profile's reading.
  EXPECT_EQ(out["mixed-port"], 7890);
  EXPECT_EQ(out["profile"]["store-selected"], false);
  EXPECT_EQ(readText(fs::path(home_) / "config.json").find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(home_) / "config.json").c_str(), &st), 0);
  // Owner access only: the file carries the controller secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto params = getSetupParams(config_);
  EXPECT_EQ(params.selectedMap, (models::StringMap{{"Proxy", "node-a"}}));
  EXPECT_EQ(params.testUrl, "http://127.0.0.1:9/t");

  // Without a current profile the build still succeeds, and its empty map overwrites the file
  // written above.
  config_.currentProfileId.reset();
  ASSERT_EQ(await(generator_->genConfigFile(config_.patchKorvoConfig)), "");
  EXPECT_EQ(written(), ordered_json::object());
  EXPECT_TRUE(getSetupParams(config_).selectedMap.empty());
}

TEST_F(GeneratorTest, AScriptRewritesTheMapAndTurnsTheOverrideOff) {
  selectScript(R"(function main(c){c.mode="global";return c})");
  ASSERT_EQ(await(generator_->genConfigFile(config_.patchKorvoConfig)), "");
  auto out = written();
  EXPECT_EQ(out["mode"], "rule");  // the overlay's mode is laid over the script's
  // The fixture's override is enabled, yet its two rules are absent because a script is selected.
  EXPECT_EQ(out["rule"], ordered_json({"MATCH,DIRECT"}));
  // The profile's reading has no such key; it was added before the script ran.
  EXPECT_TRUE(out["proxy-providers"].is_object());

  // Called without the overlay, this stage shows the mode that the script set, along with the
  // added "proxy-providers".
  const auto evaluated = await(generator_->handleEvaluate(ordered_json::parse(R"({"mode":"rule"})")));
  EXPECT_EQ(evaluated, ordered_json::parse(R"({"mode":"global","proxy-providers":{}})"));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(GeneratorTest, FailedBuildsShowANoticeAndWriteAnEmptyObject) {
  // Each script fails in a different way: a throw, a number, a list, source that does not parse,
  // and no `main`. The list [1] appears as 1 in its notice because that is how JavaScript turns it
  // into text.
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {"function main(c){ throw new Error('boom') }", "Error: boom"},
      {"function main(c){ return 5 }", "the script's main returned 5, not an object"},
      {"function main(c){ return [1] }", "the script's main returned 1, not an object"},
      {"var x = ;", "SyntaxError"},
      {"function other(c){ return c }", "the script defines no function main"},
  };
  for (const auto& [script, notice] : scripts) {
    selectScript(script);
    // Cleared on each round, so the count below belongs to this script alone.
    notices_.clear();
    // Still the empty text: the failure has already become an empty object, and the result speaks
    // only for the write.
    ASSERT_EQ(await(generator_->genConfigFile(config_.patchKorvoConfig)), "");
    EXPECT_EQ(written(), ordered_json::object()) << script;
    ASSERT_EQ(notices_.size(), 1u) << script;
    // Searched for as a part, since the full text may say more than the expected words.
    EXPECT_NE(notices_[0].find(notice), std::string::npos) << notices_[0];
  }

  // With no script selected, the only failure left is that of the profile reading.
  config_.scriptProps.currentId.reset();
  raw_ = nullptr;  // the engine cannot read the profile
  notices_.clear();
  ASSERT_EQ(await(generator_->genConfigFile(config_.patchKorvoConfig)), "");
  EXPECT_EQ(written(), ordered_json::object());
  EXPECT_EQ(notices_, std::vector<std::string>{"yaml: bad"});

  // A file that cannot be written fails the set-up with its text.
  raw_ = ordered_json::object();
  // A directory in the file's place makes the write fail whatever the user's rights are. The old
  // file must go first, because a directory cannot be created over it.
  fs::remove(fs::path(home_) / "config.json");
  fs::create_directories(fs::path(home_) / "config.json");
  EXPECT_NE(await(generator_->genConfigFile(config_.patchKorvoConfig)), "");
}

TEST_F(GeneratorTest, TheProfileReachesTheScriptAsAValue) {
  // Text that would break out of a call pasted into the script's source stays a plain value.
  raw_ = ordered_json::parse(R"({"name":"x\"}); hit = 1; main({\"","rule":[]})");
  // If the name were pasted into the source, its middle part would run and define `hit`. `typeof`
  // can ask about an undeclared name without throwing, so "undefined" shows that nothing ran. The
  // script also defines `main` as a const arrow function, where the other tests use declarations.
  selectScript(R"(
    const main = (c) => { c.seen = typeof hit; c.nameLength = c.name.length; return c };
  )");
  // Takes the map straight from the build, without going through the file.
  const auto out = await(generator_->patchRawConfig(config_.patchKorvoConfig));
  EXPECT_EQ(out["seen"], "undefined");
  EXPECT_EQ(out["name"], raw_["name"]);
  // JavaScript counts UTF-16 units and std::string counts bytes; the two agree because the name is
  // plain ASCII.
  EXPECT_EQ(out["nameLength"], raw_["name"].get<std::string>().size());

  selectScript("function main(c){ }");  // returns nothing: the map stays
  EXPECT_EQ(await(generator_->patchRawConfig(config_.patchKorvoConfig))["name"], raw_["name"]);
}

TEST(ScriptRunnerTest, AScriptThatRunsTooLongIsInterrupted) {
  common::TestApplication qt;
  common::ManualScheduler clock;
  auto f = evaluateScript("function main(c){ for(;;){} }", ordered_json::object(), clock, 10s);
  // The worker is running the loop; the bound passes on the virtual clock.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Real time has passed but the virtual clock has not moved, so the bound cannot have stopped the
  // script yet.
  EXPECT_FALSE(f.isFinished());
  clock.advance(10s);
  // Stopping the worker takes some real time, so the result is awaited instead of read at once.
  const auto r = await(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the script ran longer than 10000 ms and was stopped");

  // The bound of a script that finished in time fires into nothing.
  auto quick = evaluateScript("function main(c){ c.a = 1; return c }", ordered_json::object(), clock, 10s);
  EXPECT_EQ(await(quick).value(), ordered_json::parse(R"({"a":1})"));
  // The clock has not moved since the second script finished, so its bound must already be gone.
  EXPECT_EQ(clock.pending(), 0u);
}

/// The engine's reading of a profile, and its acceptance of what the app writes.
TEST(EngineConfigTest, TheRealEngineReadsTheProfileAndTheGeneratedFile) {
  common::TestApplication qt;
  common::ManualScheduler clock;
  const std::string home = freshDir("gen-engine") + "/home";
  const common::AppPath paths(common::AppDirs{home, home, home});
  core::testing::EngineLink link(paths, clock, QUARNCORE_PATH);
  core::CoreController& controller = link.controller;
  // The link is brought up in this order before the generator asks for anything. Each step is
  // asserted, so a failure stops the test here and not in a later wait.
  ASSERT_EQ(link.service.initServer(), "");
  ASSERT_EQ(await(controller.preload()), "");
  ASSERT_TRUE(await(controller.init(14)));  // the engine reads files only below its home

  fs::create_directories(fs::path(home) / "profiles");
  // The stream is a temporary that closes with the statement, so the file is complete before the
  // engine is asked to read it.
  std::ofstream(fs::path(home) / "profiles" / "data.yaml")
      << "mixed-port: 7777\nproxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n  - {name: Proxy, type: select, proxies: [a]}\nrules:\n  - MATCH,Proxy\n";
  models::Config config;
  models::Profile p;
  p.id = "data";
  config.profiles = {p};
  config.currentProfileId = "data";
  // No notifier is set, so a failed build would silently write an empty object; the check of
  // "rule" in the written file catches that.
  ConfigGeneratorOptions o;
  o.paths = &paths;
  o.config = [&]() -> const models::Config& { return config; };
  o.getConfig = [&](const std::string& id) { return controller.getConfig(id); };
  o.scheduler = &clock;
  ConfigGenerator generator(o);

  const auto profile = await(generator.getProfileConfig("data"));
  EXPECT_FALSE(profile.contains("rule"));
  // The engine reports the list under "rule"; the generator has moved it to the key that a script
  // sees.
  EXPECT_EQ(profile["rules"], ordered_json({"MATCH,Proxy"}));
  EXPECT_EQ(profile["mixed-port"], 7777);

  ASSERT_EQ(await(generator.genConfigFile(config.patchKorvoConfig)), "");
  const std::string written = readText(fs::path(home) / "config.json");
  // In the file the list is back under "rule".
  EXPECT_EQ(ordered_json::parse(written)["rule"], ordered_json({"MATCH,Proxy"}));
  // The engine reads the generated file as a configuration of its own.
  EXPECT_EQ(await(controller.validateConfigFormBytes(QByteArray::fromStdString(written))), "");
}

/// The status of `GET path` on 127.0.0.1:9090, with `bearer` when not
/// empty; -1 when nothing listens there.
int restGet(const std::string& path, const std::string& bearer) {
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", 9090);
  if (!socket.waitForConnected(2000)) return -1;
  // "Connection: close" makes the server end the connection after its reply, so the read loop
  // stops then instead of waiting out its three seconds.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nConnection: close\r\n";
  if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
  // The extra line break forms the blank line that ends the headers, so it has to follow the
  // optional authorization.
  socket.write(QByteArray::fromStdString(request + "\r\n"));
  QByteArray reply;
  while (socket.waitForReadyRead(3000)) reply += socket.readAll();
  // Picks up bytes still buffered when the last wait returned false.
  reply += socket.readAll();
  // The reply starts like "HTTP/1.1 401 Unauthorized", so the second piece is the status. A reply
  // without a space gives 0, distinct from the -1 of a refused connection.
  const auto parts = reply.split(' ');
  return parts.size() > 1 ? parts[1].toInt() : 0;
}

int versionStatus(const std::string& bearer) { return restGet("/version", bearer); }

/// The REST controller of the real engine set up from the generated file,
/// inside a network namespace of the test's own (ctest
/// app_engine_config_controller), so that 127.0.0.1:9090 is free.
TEST(ControllerEngineTest, TheControllerNeedsTheAppsSecretAndCloses) {
  if (!testing::onlyLoopback()) GTEST_SKIP() << "needs a network namespace of its own (ctest app_engine_config_controller)";
  common::TestApplication qt;
  auto store = std::make_shared<common::MemorySecretStore>();
  common::installSecretStore(store);
  common::ManualScheduler clock;
  const std::string home = freshDir("gen-secret") + "/home";
  const common::AppPath paths(common::AppDirs{home, home, home});
  fs::create_directories(fs::path(home) / "profiles");
  // The profile's own DNS, so that the set-up needs no geodata.
  std::ofstream(fs::path(home) / "profiles" / "data.yaml")
      << "dns:\n  enable: true\n  use-hosts: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n";
  models::Config config;
  models::Profile p;
  p.id = "data";
  config.profiles = {p};
  config.currentProfileId = "data";
  QTcpServer probe;
  // Port 0 lets the system choose a free port. It is read while the probe still listens, since a
  // closed server reports 0, and the probe is then closed so that the engine can take the port.
  probe.listen(QHostAddress::LocalHost, 0);
  config.patchKorvoConfig.mixedPort = probe.serverPort();
  probe.close();

  // The link needs its `writeConfig` when it is built, and the generator needs the link's
  // controller. The lambda therefore captures this pointer by reference, and it must be filled in
  // before the first `setupConfig`.
  ConfigGenerator* generator = nullptr;
  core::testing::EngineLink link(paths, clock, QUARNCORE_PATH,
                                 [&](const models::KorvoConfig& o) { return generator->genConfigFile(o); });
  ConfigGeneratorOptions o;
  o.paths = &paths;
  o.config = [&]() -> const models::Config& { return config; };
  o.getConfig = [&](const std::string& id) { return link.controller.getConfig(id); };
  o.scheduler = &clock;
  ConfigGenerator gen(o);
  generator = &gen;
  ASSERT_EQ(link.service.initServer(), "");
  ASSERT_EQ(await(link.controller.preload()), "");
  ASSERT_TRUE(await(link.controller.init(14)));

  // Set up closed, then opened by the light update: the secret of the set-up holds.
  ASSERT_EQ(await(link.controller.setupConfig(config.patchKorvoConfig)), "");
  // Closed means that nothing listens, so the connection itself fails.
  EXPECT_EQ(versionStatus(""), -1);
  // Read only after the set-up, because building the file is what creates the secret in this fresh
  // store.
  const std::string secret = store->entries().at(kControllerSecretKey);
  models::UpdateParams params;
  // Carried over, so the update names the port that the set-up already uses.
  params.mixedPort = config.patchKorvoConfig.mixedPort;
  params.externalController = enums::ExternalControllerStatus::open;
  ASSERT_EQ(await(link.controller.updateConfig(params)), "");
  // A missing and a wrong secret are both refused, and only the stored one is accepted; a status
  // also proves that the controller is now listening.
  EXPECT_EQ(versionStatus(""), 401);
  EXPECT_EQ(versionStatus("wrong"), 401);
  EXPECT_EQ(versionStatus(secret), 200);

  // A fresh set-up with the row on keeps the same secret.
  config.patchKorvoConfig.externalController = enums::ExternalControllerStatus::open;
  // This time the generated file itself opens the controller. The store is unchanged, so the build
  // finds the same secret again.
  ASSERT_EQ(await(link.controller.setupConfig(config.patchKorvoConfig)), "");
  EXPECT_EQ(versionStatus(""), 401);
  EXPECT_EQ(versionStatus(secret), 200);

  params.externalController = enums::ExternalControllerStatus::close;
  ASSERT_EQ(await(link.controller.updateConfig(params)), "");
  // Even the right secret gets no connection, so the port is closed and not merely refusing.
  EXPECT_EQ(versionStatus(secret), -1);
}

}  // namespace
}  // namespace app::engine_config
