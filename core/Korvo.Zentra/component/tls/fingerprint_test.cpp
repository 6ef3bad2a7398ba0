/*
 * Checks how fingerprint names resolve to hello identities, and that hellos built from those
 * identities complete a handshake. The lookup tests compare the returned identity and, in some
 * cases, the lines the lookup writes to the engine log. The handshake test feeds an identity to
 * UClient and compares the offered ALPN list with that of the identity's shape. The global default
 * name is shared by the whole process, so the test that sets it clears it again.
 */
#include "component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include "component/tls/conn_testing.h"
#include "component/tls/shapes.h"
#include "log/log.h"

namespace zentra::component::tls {
namespace {

// The engine log's events from its making until `Lines` is called, as
// "level text".
class Logged {
 public:
  // Subscribing happens here, so the object must be made before the lookup whose lines are wanted.
  Logged() : sub_(log::Subscribe()) {}
  ~Logged() { log::UnSubscribe(sub_); }
  std::vector<std::string> Lines() {
    // Lines sends an event of its own and reads until that payload comes back, so it need not know
    // how many events the code under test logged.
    log::Emit(log::LogLevel::Info, kEnd);
    std::vector<std::string> lines;
    for (auto e = sub_->Next(); e && e->payload != kEnd; e = sub_->Next())
      lines.push_back(fmt::format("{} {}", e->Type(), e->payload));
    return lines;
  }

 private:
  static constexpr const char* kEnd = "-- end of test lines --";
  log::Subscription sub_;
};

TEST(GetFingerprint, Names) {
  struct Case {
    std::string name;
    bool found;
    std::string client, version, log;
  };
  // An empty log field means that no line may appear. The last row shows that names are
  // case-sensitive: "Chrome" finds nothing and draws a warning, while "chrome" is found.
  const Case cases[] = {
      {"", false, "", "", ""},
      {"none", false, "", "", ""},
      {"chrome", true, "Chrome", "133", "debug use specified fingerprint:Chrome"},
      {"safari", true, "Safari", "16.0", "debug use specified fingerprint:Safari"},
      {"360", true, "360Browser", "7.5", "debug use specified fingerprint:360Browser"},
      {"chrome_pq_psk", true, "Chrome", "115_PQ_PSK", "debug use specified fingerprint:Chrome"},
      {"Chrome", false, "", "", "warning wrong clientFingerprint:Chrome"},
  };
  for (const auto& tc : cases) {
    Logged log;
    auto [id, found] = GetFingerprint(tc.name);
    EXPECT_EQ(found, tc.found) << tc.name;
    EXPECT_EQ(id.client, tc.client) << tc.name;
    EXPECT_EQ(id.version, tc.version) << tc.name;
    EXPECT_EQ(log.Lines(), tc.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.log}) << tc.name;
  }
}

TEST(GetFingerprint, GlobalDefaultFillsEmptyName) {
  SetGlobalFingerprint("safari");
  auto [id, found] = GetFingerprint("");
  // Reset before the checks, so that a failing one cannot leave "safari" as the default for tests
  // that look up an empty name.
  SetGlobalFingerprint("");
  EXPECT_TRUE(found);
  EXPECT_EQ(id, (ClientHelloID{"Safari", "16.0", {}, {}}));
}

TEST(GetFingerprint, RandomIsPickedOnce) {
  Logged log;
  auto [a, found_a] = GetFingerprint("random");
  auto [b, found_b] = GetFingerprint("random");
  ASSERT_TRUE(found_a && found_b);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.client == "Chrome" || a.client == "Safari" || a.client == "iOS" || a.client == "Firefox") << a.client;
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, so lines logged ahead of it do not matter.
  EXPECT_EQ(lines.back(), "debug use initial random HelloID:" + a.client);
}

TEST(GetFingerprint, RandomizedKeepsOneShape) {
  auto [a, found] = GetFingerprint("randomized");
  ASSERT_TRUE(found);
  ASSERT_TRUE(a.seed && a.weights);
  // These two weights differ from the defaults in Weights, 0.4 and 0.25, so the lookup must have
  // set them itself.
  EXPECT_EQ(a.weights->tls_version_max_tls13, 1.0);
  EXPECT_EQ(a.weights->first_key_share_p256, 0.0);
  EXPECT_EQ(GetFingerprint("randomized").first, a);
  const auto shape = core::SpecOf(a);
  EXPECT_EQ(core::SpecOf(a).suites, shape.suites);
  // ExtensionSpec has no equality operator, so the order is compared through the type codes; the
  // bodies are not checked.
  std::vector<std::uint16_t> order, again;
  for (const auto& e : shape.extensions) order.push_back(e.type);
  for (const auto& e : core::SpecOf(a).extensions) again.push_back(e.type);
  EXPECT_EQ(order, again);
  ASSERT_GE(shape.key_share_groups.size(), 2u);
  EXPECT_EQ(shape.key_share_groups[1], core::kGroupX25519);
}

// Every browser shape completes a handshake, offering its own ALPN list; the
// WebSocket rewrite leaves "http/1.1" alone.
TEST(UClient, ShapesHandshakeAndWebsocketRewrite) {
  for (const char* name : {"chrome", "firefox", "safari", "ios", "edge", "randomized"}) {
    for (bool websocket : {false, true}) {
      auto id = GetFingerprint(name).first;
      auto server = tlstest::ServerConfig();
      server.next_protos = {"h2", "http/1.1"};
      Config client;
      client.insecure_skip_verify = true;
      // The config asks for "http/1.1" alone, so finding the shape's own list in out.offered shows
      // that UClient does not take its ALPN from next_protos.
      client.next_protos = {"http/1.1"};
      auto out = tlstest::Exchange(
          server, client, "hi",
          [&](Conn& c) {
            if (websocket) {
              ASSERT_TRUE(BuildWebsocketHandshakeState(c));
            }
          },
          [&](common::net::ConnPtr inner) { return UClient(std::move(inner), client, id); });
      ASSERT_TRUE(out.client) << name << " " << out.client.error().Text();
      EXPECT_EQ(out.echoed, "hi");
      const auto want = websocket ? std::vector<std::string>{"http/1.1"} : core::SpecOf(id).alpn;
      EXPECT_EQ(out.offered, want) << name;
      if (websocket) {
        // The server lists "h2" first, so settling on "http/1.1" confirms that the rewritten hello
        // and the client's final state agree.
        EXPECT_EQ(out.client_state.negotiated_protocol, "http/1.1") << name;
      }
    }
  }
}

}  // namespace
}  // namespace zentra::component::tls
