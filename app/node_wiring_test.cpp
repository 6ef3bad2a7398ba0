#include "app/node_wiring.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/test_application.h"
#include "app/controller/app_controller.h"
#include "app/providers/providers.h"
#include "app/proxies/delay_style.h"
#include "app/proxies/proxies_view_model.h"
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

// One profile, current, whose configuration the engine app writes.
void oneProfile(state::GlobalState& g) {
  models::Profile profile;
  profile.id = "p1";
  g.config.profiles.push_back(profile);
  g.config.currentProfileId = "p1";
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
      oneProfile);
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

// The nodes wired to a controller, then (that one gone) to a new one: the
// switch cards and a tap on a node card act on the controller wired last,
// and in between they are unbound and do nothing.
TEST(NodeWiringTest, TheCardsAndTheProxiesViewsActOnTheControllerWiredLast) {
  switches::SwitchCards& cards = switches::switchCards();
  proxies::ProxiesKit& kit = proxies::proxiesKit();
  const char* const picks[] = {"a", "b"};
  for (const bool tun : {true, false}) {
    SCOPED_TRACE(tun ? "the first controller" : "the second controller");
    // The wiring alone: the engine is not started.
    auto app = std::make_unique<testing::RealEngineApp>(QUARNCORE_PATH, R"("rule":["MATCH,DIRECT"])", oneProfile);
    providers::AppProviders& providers = *app->providers;
    providers.config.patchKorvoConfig.updateState([tun](models::KorvoConfig c) {
      c.tun.enable = !tun;
      return std::optional(c);
    });
    testing::FakeWindow window;
    wireNodes(*app->controller, providers, app->global, window);
    EXPECT_EQ(cards.tunEnable(), !tun);
    cards.flip("tun", tun);
    EXPECT_EQ(providers.config.patchKorvoConfig.value().tun.enable, tun);
    EXPECT_EQ(cards.tunEnable(), tun);
    kit.changeProxy("Selector", "Pick", picks[tun]);
    const std::string* saved = providers.state.selectedMap.value().find("Pick");
    EXPECT_EQ(saved ? *saved : "none", picks[tun]);

    app.reset();
    EXPECT_EQ(cards.actions(), nullptr);
    EXPECT_EQ(kit.actions(), nullptr);
    cards.flip("tun", !tun);
    kit.changeProxy("Selector", "Pick", "c");
  }
}

// An HTTP proxy on loopback that holds every request until `release`, then
// answers each: a CONNECT with its tunnel, the request in it (or a plain one)
// with 204 (slightly late); or, when `garbage`, every request with "not json" and a close.
class HoldingProxy {
 public:
  explicit HoldingProxy(bool garbage = false) : garbage_(garbage) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { read(s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
          buffers_.erase(s);
          s->deleteLater();
        });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  /// Requests waiting now.
  std::size_t waiting() const { return waiting_.size(); }
  void release() {
    released_ = true;
    for (auto& [socket, head] : waiting_)
      if (socket) answer(socket, head);
    waiting_.clear();
  }

