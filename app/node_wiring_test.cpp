#include "app/node_wiring.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/common/path.h"
#include "app/common/preferences.h"
#include "app/common/test_application.h"
#include "app/controller/app_controller.h"
#include "app/controller/engine.h"
#include "app/core/test_support.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"
#include "app/testing/event_loop.h"
#include "app/testing/platform_fake.h"
#include "testing/peer.h"

namespace app {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> nowOf(const std::vector<models::Group>& groups, const std::string& name) {
  for (const models::Group& g : groups) {
    if (g.name == name) return g.now;
  }
  return std::nullopt;
}

// A tap on a node card of a select group goes through the controller to the
// real engine: its own group list then names the tapped node.
TEST(NodeWiringEngineTest, APickInASelectGroupBecomesTheEngineChoice) {
  const std::string microsocks = zentra::testing::FindProgram("microsocks");
  const std::string tinyproxy = zentra::testing::FindProgram("tinyproxy");
  ASSERT_FALSE(microsocks.empty()) << "microsocks is missing (scripts/install-deps.sh installs it)";
  ASSERT_FALSE(tinyproxy.empty()) << "tinyproxy is missing (scripts/install-deps.sh installs it)";
  const std::uint16_t socksPort = zentra::testing::FreePort();
  zentra::testing::Peer socks({microsocks, "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, socksPort);
  ASSERT_TRUE(socks.Ready()) << "microsocks did not start";
  zentra::testing::TempDir dir;
  const std::uint16_t httpPort = zentra::testing::FreePort();
  const std::string conf =
      dir.Write("tinyproxy.conf", "Port " + std::to_string(httpPort) + "\nListen 127.0.0.1\nAllow 127.0.0.1\n");
  zentra::testing::Peer http({tinyproxy, "-d", "-c", conf}, httpPort);
  ASSERT_TRUE(http.Ready()) << "tinyproxy did not start";

  common::TestApplication application;
  QTemporaryDir home;
  common::ManualScheduler clock;
  common::Preferences preferences(std::make_shared<common::MemoryPreferenceStore>());
  common::AppPath paths(common::AppDirs{home.path().toStdString(), home.path().toStdString(), home.path().toStdString()});
  const quint16 mixed = [] {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }();
  core::testing::EngineLink link(paths, clock, QUARNCORE_PATH, [&](const models::KorvoConfig&) {
    std::ofstream(std::filesystem::path(home.path().toStdString()) / "config.json")
        << R"({"mixed-port":)" << mixed << R"(,"proxies":[)"
        << R"({"name":"s5","type":"socks5","server":"127.0.0.1","port":)" << socksPort << "},"
        << R"({"name":"h","type":"http","server":"127.0.0.1","port":)" << httpPort << "}],"
        << R"("proxy-groups":[{"name":"Pick","type":"select","proxies":["s5","h"]}],)"
        << R"("rule":["MATCH,Pick"]})";
    return QtFuture::makeReadyFuture(std::string());
  });
  ASSERT_EQ(link.service.initServer(), "");
  controller::CoreEngine engine(link.controller);
  state::Services s;
  s.scheduler = &clock;
  s.preferences = &preferences;
  s.paths = &paths;
  s.core = &engine;
  s.appVersion = "1.2.3";
  state::GlobalState global(std::move(s));
  global.appState = models::AppState::initial(models::Brightness::light, 14);
  global.config.appSetting.testUrl = "http://127.0.0.1:9/t";
  models::Profile profile;
  profile.id = "p1";
  global.config.profiles.push_back(profile);
  global.config.currentProfileId = "p1";
  providers::AppProviders providers(global);
  std::optional<int> status;
  controller::AppController c(global, providers, engine, clock, {.exitApp = [&](int code) { status = code; }});
  auto until = [&](const std::function<bool()>& done) {
    return core::testing::waitUntil(
        [&] {
          testing::advance(clock, 20ms);
          return done();
        },
        20s);
  };
  QFuture<void> started = c.init();
  ASSERT_TRUE(until([&] { return started.isFinished(); }));
  ASSERT_EQ(nowOf(providers.app.groups.value(), "Pick"), "s5");

  ControllerProxyActions actions(c, providers, global);
  proxies::ProxiesKit kit;
  kit.setActions(&actions);
  kit.changeProxy("Selector", "Pick", "h");
  EXPECT_EQ(actions.savedChoice("Pick"), "h");
  // The engine's own list, asked without the saved choices.
  auto engineNow = [&] {
    QFuture<std::vector<models::Group>> groups = engine.getProxiesGroups("", {}, {}, enums::ProxiesSortType::none);
    if (!until([&] { return groups.isFinished(); })) return std::optional<std::string>();
    return nowOf(groups.result(), "Pick");
  };
  EXPECT_TRUE(until([&] { return engineNow() == "h"; })) << "the engine still has " << engineNow().value_or("none");
  EXPECT_TRUE(until([&] { return nowOf(providers.app.groups.value(), "Pick") == "h"; }));

  // The cards, tray items and hot keys change the settings the controller follows.
  testing::FakeWindow window;
  wireNodes(c, providers, global, window);
  switches::SwitchCards& cards = switches::switchCards();
  cards.flip("tun", true);
  cards.flip("systemProxy", false);
  cards.chooseMode("global");
  EXPECT_TRUE(providers.config.patchKorvoConfig.value().tun.enable);
  EXPECT_FALSE(providers.config.networkSetting.value().systemProxy);
  EXPECT_EQ(providers.config.patchKorvoConfig.value().mode, enums::Mode::global);
  EXPECT_EQ(cards.mode(), "global");
  EXPECT_TRUE(cards.tunEnable());
  EXPECT_FALSE(cards.systemProxy());
  hotKeyHandlers(c).updateMode();
  EXPECT_EQ(cards.mode(), "direct");
  hotKeyHandlers(c).updateTun();
  EXPECT_FALSE(cards.tunEnable());
  tray::TrayHandlers tray = trayHandlers(c, window);
  tray.updateSystemProxy();
  EXPECT_TRUE(cards.systemProxy());
  tray.show();
  EXPECT_EQ(window.shown, true);

  const long pid = link.service.enginePid();
  c.handleExit();
  ASSERT_TRUE(until([&] { return status.has_value(); }));
  EXPECT_TRUE(until([&] { return core::testing::processGone(pid); }));
}

}  // namespace
}  // namespace app
