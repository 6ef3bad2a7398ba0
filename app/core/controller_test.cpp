#include "app/core/controller.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/common/path.h"
#include "app/common/test_application.h"
#include "app/core/test_support.h"
#include "app/engine_config/config_generator.h"

namespace app::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::await;
using testing::freshDir;
using testing::readText;
using testing::waitUntil;


// Each test gets its own home, assets and socket directory, so no file or link carries over from
// another one. Tests that need other options replace `controller_` before they start the engine.
class ControllerTest : public ::testing::Test {
 protected:
  explicit ControllerTest(std::string program = FAKE_ENGINE_PATH)
      : home_(freshDir("home")), assets_(freshDir("assets")), paths_(common::AppDirs{home_, home_, home_}) {
    // Each asset holds its own name, so a test can tell a copied file from one that was in the
    // home before.
    for (const char* name : kGeoFiles) std::ofstream(fs::path(assets_) / name) << "asset " << name;
    CoreServiceOptions o;
    o.corePath = std::move(program);
    o.socketDir = freshDir("sock") + "/link";
    o.scheduler = &clock_;
    service_ = std::make_unique<CoreService>(o);
    CoreControllerOptions c;
    c.paths = &paths_;
    c.assetsDir = assets_;
    // Records the status instead of ending the process, so a test can assert that the app would
    // have exited and go on.
    c.exitApp = [this](int status) { exits_.push_back(status); };
    c.scheduler = &clock_;
    // Writes whatever `configJson_` holds at the time of the call and ignores the overlay, so a
    // test sets the engine's configuration by assigning that member.
    c.writeConfig = [this](const models::KorvoConfig&) {
      std::ofstream(fs::path(home_) / "config.json") << configJson_;
      return QtFuture::makeReadyFuture(std::string());
    };
    controller_ = std::make_unique<CoreController>(*service_, c);
    // The server must listen before `preload`, as the engine process connects to it.
    EXPECT_EQ(service_->initServer(), "");
  }
  // Moves only the manual timers; work on other threads or in the engine process needs `waitUntil`
  // or `await`.
  void advance(std::chrono::milliseconds d) { testing::advance(clock_, d); }
  /// The engine says it is initialised; its answered call is then dropped
  /// from the link's table, as the time-out does, so the table holds only
  /// what the test sends next.
  void initialised() {
    // A true answer also moves the controller to its ready state, so the calls that follow are
    // sent without waiting for `init`.
    ASSERT_TRUE(await(controller_->isInit()));
    advance(common::kDefaultTimeout);
    advance(1s);  // the entry goes a moment after the time-out
    ASSERT_EQ(service_->pendingCalls(), 0u);
  }

  // The order of these members matters: `paths_` is built from `home_`, and destruction runs
  // backwards, so the controller goes before the service it refers to, and both go before the
  // clock.
  common::TestApplication app_;
  common::ManualScheduler clock_;
  std::string home_;
  std::string assets_;
  common::AppPath paths_;
  std::unique_ptr<CoreService> service_;
  std::unique_ptr<CoreController> controller_;
  std::vector<int> exits_;
  std::string configJson_ = "{}";
};

// Covers a file already in the home, missing ones, and one that is missing on both sides.
TEST_F(ControllerTest, GeodataIsCopiedOnlyWhereMissingAndAFailedCopyExitsWithOne) {
  std::ofstream(fs::path(home_) / "GEOIP.dat") << "kept";
  controller_->initGeo();
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(readText(fs::path(home_) / "GEOIP.dat"), "kept");
  EXPECT_EQ(readText(fs::path(home_) / "ASN.mmdb"), "asset ASN.mmdb");
  EXPECT_EQ(readText(fs::path(home_) / "GEOIP.zentradb"), "asset GEOIP.zentradb");

  // With the file gone from the home and from the assets, the second run has to copy it and
  // cannot. It must ask for exit status 1 and leave no ".part" file behind.
  fs::remove(fs::path(home_) / "ASN.mmdb");
  fs::remove(fs::path(assets_) / "ASN.mmdb");
  controller_->initGeo();
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_FALSE(fs::exists(fs::path(home_) / "ASN.mmdb.part"));
}

