// The basic configuration's rows against the real engine, set up from the
// real generated "config.json", inside a network namespace of the test's own
// (the ctest entry app_views_config_engine runs them under `unshare`;
// elsewhere they skip), so that the REST controller's fixed 127.0.0.1:9090
// is free. Each check asks the controller, with the app's secret, what is in
// force after a row changed.
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/common/base/secret_store.h"
#include "app/engine_config/config_generator.h"
#include "app/testing/http_server.h"
#include "app/testing/isolation.h"
#include "app/testing/real_engine.h"
#include "app/views/config/dns_controller.h"
#include "app/views/config/general_controller.h"
#include "app/views/config/network_controller.h"

namespace app::views::config {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;  // keeps the order of maps as written
namespace fs = std::filesystem;

/// A dnsmasq on a loopback port of its own answering `name` with `address`.
class LoopbackNameserver {
 public:
  LoopbackNameserver(const QString& name, const QString& address) : port(testing::RealEngineApp::freePort()) {
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start("/usr/sbin/dnsmasq",
               {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
                "--bind-interfaces", "--listen-address=127.0.0.1", QString("--port=%1").arg(port), "--pid-file=",
                "--user=root", "--cache-size=0", QString("--address=/%1/%2").arg(name, address)});
  }
  /// Whether it runs (it cannot change its group inside a user namespace).
  bool running() {
    proc.waitForFinished(500);
    return proc.state() == QProcess::Running;
  }
  ~LoopbackNameserver() {
    proc.kill();
    proc.waitForFinished();
  }
  quint16 port;
  QProcess proc;
};

class ConfigEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::onlyLoopback()) GTEST_SKIP() << "needs a network namespace of its own (ctest app_views_config_engine)";
    common::installSecretStore(std::make_shared<common::MemorySecretStore>());
  }

  /// The app over the engine with the profile `profileYaml`; `prepare`
  /// adjusts the stored settings first. The proxy is started.
  void start(const std::string& profileYaml, const std::function<void(state::GlobalState&)>& prepare = {}) {
    app = std::make_unique<testing::RealEngineApp>(QUARNCORE_PATH, "", [&](state::GlobalState& g) {
      g.config.patchKorvoConfig.externalController = enums::ExternalControllerStatus::open;
      models::Profile profile;
      profile.id = "p1";
      g.config.profiles.push_back(profile);
      g.config.currentProfileId = "p1";
      // The app's DNS (used when the profile brings none) on loopback, without geodata.
      models::Dns& d = g.config.patchKorvoConfig.dns;
      d.defaultNameserver = d.nameserver = {"127.0.0.1:9"};
      d.fallback = d.proxyServerNameserver = {};
      d.nameserverPolicy = {};
      d.fallbackFilter = {false, "CN", {}, {}, {}};
      if (prepare) prepare(g);
    });
    fs::create_directories(fs::path(home()) / "profiles");
    std::ofstream(fs::path(home()) / "profiles" / "p1.yaml") << profileYaml;
    engine_config::ConfigGeneratorOptions o;
    o.paths = &app->paths;
    o.config = [this]() -> const models::Config& { return app->global.config; };
    o.getConfig = [this](const std::string& id) { return app->link.controller.getConfig(id); };
    o.showNotifier = [](const std::string& text) { ADD_FAILURE() << "generator: " << text; };
    o.scheduler = &app->clock;
    generator = std::make_unique<engine_config::ConfigGenerator>(o);
    app->writer = [this](const models::KorvoConfig& overlay) { return generator->genConfigFile(overlay); };
    // What the app's start-up makes the controller follow.
    providers::DerivedState& s = app->providers->state;
    QObject::connect(&s.needSetup, &common::StateNode::changed, app->controller.get(),
                     [c = app->controller.get()] { c->handleChangeProfile(); });
    QObject::connect(&s.updateParams, &common::StateNode::changed, app->controller.get(),
                     [c = app->controller.get()] { c->updateKorvoConfigDebounce(); });
    providers::ConfigNotifiers& n = app->providers->config;
    n.patchKorvoConfig.updateState([this](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
      c.mixedPort = app->mixed;
      return c;
    });
    general = std::make_unique<GeneralController>(GeneralNotifiers{n.patchKorvoConfig, n.appSetting, n.networkSetting},
                                                  [] { return QtFuture::makeReadyFuture(std::optional<bool>(true)); });
    network = std::make_unique<NetworkController>(NetworkNotifiers{n.patchKorvoConfig, n.networkSetting, n.vpnSetting},
                                                  [] { return QtFuture::makeReadyFuture(std::optional<bool>(true)); });
    dns = std::make_unique<DnsController>(n.patchKorvoConfig, n.overrideDns,
                                          [] { return QtFuture::makeReadyFuture(std::optional<bool>(true)); });
    ASSERT_EQ(app->start(), "");
    QFuture<void> started = app->controller->updateStatus(true);
    ASSERT_TRUE(app->until([&] { return started.isFinished(); }));
    ASSERT_TRUE(poll([&] { return configs().is_object(); })) << "the controller answers; config.json: " << written().dump();
  }

  std::string home() const { return app->home.path().toStdString(); }
  /// The generated configuration as written last.
  json written() const {
    std::ifstream in(fs::path(home()) / "config.json");
    return json::parse(in, nullptr, false);
  }

  /// A program run to its end while the loop runs (and the virtual clock stands); its output.
  QByteArray run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(poll([&] { return p.state() == QProcess::NotRunning; })) << program.toStdString();
    return p.readAllStandardOutput();
  }
  /// The REST controller's answer to GET `path`, with the app's secret unless `bearer` is given.
  json rest(const QString& path, std::optional<QString> bearer = std::nullopt) {
    const QString secret = bearer.value_or(general->secret());
    QStringList args{"-s", "--noproxy", "*", "-m", "5", "http://127.0.0.1:9090" + path};
    if (!secret.isEmpty()) args << "-H" << "Authorization: Bearer " + secret;
    return json::parse(run("curl", args).toStdString(), nullptr, false);
  }
  json configs() { return rest("/configs"); }
  /// The status of GET /version with `bearer` ("" for none).
  QString versionStatus(const QString& bearer) {
    QStringList args{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "-m", "5",
                     "http://127.0.0.1:9090/version"};
    if (!bearer.isEmpty()) args << "-H" << "Authorization: Bearer " + bearer;
    return QString::fromUtf8(run("curl", args));
  }

  /// Waits in real time for `done` while the loop runs.
  bool poll(const std::function<bool()>& done) {
    return core::testing::waitUntil(
        [&] {
          testing::settle();
          return done();
        },
        10s);
  }
  /// The debounced live update: 600 ms on the virtual clock, then a second
  /// of real time for the engine's answer.
  void debounce() {
    testing::advance(app->clock, 600ms);
    pause();
  }
  void pause() {
    QElapsedTimer t;
    t.start();
    core::testing::waitUntil(
        [&] {
          testing::settle();
          return t.elapsed() > 1000;
        },
        5s);
  }
  /// Applies the profile again and waits for it.
  void reapply() {
    QFuture<void> applied = app->controller->applyProfile();
    ASSERT_TRUE(app->until([&] { return applied.isFinished(); }));
  }
  /// The answers of `kdig` for `name` on the engine's DNS listener at `port`.
  QString dig(quint16 port, const QString& name) {
    return QString::fromUtf8(run("kdig", {"@127.0.0.1", "-p", QString::number(port), "+short", "+time=3", "+retry=0",
                                          name, "A"}))
        .trimmed();
  }
  /// A port dialog with `texts` written in order from the mixed port on, submitted.
  bool submitPorts(const QStringList& texts) {
    std::unique_ptr<QObject> owner(general->portDialog());
    auto* dialog = qobject_cast<PortDialogState*>(owner.get());
    if (texts.size() > 1) dialog->handleMore();
    for (int i = 0; i < texts.size(); ++i) dialog->setText(i, texts[i]);
    return dialog->handleUpdate();
  }

  std::unique_ptr<testing::RealEngineApp> app;
  std::unique_ptr<engine_config::ConfigGenerator> generator;
  std::unique_ptr<GeneralController> general;
  std::unique_ptr<NetworkController> network;
  std::unique_ptr<DnsController> dns;
};

