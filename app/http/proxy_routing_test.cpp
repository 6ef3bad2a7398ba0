#include "app/http/proxy_routing.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <filesystem>
#include <fstream>

#include "app/common/path.h"
#include "app/common/test_application.h"
#include "app/core/controller.h"
#include "app/core/service.h"
#include "app/core/test_support.h"
#include "app/http/http_client.h"
#include "app/testing/http_server.h"

namespace app::http {
namespace {

namespace fs = std::filesystem;
using core::testing::await;
using core::testing::freshDir;
using testing::HttpServer;
using testing::ServedRequest;

quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// The app's own request to "localhost" leaves through the real engine's
// mixed port while the proxy runs; one to 127.0.0.1 goes direct.
TEST(EngineRoutingTest, LocalhostGoesThroughTheRunningEngine) {
  common::TestApplication qt;
  common::ManualScheduler clock;
  const std::string home = freshDir("routing") + "/home";
  const common::AppPath paths(common::AppDirs{home, home, home});
  const quint16 mixed = freePort();
  core::testing::EngineLink link(paths, clock, QUARNCORE_PATH, [&](const models::KorvoConfig&) {
    std::ofstream(fs::path(home) / "config.json")
        << R"({"mixed-port":)" << mixed << R"(,"ipv6":false,"hosts":{"localhost":"127.0.0.1"},"rule":["MATCH,DIRECT"]})";
    return QtFuture::makeReadyFuture(std::string());
  });
  core::CoreController& controller = link.controller;
  ASSERT_EQ(link.service.initServer(), "");
  ASSERT_EQ(await(controller.preload()), "");
  ASSERT_TRUE(await(controller.init(14)));
  ASSERT_EQ(await(controller.setupConfig({})), "");
  ASSERT_TRUE(await(controller.startListener()));

  HttpServer origin([](const ServedRequest& r) { return HttpServer::reply(200, "hello " + r.target); });
  std::vector<std::string> lines;
  installHttpOverrides([&]() -> std::optional<int> { return mixed; },
                       [&](const std::string& l) { lines.push_back(l); });
  HttpClient client({}, &clock);
  auto viaEngine = await(client.get(origin.url("/through", "localhost")));
  ASSERT_TRUE(viaEngine) << viaEngine.error().message;
  EXPECT_EQ(viaEngine->body, "hello /through");
  const auto afterProxied = await(controller.getTotalTraffic(false));
  EXPECT_GT(afterProxied.up + afterProxied.down, 0);

  auto direct = await(client.get(origin.url("/direct")));
  ASSERT_TRUE(direct) << direct.error().message;
  const auto afterDirect = await(controller.getTotalTraffic(false));
  EXPECT_EQ(afterDirect.up + afterDirect.down, afterProxied.up + afterProxied.down);
  uninstallHttpOverrides();

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "find http://localhost:" + std::to_string(origin.port()) + " proxy:true");
  // 127.0.0.1 goes directly, and the line tells that the proxy runs.
  EXPECT_EQ(lines[1], "find http://127.0.0.1:" + std::to_string(origin.port()) + " proxy:true");
}

}  // namespace
}  // namespace app::http