 private:
  void read(QTcpSocket* s) {
    QByteArray& buffer = buffers_[s];
    buffer += s->readAll();
    // A client may send the request in the tunnel right behind its CONNECT.
    for (qsizetype end; (end = buffer.indexOf("\r\n\r\n")) >= 0;) {
      const QByteArray head = buffer.left(end);
      buffer.remove(0, end + 4);
      if (released_) answer(s, head);
      else waiting_.emplace_back(s, head);
    }
  }
  void answer(QTcpSocket* s, const QByteArray& head) {
    if (garbage_) {
      s->write("not json\r\n");
      s->disconnectFromHost();
    } else if (head.startsWith("CONNECT ")) {
      s->write("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      // 10 ms late: the engine takes a delay that rounds to 0 ms as a failure.
      QTimer::singleShot(10, s, [s] { s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"); });
    }
  }

  QTcpServer server_;
  const bool garbage_;
  bool released_ = false;
  std::map<QTcpSocket*, QByteArray> buffers_;
  std::vector<std::pair<QPointer<QTcpSocket>, QByteArray>> waiting_;
};

// 250 nodes on loopback tested through the real engine: 249 behind a proxy
// that answers, one whose server answers "not json". All 250 tests are asked
// of the engine before any is answered (the engine itself measures a few
// dozen at a time); the broken node's card reads "Timeout", the others a delay.
TEST(NodeWiringEngineTest, TwoHundredFiftyNodesAreAskedAtOnceAndABrokenOneReadsTimeout) {
  constexpr int kNodes = 250;
  common::TestApplication qt;  // the servers below need the loop the engine's app runs
  HoldingProxy holder;
  HoldingProxy broken(true);
  std::vector<std::string> names;
  std::string proxies, members;
  for (int i = 0; i < kNodes; ++i) {
    const bool last = i == kNodes - 1;
    names.push_back(last ? "broken" : "n" + std::to_string(i));
    proxies += std::string(i ? "," : "") + R"({"name":")" + names.back() + R"(","type":"http","server":"127.0.0.1","port":)" +
               std::to_string(last ? broken.port() : holder.port()) + "}";
    members += std::string(i ? "," : "") + "\"" + names.back() + "\"";
  }
  testing::RealEngineApp app(QUARNCORE_PATH,
                             R"("proxies":[)" + proxies + R"(],"proxy-groups":[{"name":"Pick","type":"select","proxies":[)" +
                                 members + R"(]}],"rule":["MATCH,Pick"])",
                             oneProfile);
  ASSERT_EQ(app.start(), "");
  ASSERT_TRUE(app.until([&] {
    for (const models::Group& g : app.providers->app.groups.value())
      if (g.name == "Pick") return g.all.size() == static_cast<std::size_t>(kNodes);
    return false;
  })) << "the engine's group of 250 nodes";

  const std::string url = "http://127.0.0.1:" + std::to_string(holder.port()) + "/generate_204";
  QFuture<void> tested = app.controller->delayTest(names, url);
  // Real time only: the link's reply bound stays on the paused virtual clock.
  ASSERT_TRUE(core::testing::waitUntil([&] { return app.link.service.pendingCalls() >= kNodes && holder.waiting() > 0; }))
      << "250 delay requests in flight and the first at the proxy; " << app.link.service.pendingCalls() << " and "
      << holder.waiting() << " are";
  EXPECT_FALSE(tested.isFinished());
  holder.release();
  broken.release();
  ASSERT_TRUE(core::testing::waitUntil([&] { return tested.isFinished(); })) << "the delay test's end";

  // The cards as the sheet draws them.
  proxies::ProxiesSnapshot s;
  s.tab = app.providers->state.proxiesTabState.value();
  s.allGroups = app.providers->app.groups.value();
  s.delays = app.providers->app.delayDataSource.value();
  s.defaultTestUrl = url;
  proxies::ProxiesViewModel view;
  view.setSnapshot(std::move(s));
  ASSERT_EQ(view.group()["name"].toString(), "Pick");
  const std::vector<proxies::NodeRow>& nodes = view.nodes().rows();
  ASSERT_EQ(static_cast<int>(nodes.size()), kNodes);
  int measured = 0;
  for (const proxies::NodeRow& node : nodes) {
    const QVariant delay = node.delay;
    const proxies::DelayText text =
        proxies::delayText(delay.isNull() ? std::nullopt : std::optional<std::int64_t>(delay.toLongLong()));
    if (node.name == "broken") EXPECT_EQ(text.text, "Timeout");
    else measured += text.show == proxies::DelayShow::value;
  }
  EXPECT_EQ(measured, kNodes - 1);
  const auto [status, engineGone] = app.exit();
  EXPECT_TRUE(engineGone);
}

}  // namespace
}  // namespace app