constexpr const char* kDirect = "rules:\n  - MATCH,DIRECT\n";

TEST_F(ConfigEngineTest, LiveSwitchesAndTheMixedPortAreInForce) {
  start(kDirect);
  EXPECT_EQ(versionStatus(""), "401");
  EXPECT_EQ(versionStatus(general->secret()), "200");
  json c = configs();
  ASSERT_EQ(c["ipv6"], true) << c;
  ASSERT_EQ(c["allow-lan"], false);

  // Two switches within 600 ms go out in one update carrying both.
  general->setSwitch("ipv6", false);
  testing::advance(app->clock, 300ms);
  general->setSwitch("allowLan", true);
  testing::advance(app->clock, 599ms);
  pause();
  c = configs();
  EXPECT_EQ(c["ipv6"], true) << "nothing is sent before the pause ends";
  EXPECT_EQ(c["allow-lan"], false);
  testing::advance(app->clock, 1ms);
  EXPECT_TRUE(poll([&] { return configs()["ipv6"] == false; })) << configs();
  EXPECT_EQ(configs()["allow-lan"], true);

  general->setSwitch("unifiedDelay", false);
  general->setSwitch("findProcessMode", false);
  general->setSwitch("tcpConcurrent", false);
  debounce();
  c = configs();
  EXPECT_EQ(c["unified-delay"], false) << c;
  EXPECT_EQ(c["find-process-mode"], "off");
  EXPECT_EQ(c["tcp-concurrent"], false);
  EXPECT_EQ(c["allow-lan"], true) << "an update carries every live setting";

  // The mixed port from the ports dialog, and a web server reached through it.
  testing::HttpServer web([](const testing::ServedRequest&) { return testing::HttpServer::reply(200, "served"); });
  const quint16 moved = 17891;  // the dialog takes 1024..49151; the namespace has them all free
  ASSERT_TRUE(submitPorts({QString::number(moved)}));
  debounce();
  EXPECT_EQ(configs()["mixed-port"], moved);
  EXPECT_EQ(run("curl", {"-s", "-m", "5", "-x", QString("http://127.0.0.1:%1").arg(moved), web.url("/page").toString()}),
            "served");

  // A port taken by another program: the engine's refusal is shown, the setting stays.
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  QSignalSpy notices(&app->global, &state::GlobalState::notice);
  ASSERT_TRUE(submitPorts({QString::number(holder.serverPort())}));
  debounce();
  ASSERT_TRUE(poll([&] { return notices.size() > 0; }));
  EXPECT_TRUE(notices.back().at(0).toString().startsWith("Start Mixed(http+socks) server error: "))
      << notices.back().at(0).toString().toStdString();
  EXPECT_EQ(app->providers->config.patchKorvoConfig.value().mixedPort, holder.serverPort());

  // TUN on with its stack (granted: the test runs as root of its namespace).
  network->setStack("system");
  network->setSwitch("tun", true);
  debounce();
  // Bringing the device up may outlast the pause on a loaded machine.
  EXPECT_TRUE(poll([&] {
    c = configs();
    return c.is_object() && c.contains("tun") && c["tun"].value("enable", false);
  })) << c;
  ASSERT_TRUE(c.is_object() && c.contains("tun"));
  EXPECT_EQ(c["tun"]["stack"], "System") << c["tun"];

  // The row turned off closes the controller.
  general->setSwitch("externalController", false);
  debounce();
  EXPECT_EQ(versionStatus(general->secret()), "000") << "nothing listens on 9090";
}