TEST_F(ControllerTest, GroupsStartWithGlobalAndDropPlainNodesAndUnknownNames) {
  ASSERT_EQ(await(controller_->preload()), "");
  const auto groups = await(controller_->getProxiesGroups("http://127.0.0.1/t", {}, {}, enums::ProxiesSortType::none));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name, "GLOBAL");
  EXPECT_EQ(groups[1].name, "Auto");
  EXPECT_EQ(groups[2].name, "Proxy");
  ASSERT_EQ(groups[2].all.size(), 2u);  // "missing" has no entry
  EXPECT_EQ(groups[2].all[0].name, "direct-node");
  EXPECT_EQ(groups[2].all[1].name, "Auto");
  EXPECT_EQ(groups[0].all.size(), 3u);  // "ghost" has no entry

  // An empty map is a valid empty result, while a map with entries but no "GLOBAL" is an error.
  EXPECT_TRUE(buildGroups(ordered_json::object()).value().empty());
  EXPECT_FALSE(buildGroups(ordered_json::parse(R"({"a":{"name":"a","type":"Direct"}})")));
}

TEST_F(ControllerTest, RepliesAndDefaultsOfTheOperations) {
  ASSERT_EQ(await(controller_->preload()), "");
  EXPECT_TRUE(await(controller_->isInit()));
  EXPECT_TRUE(await(controller_->init(14)));
  EXPECT_TRUE(fs::exists(fs::path(home_) / "GEOSITE.dat"));
  const auto traffic = await(controller_->getTraffic(true));
  EXPECT_EQ(traffic.up, 5);
  EXPECT_EQ(traffic.down, 7);

  // The fake answers none of these: each gives its default once its time-out passes.
  auto delay = controller_->getDelay("http://127.0.0.1:1/t", "node-a");
  auto provider = controller_->getExternalProvider("p");
  auto providers = controller_->getExternalProviders();
  auto stop = controller_->stopListener();
  auto change = controller_->changeProxy({"g", "n"});
  // Exactly the delay call's own limit of 6000 ms. The listener call has the longer default limit,
  // so it must still be open.
  advance(6s);
  const auto d = await(delay);
  EXPECT_EQ(d, (models::Delay{"node-a", "http://127.0.0.1:1/t", -1}));
  EXPECT_FALSE(stop.isFinished());
  // Brings the total to 6 + 174 = 180 s, where the calls with the default limit end.
  advance(174s);
  EXPECT_FALSE(await(provider));
  EXPECT_TRUE(await(providers).empty());
  EXPECT_FALSE(await(stop));
  EXPECT_EQ(await(change), "");
}

// Looks at the temporary file while the check is pending, then lets the check time out and
// verifies that the file is gone and the verdict is not "".
TEST_F(ControllerTest, ValidationLeavesTheTempDirectoryEmptyAndNoAnswerIsNoPass) {
  ASSERT_EQ(await(controller_->preload()), "");
  initialised();
  auto reply = controller_->validateConfigFormBytes("mixed-port: 1\n");
  // One pending call means that the file has been written and the check sent, so the directory can
  // be examined without a race against the worker.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(fs::path(home_) / "temp") && service_->pendingCalls() == 1; }));
  ASSERT_FALSE(fs::is_empty(fs::path(home_) / "temp"));
  const auto copy = fs::directory_iterator(fs::path(home_) / "temp")->path();
  // Only the owner may read or write the copy, and only the owner may enter its directory, because
  // a profile can hold credentials.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(home_) / "temp").permissions() & fs::perms::all, fs::perms::owner_all);
  advance(180s);
  EXPECT_EQ(await(reply), validationUnanswered());
  EXPECT_TRUE(fs::is_empty(fs::path(home_) / "temp"));
}

