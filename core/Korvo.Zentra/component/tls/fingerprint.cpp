#include "component/tls/fingerprint.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "log/log.h"

namespace zentra::component::tls {

namespace {

std::array<std::uint8_t, 32> NewSeed() {
  std::random_device rd;
  std::array<std::uint8_t, 32> seed;
  for (auto& b : seed) b = static_cast<std::uint8_t>(rd());
  return seed;
}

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

std::mutex global_mu;
std::string global_fingerprint;

const ClientHelloID& RandomPick() {
  static const ClientHelloID picked = [] {
    constexpr std::pair<const char*, int> kWeights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    std::random_device rd;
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
  return picked;
}

// The hello parts of the browser families. OpenSSL sends no GREASE values,
// no compression or PSK extensions of its own choosing, and its extension
// order is fixed; suite, group and signature-scheme order and ALPN follow the
// browser.
const HelloShape kChromeShape{
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
    "X25519:P-256:P-384",
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512",
    {"h2", "http/1.1"}};

const HelloShape kFirefoxShape{
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
    "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072",
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA1:RSA+SHA1",
    {"h2", "http/1.1"}};

const HelloShape kAppleShape{
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA",
    "X25519:P-256:P-384:P-521",
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:ECDSA+SHA1:"
    "rsa_pss_rsae_sha384:RSA+SHA384:rsa_pss_rsae_sha512:RSA+SHA512:RSA+SHA1",
    {"h2", "http/1.1"}};

// The randomised hello: the seed orders the suites and groups and picks the
// ALPN list, so one process sends one shape.
HelloShape RandomizedShape(const ClientHelloID& id) {
  std::seed_seq seq(id.seed->begin(), id.seed->end());
  std::mt19937 rng(seq);
  const Weights w = id.weights.value_or(Weights{});
  std::bernoulli_distribution chance_shuffle(w.cipher_suites_shuffle);
  std::bernoulli_distribution chance_h2(w.alpn_h2);
  std::bernoulli_distribution chance_p256(w.first_key_share_p256);
  std::vector<std::string> suites = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                     "TLS_CHACHA20_POLY1305_SHA256"};
  if (chance_shuffle(rng)) std::shuffle(suites.begin(), suites.end(), rng);
  std::vector<std::string> groups = {"X25519", "P-256", "P-384"};
  if (chance_p256(rng)) std::swap(groups[0], groups[1]);
  HelloShape shape = kChromeShape;
  shape.ciphersuites = fmt::format("{}", fmt::join(suites, ":"));
  shape.groups = fmt::format("{}", fmt::join(groups, ":"));
  shape.alpn = chance_h2(rng) ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
  return shape;
}

}  // namespace

const ClientHelloID kHelloChrome133{"Chrome", "133", {}, {}};
const ClientHelloID kHelloChrome120{"Chrome", "120", {}, {}};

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
  log::Warnln("wrong clientFingerprint:{}", chosen);
  return {{}, false};
}

HelloShape ShapeOf(const ClientHelloID& id) {
  if (id.client == "Randomized" && id.seed) return RandomizedShape(id);
  if (id.client == "Firefox") return kFirefoxShape;
  if (id.client == "Safari" || id.client == "iOS") return kAppleShape;
  return kChromeShape;  // Chrome and the Chromium-based browsers
}

std::unique_ptr<Conn> UClient(common::net::ConnPtr inner, const Config& config, const ClientHelloID& id) {
  const HelloShape shape = ShapeOf(id);
  return std::make_unique<Conn>(std::move(inner), config, Conn::Side::kClient, &shape);
}

Result<void> BuildWebsocketHandshakeState(Conn& conn) { return conn.SetOfferedAlpn({"http/1.1"}); }

}  // namespace zentra::component::tls
