// The engine's main job over the action protocol: a configuration with a mixed
// port and a DIRECT rule, set up and started by the app, carries curl's
// traffic to a local web server.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/engine_process_test.h"

namespace core::testing {
namespace {

using nlohmann::json;

int FreePort() {
  int port = 0;
  close(BindLoopback(port));
  return port;
}

// Answers every request on its own connection with 200 "ok".
class WebServer {
 public:
  WebServer() {
    fd_ = BindLoopback(port_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~WebServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// curl's exit status and body.
std::pair<int, std::string> Curl(const std::string& args) {
  const std::string cmd = "curl -s -m 10 " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {WEXITSTATUS(pclose(p)), out};
}

TEST(EngineServices, MixedPortCarriesTrafficAfterStartListener) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  const int mixed = FreePort();
  std::ofstream(home + "/config.json")
      << json{{"mixed-port", mixed}, {"mode", "rule"}, {"rules", {"MATCH,DIRECT"}}}.dump();
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  ASSERT_EQ(engine.Call("setupConfig", "{}"), "");

  const std::string target = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  // No listener opens before the app starts them.
  EXPECT_NE(Curl("-x http://" + proxy + " " + target).first, 0);

  ASSERT_EQ(engine.Call("startListener"), true);
  EXPECT_EQ(Curl("-x http://" + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_EQ(Curl("--socks5-hostname " + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_EQ(Curl("--socks4a " + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_NE(engine.Stdout().find("Mixed(http+socks) proxy listening at: " + proxy), std::string::npos)
      << engine.Stdout();

  ASSERT_EQ(engine.Call("stopListener"), true);
  EXPECT_NE(Curl("-x http://" + proxy + " " + target).first, 0);
}

}  // namespace
}  // namespace core::testing