// The engine closes its link by itself: a validation that follows (as a
// sign-in's import runs one) waits for the link. Without a new engine it
// ends after 30 s, logs why at level error and tells the user the core did
// not answer; a start meanwhile (the start button, the restart) brings an
// engine that answers it.
TEST_F(ControllerTest, AValidationAfterTheEngineClosedItsLinkWaitsForTheNextEngine) {
  // The same start of events with two endings. The second round reuses the service and controller,
  // so it also shows that a timed-out wait does not block a later start.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted within the wait" : "no engine within the wait");
    testing::LogCapture log;
    ASSERT_EQ(await(controller_->preload()), "");
    service_->invoke(enums::ActionMethod::closeConnections);  // the stand-in closes the link and exits
    ASSERT_TRUE(waitUntil([&] { return !service_->isCompleted(); })) << "the stand-in closing its link";
    // Taken as a baseline because the call that closed the link stays in the table; the check must
    // not add to it.
    const std::size_t pending = service_->pendingCalls();  // the call that closed it, until its timer
    const std::size_t timers = clock_.pending();
    auto reply = controller_->validateConfigFormBytes("mixed-port: 1\n");
    // The copy is written on a worker; then the call's wait for the link is armed.
    ASSERT_TRUE(waitUntil([&] { return clock_.pending() > timers; })) << "the check's wait for the link armed";
    // One second short of the 30 s limit, so the check has to be still open in both rounds.
    advance(29s);
    EXPECT_FALSE(reply.isFinished()) << "the check waits for the link";
    if (restart) {
      ::setenv("FAKE_ENGINE_MODE", "validates", 1);  // the new engine answers checks
      ASSERT_EQ(await(controller_->preload()), "");
      ::unsetenv("FAKE_ENGINE_MODE");
      ASSERT_TRUE(waitUntil([&] { return reply.isFinished(); })) << "the new engine's verdict";
      EXPECT_EQ(reply.result(), "") << "the new engine read the profile";
      // The link came back within the limit, so the time-out must not have been logged.
      EXPECT_FALSE(log.has("Invoke pre timeout ", enums::LogLevel::error));
    } else {
      // Completes the 30 s. The controller does not add its own wait for initialisation here: the
      // engine had connected and gone, so the call went straight to the service.
      advance(1s);
      ASSERT_TRUE(waitUntil([&] { return reply.isFinished(); })) << "the check ending after 30 s";
      EXPECT_EQ(reply.result(), "The core did not answer");
      EXPECT_EQ(reply.result(), validationUnanswered());
      EXPECT_TRUE(log.has("Invoke pre timeout ", enums::LogLevel::error));
      EXPECT_EQ(service_->pendingCalls(), pending) << "nothing was sent";
    }
    EXPECT_TRUE(fs::is_empty(fs::path(home_) / "temp"));
    // Lets the remaining timers run out so that the next round takes its baselines from a settled
    // clock.
    advance(200s);  // the earlier calls' clean-up timers
  }
}

// An unanswered set-up has no error text from the engine, so it must get a text of its own; an
// empty result would read as success.
TEST_F(ControllerTest, ASetUpWithoutAnAnswerIsNoSuccess) {
  CoreControllerOptions c;
  c.paths = &paths_;
  c.assetsDir = assets_;
  c.writeConfig = [](const models::KorvoConfig&) { return QtFuture::makeReadyFuture(std::string()); };
  c.setupParams = [] {
    models::SetupParams p;
    p.testUrl = "unanswered";
    return p;
  };
  // Replaced before `preload`, so the new controller sees the engine's whole life from the start.
  controller_ = std::make_unique<CoreController>(*service_, c);
  ASSERT_EQ(await(controller_->preload()), "");
  initialised();
  auto setup = controller_->setupConfig(models::KorvoConfig{});
  ASSERT_TRUE(waitUntil([&] { return service_->pendingCalls() == 1; }));
  advance(180s);
  EXPECT_EQ(await(setup), kSetupUnanswered);
}

