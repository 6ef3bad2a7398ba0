#include "app/node_wiring.h"

#include <gtest/gtest.h>

#include <string>

#include "app/controller/app_controller.h"
#include "app/providers/providers.h"
#include "app/testing/platform_fake.h"
#include "app/testing/real_engine.h"
#include "testing/peer.h"

namespace app {
namespace {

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

  testing::RealEngineApp app(
      QUARNCORE_PATH,
      R"("proxies":[{"name":"s5","type":"socks5","server":"127.0.0.1","port":)" + std::to_string(socksPort) +
          R"(},{"name":"h","type":"http","server":"127.0.0.1","port":)" + std::to_string(httpPort) +
          R"(}],"proxy-groups":[{"name":"Pick","type":"select","proxies":["s5","h"]}],"rule":["MATCH,Pick"])",
      [](state::GlobalState& g) {
        models::Profile profile;
        profile.id = "p1";
        g.config.profiles.push_back(profile);
        g.config.currentProfileId = "p1";
      });
  ASSERT_EQ(app.start(), "");
  controller::AppController& c = *app.controller;
  providers::AppProviders& providers = *app.providers;
  state::GlobalState& global = app.global;
  auto until = [&app](const std::function<bool()>& done) { return app.until(done); };
  ASSERT_EQ(nowOf(providers.app.groups.value(), "Pick"), "s5");

  ControllerProxyActions actions(c, providers, global);
  proxies::ProxiesKit kit;
  kit.setActions(&actions);
  kit.changeProxy("Selector", "Pick", "h");
  EXPECT_EQ(actions.savedChoice("Pick"), "h");
  // The engine's own list, asked without the saved choices.
  auto engineNow = [&] {
    QFuture<std::vector<models::Group>> groups = app.engine.getProxiesGroups("", {}, {}, enums::ProxiesSortType::none);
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

  const auto [status, engineGone] = app.exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(engineGone);
}

}  // namespace
}  // namespace app
