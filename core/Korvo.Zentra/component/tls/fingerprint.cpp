/*
 * Turns fingerprint names into ClientHelloIDs and builds client connections shaped by them.
 * GetFingerprint resolves a name, falling back to a process-wide default, and its flag tells the
 * caller whether an ID was chosen. That ID goes to UClient, which looks up its hello spec, while
 * StandardUClient uses a spec built from the configured protocols instead.
 */
#include "component/tls/fingerprint.h"

#include <map>
#include <mutex>
#include <random>

#include "component/tls/shapes.h"
#include "component/tls/uconn.h"
#include "log/log.h"

namespace zentra::component::tls {

namespace {

std::array<std::uint8_t, 32> NewSeed() {
  std::random_device rd;
  std::array<std::uint8_t, 32> seed;
  for (auto& b : seed) b = static_cast<std::uint8_t>(rd());
  return seed;
}

// Called once, while Table builds its static map, so each "randomized" lookup in a process returns
// the same seed.
ClientHelloID Randomized() {
  Weights w;
  w.tls_version_max_tls13 = 1.0;
  w.first_key_share_p256 = 0.0;
  return {"Randomized", "0", NewSeed(), w};
}

const std::map<std::string, ClientHelloID, std::less<>>& Table() {
  static const std::map<std::string, ClientHelloID, std::less<>> table = {
      {"chrome", {"Chrome", "133", {}, {}}},
      {"firefox", {"Firefox", "120", {}, {}}},
      {"safari", {"Safari", "16.0", {}, {}}},
      {"ios", {"iOS", "14", {}, {}}},
      {"android", {"Android", "11", {}, {}}},
      {"edge", {"Edge", "85", {}, {}}},
      {"360", {"360Browser", "7.5", {}, {}}},
      {"qq", {"QQBrowser", "11.1", {}, {}}},
      {"chrome_psk", {"Chrome", "100_PSK", {}, {}}},
      {"chrome_psk_shuffle", {"Chrome", "106", {}, {}}},
      {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK", {}, {}}},
      {"chrome_pq", {"Chrome", "115_PQ", {}, {}}},
      {"chrome_pq_psk", {"Chrome", "115_PQ_PSK", {}, {}}},
      {"randomized", Randomized()},
  };
  return table;
}

// Guards global_fingerprint, which may be set while other threads resolve names.
std::mutex global_mu;
std::string global_fingerprint;

const ClientHelloID& RandomPick() {
  static const ClientHelloID picked = [] {
    constexpr std::pair<const char*, int> kWeights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    std::random_device rd;
    // The range matches the weights' sum, 6 + 3 + 2 + 1 = 12. A roll of 7 is not below 6, becomes
    // 1, and is below 3, so it picks safari.
    int roll = std::uniform_int_distribution<int>(0, 11)(rd);
    const char* name = kWeights[0].first;
    for (const auto& [n, w] : kWeights) {
      if (roll < w) {
        name = n;
        break;
      }
      roll -= w;
    }
    log::Debugln("initial random HelloID:{}", name);
    auto it = Table().find(name);
    if (it == Table().end()) {
      log::Warnln("error in initial random HelloID:{}", name);
      return ClientHelloID{};
    }
    return it->second;
  }();
  // The static is initialised once, so "random" means one choice per process, not one per
  // connection.
  return picked;
}

}  // namespace

const ClientHelloID kHelloChrome133{"Chrome", "133", {}, {}};
const ClientHelloID kHelloChrome120{"Chrome", "120", {}, {}};

// An empty name clears the default.
void SetGlobalFingerprint(std::string name) {
  std::lock_guard lock(global_mu);
  global_fingerprint = std::move(name);
}

std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  std::string chosen(name);
  if (chosen.empty()) {
    std::lock_guard lock(global_mu);
    chosen = global_fingerprint;
  }
  // The default is consulted only for an empty name, so an explicit "none" disables fingerprinting
  // even when a default is set.
  if (chosen.empty() || chosen == "none") return {{}, false};
  if (chosen == "random") {
    const auto& id = RandomPick();
    log::Debugln("use initial random HelloID:{}", id.client);
    return {id, true};
  }
  if (auto it = Table().find(chosen); it != Table().end()) {
    log::Debugln("use specified fingerprint:{}", it->second.client);
    return {it->second, true};
  }
  // An unknown name is logged and then treated like "none", not reported as an error.
  log::Warnln("wrong clientFingerprint:{}", chosen);
  return {{}, false};
}

std::unique_ptr<Conn> UClient(common::net::ConnPtr inner, const Config& config, const ClientHelloID& id) {
  return NewUClient(std::move(inner), config, core::SpecOf(id));
}

std::unique_ptr<Conn> StandardUClient(common::net::ConnPtr inner, const Config& config) {
  return NewUClient(std::move(inner), config, core::StandardSpec(config.next_protos));
}

// Call before the handshake, since ALPN is offered in the ClientHello. A UConn first builds its
// handshake state, and a failure there returns before the ALPN offer is touched; other connections
// go straight to the override. Only http/1.1 is offered because the WebSocket upgrade is an
// HTTP/1.1 request.
Result<void> BuildWebsocketHandshakeState(Conn& conn) {
  if (auto* u = dynamic_cast<UConn*>(&conn)) {
    if (auto r = u->BuildHandshakeState(); !r) return r;
  }
  return conn.SetOfferedAlpn({"http/1.1"});
}

}  // namespace zentra::component::tls