// The engine never answers the reading of the profile: the set-up fails with
// "the core did not answer", config.json keeps the configuration in force,
// and no set-up goes to the engine.
TEST_F(ControllerTest, AProfileReadingWithoutAnAnswerSetsNothingUp) {
  models::Config config;
  models::Profile p;
  p.id = "data";
  config.profiles = {p};
  config.currentProfileId = "data";
  fs::create_directories(fs::path(home_) / "profiles");
  std::ofstream(fs::path(home_) / "profiles" / "data.yaml") << "proxies: []\n";
  engine_config::ConfigGeneratorOptions g;
  g.paths = &paths_;
  g.config = [&]() -> const models::Config& { return config; };
  g.getConfig = [this](const std::string& id) { return controller_->getConfig(id); };
  g.scheduler = &clock_;
  std::vector<std::string> notices;
  g.showNotifier = [&](const std::string& t) { notices.push_back(t); };
  engine_config::ConfigGenerator generator(g);
  CoreControllerOptions c;
  c.paths = &paths_;
  c.assetsDir = assets_;
  c.scheduler = &clock_;
  // Uses the real generator, which reads the profile through the same controller. A set-up thus
  // contains a `getConfig` call, and the silence of that call is what fails it.
  c.writeConfig = [&](const models::KorvoConfig& overlay) { return generator.genConfigFile(overlay); };
  controller_ = std::make_unique<CoreController>(*service_, c);
  std::ofstream(fs::path(home_) / "config.json") << R"({"proxies":["in force"]})";
  ASSERT_EQ(await(controller_->preload()), "");
  initialised();

  // A direct reading beside the set-up shows both faces of the same silence: an exception for the
  // reader and a text for the set-up's caller.
  auto read = controller_->getConfig("data");
  auto setup = controller_->setupConfig(models::KorvoConfig{});
  ASSERT_TRUE(waitUntil([&] { return service_->pendingCalls() == 2; }));  // two readings, no set-up yet
  advance(180s);
  ASSERT_TRUE(waitUntil([&] { return read.isFinished() && setup.isFinished(); }));
  EXPECT_THROW(read.waitForFinished(), common::EngineUnanswered);
  // The exception thrown by the reading has become the set-up's outcome text.
  EXPECT_EQ(setup.result(), validationUnanswered());
  EXPECT_EQ(readText(fs::path(home_) / "config.json"), R"({"proxies":["in force"]})");
  // (A set-up sent would have had the stand-in's answer, "set up with …".)
  EXPECT_TRUE(notices.empty()) << "the failure is the set-up's, told by its caller";
}

// One set-up is caught while its file is being written and another while it is queued. Both must
// end as superseded even though a new engine is up by then.
TEST_F(ControllerTest, SetUpsOnTheirWayWhenTheEngineShutsDownAreNotSentToTheNextOne) {
  std::vector<common::Completer<std::string>> writes;
  CoreControllerOptions c;
  c.paths = &paths_;
  c.assetsDir = assets_;
  // Each write stays open until the test completes its entry, which holds the set-up at that stage
  // for as long as needed.
  c.writeConfig = [&](const models::KorvoConfig&) {
    writes.emplace_back();
    return writes.back().future();
  };
  controller_ = std::make_unique<CoreController>(*service_, c);
  ASSERT_EQ(await(controller_->preload()), "");
  initialised();
  auto writing = controller_->setupConfig(models::KorvoConfig{});  // its file being written
  auto waiting = controller_->setupConfig(models::KorvoConfig{});  // queued behind it
  ASSERT_EQ(writes.size(), 1u);
  // The queued set-up ends right here; the one being written notices only when its write completes
  // below.
  controller_->shutdown();
  ASSERT_EQ(await(controller_->preload()), "");  // the next engine
  // The write succeeds, so only the changed generation can stop this set-up from reaching the new
  // engine.
  writes[0].complete(std::string());
  EXPECT_EQ(await(writing), kSetupSuperseded);
  EXPECT_EQ(await(waiting), kSetupSuperseded);
  // Still one write: the queued set-up was dropped before it got to writing its file.
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_EQ(service_->pendingCalls(), 0u);
}

// Three set-ups with ports 1, 2 and 3 are asked for while the first is writing. Expected are two
// writes, 1 and 3, with the callers of 2 and 3 sharing one result.
TEST_F(ControllerTest, SetUpsRunOneAtATimeAndTheLatestPendingWins) {
  std::vector<std::int64_t> written;
  std::vector<common::Completer<std::string>> writes;
  CoreControllerOptions c;
  c.paths = &paths_;
  c.assetsDir = assets_;
  c.writeConfig = [&](const models::KorvoConfig& o) {
    written.push_back(o.mixedPort);
    writes.emplace_back();
    return writes.back().future();
  };
  int params = 0;
  c.setupParams = [&] {
    models::SetupParams p;
    p.testUrl = "t" + std::to_string(++params);
    return p;
  };
  controller_ = std::make_unique<CoreController>(*service_, c);
  ASSERT_EQ(await(controller_->preload()), "");
  initialised();

  models::KorvoConfig one, two, three;
  one.mixedPort = 1;
  two.mixedPort = 2;
  three.mixedPort = 3;
  int invoked = 0;
  auto first = controller_->setupConfig(one, [&] { ++invoked; });
  auto second = controller_->setupConfig(two, [&] { ++invoked; });
  auto third = controller_->setupConfig(three);
  EXPECT_EQ(written, std::vector<std::int64_t>{1});
  EXPECT_EQ(invoked, 0);  // nothing is sent before the file is written
  writes[0].complete("");
  EXPECT_NE(await(first).find("\"t1\""), std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return written.size() == 2; }));
  // The first set-up's caller is told before the next one starts, hence the wait for the second
  // write before this check.
  EXPECT_EQ(written, (std::vector<std::int64_t>{1, 3}));  // the second was overtaken while it waited
  EXPECT_FALSE(second.isFinished());
  writes[1].complete("");
  const std::string latest = await(third);
  EXPECT_NE(latest.find("\"t2\""), std::string::npos);
  EXPECT_EQ(await(second), latest);
  // One call from the first set-up and one from the second: the overlay of the second was
  // replaced, but its callback was kept and ran with the third.
  EXPECT_EQ(invoked, 2);

  // A write that fails ends the set-up with its text; nothing is sent.
  auto failed = controller_->setupConfig(one);
  writes[2].complete("cannot write config.json");
  EXPECT_EQ(await(failed), "cannot write config.json");
  // Still 2: after a failed write the parameters are not even built.
  EXPECT_EQ(params, 2);
}