TEST_F(ConfigEngineTest, StoredOnlySettingsWaitForTheNextApply) {
  const quint16 dnsListen = testing::RealEngineApp::freePort();
  start("dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dnsListen) +
        "\n  use-hosts: true\n  nameserver: [127.0.0.1:9]\n" + kDirect);
  const json before = written();
  // The dialog takes 1024..49151; the namespace has them all free.
  const quint16 mixed = 17890, http = 17892, socks = 17893, redir = 17894, tproxy = 17895;
  ASSERT_TRUE(submitPorts({QString::number(mixed), QString::number(http), QString::number(socks),
                           QString::number(redir), QString::number(tproxy)}));
  general->setHosts({QStringList{"a.test", "127.0.0.5, 127.0.0.6"}, QStringList{"b.test", "127.0.0.9"}});
  debounce();
  EXPECT_EQ(configs()["port"], 0) << "the HTTP port waits for the next apply";
  EXPECT_EQ(written(), before) << "nothing is generated for them";

  reapply();
  const json c = configs();
  EXPECT_EQ(c["port"], http) << c;
  EXPECT_EQ(c["socks-port"], socks);
  const json hosts = written()["hosts"];
  EXPECT_EQ(hosts["a.test"], json({"127.0.0.5", "127.0.0.6"})) << hosts;
  EXPECT_EQ(hosts["b.test"], "127.0.0.9") << "a single address stays a text";
  EXPECT_EQ(dig(dnsListen, "a.test"), "127.0.0.5\n127.0.0.6") << "the engine's DNS answers from the hosts";

  // Append System DNS re-applies at once, with "system://" added once.
  general->setSwitch("appendSystemDns", true);
  ASSERT_TRUE(app->until([&] { return written()["dns"]["nameserver"].dump().find("system://") != std::string::npos; }));
  int systems = 0;
  const json servers = written()["dns"]["nameserver"];
  for (const auto& s : servers) systems += s == "system://";
  EXPECT_EQ(systems, 1) << written()["dns"];
}

