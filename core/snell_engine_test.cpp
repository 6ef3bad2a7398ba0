// The snell node of the engine in its own process against a Snell server in
// a process of its own (written from the server's side of the format): a
// version-2 stream carries one request after another, each ended by the
// zero chunk, and goes back to the pool once the server has marked its end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_process_test.h"
#include "testing/child.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

// The lines the Snell server printed so far, read as they come.
class SnellServerProcess {
 public:
  explicit SnellServerProcess(const std::string& psk) : child_({"python3", ZENTRA_SNELL_SERVER_SCRIPT, psk}) {
    const std::string first = child_.Line();
    if (first.starts_with("port ")) port_ = std::stoi(first.substr(5));
  }
  int port() const { return port_; }
  /// Reads lines until one equals `line`; false when none came within the bound.
  bool WaitFor(const std::string& line) {
    for (const auto& l : lines_)
      if (l == line) return true;
    for (;;) {
      const std::string l = child_.Line(static_cast<int>(zentra::testing::kWaitTimeout.count()));
      if (l.empty()) return false;
      lines_.push_back(l);
      if (l == line) return true;
    }
  }
  /// What it printed, one line each.
  std::string Printed() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }

 private:
  zentra::testing::Child child_;
  int port_ = 0;
  std::vector<std::string> lines_;
};

// Three downloads in a row through a version-2 node, each from a client of
// its own (so from another of the engine's I/O contexts): one TCP connection
// to the server carries all three, each request ends with the zero chunk
// (never a FIN), and each body comes whole.
TEST(SnellEngine, VersionTwoCarriesRequestsInTurnOnOneConnection) {
  SnellServerProcess server("snell-psk");
  ASSERT_NE(server.port(), 0) << "the Snell server did not start";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const json node{{"type", "snell"}, {"psk", "snell-psk"}, {"version", 2}};
  const int mixed = StartRouted(engine, {{"snell-v2", node, server.port(), web.port()}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string body = BigBody();
  for (int i = 1; i <= 3; ++i) {
    const auto got = zentra::testing::Curl("-s -x socks5://127.0.0.1:" + std::to_string(mixed) +
                                           " http://127.0.0.1:" + std::to_string(web.port()) + "/big");
    EXPECT_EQ(got.status, 0) << i;
    EXPECT_EQ(Digest(got.output), Digest(body)) << "request " << i;
    const std::string id = "1 " + std::to_string(i);
    EXPECT_TRUE(server.WaitFor("end " + id + " zero-chunk")) << "the zero chunk of request " << i << "\n"
                                                            << server.Printed();
    ASSERT_TRUE(server.WaitFor("marked " + id)) << "the server's end mark of request " << i << "\n"
                                               << server.Printed();
    // The engine has let the request go before the next one comes.
    ASSERT_TRUE(zentra::testing::WaitUntil(
        [&] {
          const auto reply = engine.Call("getConnections");
          if (!reply.is_string()) return false;
          const auto c = json::parse(reply.get<std::string>(), nullptr, false);
          return c.is_object() && (c["connections"].is_null() || c["connections"].empty());
        },
        zentra::testing::kWaitTimeout, std::chrono::milliseconds(10)))
        << "the engine letting request " << i << " go";
  }
  EXPECT_EQ(server.Count("accept "), 1) << server.Printed();
  EXPECT_EQ(server.Count("end "), 3) << server.Printed();
}

}  // namespace
}  // namespace core::testing