// The engine is connected but `init` is never called, so both calls wait for the full limit and
// then end with their defaults.
TEST_F(ControllerTest, ACheckWhileTheEngineNeverGetsItsHomeEndsUnansweredAndIsNeverSent) {
  ASSERT_EQ(await(controller_->preload()), "");
  auto check = controller_->validateConfigFormBytes("mode: rule\n");
  auto removal = controller_->deleteFile(home_ + "/providers/p");
  // Both are counted only once the check's file is written, as the check joins the wait after its
  // worker is done.
  ASSERT_TRUE(waitUntil([&] { return controller_->callsWaitingForInit() == 2; }));
  EXPECT_FALSE(fs::is_empty(fs::path(home_) / "temp"));
  // At 59,999 ms both must still be waiting; the last millisecond ends them.
  advance(kInitWait - 1ms);
  EXPECT_FALSE(check.isFinished());
  EXPECT_FALSE(removal.isFinished());
  advance(1ms);
  EXPECT_EQ(await(check), validationUnanswered());
  EXPECT_EQ(await(removal), "");
  EXPECT_EQ(service_->pendingCalls(), 0u);
  // The temporary file goes even though the engine never saw it, because the removal hangs on the
  // outcome and not on a reply.
  EXPECT_TRUE(fs::is_empty(fs::path(home_) / "temp"));
}

/// A web server on a free loopback port that answers every request with "hello".
class HelloServer {
 public:
  // Port 0 lets the system choose a free port, which `port` then reports. The handlers run in the
  // event loop of the test's thread, so the test must keep that loop turning while a client waits.
  HelloServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          // The blank line ends the request's headers; until a read contains it nothing is sent
          // back.
          if (!s->readAll().contains("\r\n\r\n")) return;
          s->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
          s->disconnectFromHost();
        });
        // The socket frees itself after the connection closes, so the server keeps no list of
        // clients.
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// The probe is closed on return, which leaves the port for the engine to bind.
quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

class EngineTest : public ControllerTest {
 protected:
  EngineTest() : ControllerTest(QUARNCORE_PATH) {}
};