// A default nameserver list stored empty (as an older version let the page
// leave it) still sets up and runs: the built-in one is written. Deleting the
// last entry on the page is refused, and a set-up after it goes through.
TEST_F(ConfigEngineTest, AnEmptyDefaultNameserverListStillSetsUpAndTheLastEntryStays) {
  start(kDirect, [](state::GlobalState& g) { g.config.patchKorvoConfig.dns.defaultNameserver.clear(); });
  EXPECT_EQ(written()["dns"]["default-nameserver"], json(models::Dns{}.defaultNameserver));

  // (With the override off an edit waits for the next apply.)
  dns->setList("defaultNameserver", {"127.0.0.1:9"});
  reapply();
  ASSERT_EQ(written()["dns"]["default-nameserver"], json({"127.0.0.1:9"}));
  dns->setList("defaultNameserver", {});
  EXPECT_EQ(app->global.config.patchKorvoConfig.dns.defaultNameserver, std::vector<std::string>{"127.0.0.1:9"});
  reapply();
  EXPECT_EQ(written()["dns"]["default-nameserver"], json({"127.0.0.1:9"}));
  EXPECT_TRUE(configs().is_object()) << "the engine runs the set-up";
}

TEST_F(ConfigEngineTest, TheAppsDnsTakesOverWithTheOverride) {
  LoopbackNameserver profileNs("probe.test", "127.0.0.7"), appNs("probe.test", "127.0.0.8");
  if (!profileNs.running() || !appNs.running()) GTEST_SKIP() << "dnsmasq does not run in a user namespace (run as root)";
  const quint16 profileListen = testing::RealEngineApp::freePort(), appListen = testing::RealEngineApp::freePort();
  start("dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(profileListen) +
            "\n  enhanced-mode: redir-host\n  nameserver: [127.0.0.1:" + std::to_string(profileNs.port) + "]\n" + kDirect,
        [&](state::GlobalState& g) {
          models::Dns& d = g.config.patchKorvoConfig.dns;
          d.listen = "127.0.0.1:" + std::to_string(appListen);
          d.enhancedMode = enums::DnsMode::redirHost;
          d.defaultNameserver = {"127.0.0.1:" + std::to_string(appNs.port)};
          d.nameserver = {"127.0.0.1:" + std::to_string(appNs.port), "127.0.0.1:9"};
        });
  EXPECT_EQ(dig(profileListen, "probe.test"), "127.0.0.7") << "the profile's DNS while the override is off";

  dns->setOverrideDns(true);
  ASSERT_TRUE(app->until([&] { return written()["dns"]["listen"] == "127.0.0.1:" + std::to_string(appListen); }));
  EXPECT_TRUE(poll([&] { return dig(appListen, "probe.test") == "127.0.0.8"; })) << dig(appListen, "probe.test").toStdString();

  // Each DNS edit re-applies while the override is on.
  dns->setPolicy({QStringList{"+.corp.test", "127.0.0.53, 127.0.0.54"}, QStringList{"+.one.test", "127.0.0.55,"}});
  ASSERT_TRUE(app->until([&] { return written()["dns"]["nameserver-policy"].size() == 2; }));
  json policy = written()["dns"]["nameserver-policy"];
  EXPECT_EQ(policy["+.corp.test"], json({"127.0.0.53", "127.0.0.54"})) << policy;
  EXPECT_EQ(policy["+.one.test"], "127.0.0.55,") << "one address and a comma stays a text";

  // Reorders reach the file: the policy map and the nameserver list.
  dns->setPolicy({QStringList{"+.one.test", "127.0.0.55,"}, QStringList{"+.corp.test", "127.0.0.53, 127.0.0.54"}});
  ASSERT_TRUE(app->until([&] { return written()["dns"]["nameserver-policy"].begin().key() == "+.one.test"; }))
      << written()["dns"]["nameserver-policy"];
  const std::string first = "127.0.0.1:" + std::to_string(appNs.port);
  dns->setList("nameserver", {"127.0.0.1:9", QString::fromStdString(first)});
  ASSERT_TRUE(app->until([&] { return written()["dns"]["nameserver"] == json({"127.0.0.1:9", first}); }))
      << written()["dns"]["nameserver"];

  // The last entry deleted leaves an empty list, also in the stored record.
  dns->setPolicy({});
  ASSERT_TRUE(app->until([&] { return written()["dns"]["nameserver-policy"].empty(); }));
  EXPECT_TRUE(app->global.config.patchKorvoConfig.dns.nameserverPolicy.empty());

  dns->setSwitch("enable", false);
  ASSERT_TRUE(app->until([&] { return written()["dns"]["enable"] == false; }));
  EXPECT_TRUE(poll([&] { return dig(appListen, "probe.test").isEmpty(); })) << "the listener is closed";
}

}  // namespace
}  // namespace app::views::config