// Follows the whole life of an engine: start, `init`, set-up, listener, a request through its
// proxy port, stop and shutdown.
TEST_F(EngineTest, CurlThroughTheMixedPortOfTheRealEngine) {
  HelloServer web;
  const quint16 mixed = freePort();
  configJson_ = R"({"mixed-port":)" + std::to_string(mixed) + R"(,"rule":["MATCH,DIRECT"]})";

  ASSERT_EQ(await(controller_->preload()), "");
  // Noted while the engine runs, since the last check needs the process id after `shutdown`.
  const auto pid = service_->enginePid();
  // A fresh engine answers false here and true after `init`, which shows that connecting alone
  // does not initialise it.
  EXPECT_FALSE(await(controller_->isInit()));
  EXPECT_TRUE(await(controller_->init(14)));
  EXPECT_TRUE(await(controller_->isInit()));
  bool invoked = false;
  EXPECT_EQ(await(controller_->setupConfig({}, [&] { invoked = true; })), "");
  EXPECT_TRUE(invoked);
  EXPECT_TRUE(await(controller_->startListener()));

  QProcess curl;
  // The empty `--noproxy` list overrides one from the environment that could exempt loopback
  // addresses and let curl bypass the engine.
  curl.start("curl", {"-sS", "--max-time", "20", "--noproxy", "", "-x", QString("http://127.0.0.1:%1").arg(mixed),
                      QString("http://127.0.0.1:%1/").arg(web.port())});
  ASSERT_TRUE(curl.waitForStarted()) << "curl is missing";
  // Waits by polling instead of blocking on the process: the web server answers from this thread,
  // so a blocking wait would leave curl without a reply.
  ASSERT_TRUE(waitUntil([&] { return curl.state() == QProcess::NotRunning; }));
  EXPECT_EQ(curl.readAllStandardOutput(), "hello") << curl.readAllStandardError().toStdString();
  const auto total = await(controller_->getTotalTraffic(false));
  // Proves that the request really passed through the engine, which a correct page alone would
  // not.
  EXPECT_GT(total.up + total.down, 0);

  EXPECT_TRUE(await(controller_->stopListener()));
  controller_->shutdown();
  EXPECT_TRUE(waitUntil([&] { return testing::processGone(pid); }));
}

TEST_F(EngineTest, ProfilesAreReadAndValidatedByTheRealEngine) {
  ASSERT_EQ(await(controller_->preload()), "");
  ASSERT_TRUE(await(controller_->init(14)));
  fs::create_directories(fs::path(home_) / "profiles");
  std::ofstream(fs::path(home_) / "profiles" / "p.yaml") << "mixed-port: 7891\nmode: global\n";
  const auto config = await(controller_->getConfig("p"));
  EXPECT_EQ(config.at("mixed-port"), 7891);
  // No such file exists, so the engine answers with an error. That must surface as an exception
  // and not as an empty profile.
  auto missing = controller_->getConfig("absent");
  waitUntil([&] { return missing.isFinished(); });
  EXPECT_THROW(missing.waitForFinished(), std::runtime_error);

  EXPECT_EQ(await(controller_->validateConfigFormBytes("mode: rule\n")), "");
  // The bracket is never closed, so the parse error comes back as the verdict.
  EXPECT_NE(await(controller_->validateConfigFormBytes("mode: [unclosed\n")), "");
  EXPECT_TRUE(fs::is_empty(fs::path(home_) / "temp"));
}

TEST_F(EngineTest, ChecksAndReadsAskedBeforeTheEngineHasItsHomeWaitForIt) {
  fs::create_directories(fs::path(home_) / "profiles");
  std::ofstream(fs::path(home_) / "profiles" / "p.yaml") << "mixed-port: 7891\n";
  // The first engine, then the one a restart brings up: asked before each
  // has its home, the engine would refuse every path under it.
  for (const char* round : {"first start", "restart"}) {
    // The second round matters because `shutdown` and a new `preload` must bring the waiting back;
    // a ready state left over from the first engine would let the calls through too early.
    SCOPED_TRACE(round);
    ASSERT_EQ(await(controller_->preload()), "");
    auto valid = controller_->validateConfigFormBytes("mode: rule\n");
    auto broken = controller_->validateConfigFormBytes("mode: [unclosed\n");
    auto config = controller_->getConfig("p");
    auto removal = controller_->deleteFile(home_ + "/providers/p");
    // Each is held back (the checks once their file is written), none sent.
    ASSERT_TRUE(waitUntil([&] { return controller_->callsWaitingForInit() == 4; }));
    EXPECT_FALSE(controller_->initialised());
    // Releases the four held calls, which are then sent to an engine that knows its home.
    ASSERT_TRUE(await(controller_->init(14)));
    EXPECT_EQ(controller_->callsWaitingForInit(), 0u);
    EXPECT_TRUE(controller_->initialised());
    EXPECT_EQ(await(valid), "");
    const std::string why = await(broken);
    EXPECT_NE(why, "");
    // The broken profile must fail for its syntax. This text would mean that the engine had
    // refused the path, so the check had been sent too early.
    EXPECT_EQ(why.find("not subpath"), std::string::npos) << why;
    EXPECT_EQ(await(config).value("mixed-port", 0), 7891);
    EXPECT_EQ(await(removal), "");
    controller_->shutdown();
    EXPECT_FALSE(controller_->initialised());
  }
}

}  // namespace
}  // namespace app::core
