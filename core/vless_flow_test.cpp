// The engine as client and server of VLESS with the Vision flow and the VLESS
// encryption layer: curl through the mixed port, the vless node, the engine's
// own vless inbound, and on to a local web server (plain HTTP, and HTTPS
// served by openssl s_server in TLS 1.3).

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <openssl/evp.h>

#include "common/base64/base64.h"
#include "common/crypto/mlkem.h"
#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/shell.h"

namespace core::testing {
namespace {

using nlohmann::json;

constexpr const char* kVlessUUID = "9a3f2c1e-5b7d-4e2a-8c6f-1d0b3a5e7c92";

std::string VlessRawUrl(const std::string& b) {
  return zentra::common::base64::Encode(b, zentra::common::base64::Encoding::RawURL);
}

// An X25519 key pair: (private, public), URL base64 without padding.
std::pair<std::string, std::string> VlessX25519Pair(unsigned char fill) {
  std::string priv(32, static_cast<char>(fill));
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(priv.data()), 32);
  std::string pub(32, '\0');
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n);
  EVP_PKEY_free(k);
  return {VlessRawUrl(priv), VlessRawUrl(pub)};
}

// An ML-KEM-768 key: (64-byte seed, encapsulation key).
std::pair<std::string, std::string> VlessMlKemPair(char fill) {
  const std::string d(32, fill), z(32, static_cast<char>(fill + 1));
  auto kp = zentra::common::crypto::MlKem768KeyGen(d, z);
  return {VlessRawUrl(d + z), VlessRawUrl(kp.encapsulation_key)};
}

struct VlessFlow {
  std::string name;
  bool tls = false;
  std::string flow;
  std::string encryption, decryption;
};

// One engine: a vless inbound "vin" and a vless node "node"; the inbound's
// streams go out directly, everything else through the node.
int StartVlessPair(EngineProcess& engine, const VlessFlow& f, int& inbound) {
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  inbound = FreeTcpUdpPort();
  json listener{{"name", "vin"},
                {"type", "vless"},
                {"listen", "127.0.0.1"},
                {"port", inbound},
                {"users", {{{"username", "u"}, {"uuid", kVlessUUID}, {"flow", f.flow}}}}};
  json node{{"name", "node"}, {"type", "vless"}, {"server", "127.0.0.1"}, {"port", inbound}, {"uuid", kVlessUUID},
            {"udp", false}};
  if (f.tls) {
    const std::string dir = home;
    zentra::testing::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                           "/CN=localhost -keyout " +
                           dir + "/vin.key -out " + dir + "/vin.crt 2>/dev/null");
    listener["certificate"] = dir + "/vin.crt";
    listener["private-key"] = dir + "/vin.key";
    node["tls"] = true;
    node["servername"] = "localhost";
    node["skip-cert-verify"] = true;
  }
  if (!f.flow.empty()) node["flow"] = f.flow;
  if (!f.decryption.empty()) listener["decryption"] = f.decryption;
  if (!f.encryption.empty()) node["encryption"] = f.encryption;
  json config{{"mode", "rule"},
              {"log-level", "debug"},
              {"listeners", {listener}},
              {"proxies", {node}},
              {"rule", {"IN-NAME,vin,DIRECT", "MATCH,node"}}};
  const int mixed = StartConfigured(engine, config);
  inbound = config["listeners"][0]["port"];  // moved when its port was taken meanwhile
  return mixed;
}

// openssl s_server in TLS 1.3 with -www on a free port.
struct VlessTlsWeb {
  explicit VlessTlsWeb(const std::string& dir) {
    zentra::testing::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                           "/CN=inner.test -keyout " +
                           dir + "/inner.key -out " + dir + "/inner.crt 2>/dev/null");
    peer = zentra::testing::PeerOnFreePort(port, [&](int at) {
      return std::vector<std::string>{"openssl", "s_server", "-tls1_3", "-www", "-accept", std::to_string(at), "-cert",
                                      dir + "/inner.crt", "-key", dir + "/inner.key"};
    });
  }
  int port = 0;
  std::unique_ptr<zentra::testing::Peer> peer;
};

void RequireVlessTools() {
  ASSERT_EQ(std::system("command -v curl >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1"), 0)
      << "curl and openssl are installed by scripts/install-deps.sh";
}

TEST(EngineVless, VisionAndEncryptionCarryHttpAndHttps) {
  RequireVlessTools();
  const auto [x_priv, x_pub] = VlessX25519Pair(0x21);
  const auto [m_seed, m_ek] = VlessMlKemPair(0x31);
  const std::vector<VlessFlow> flows{
      {"vision over tls", true, "xtls-rprx-vision", "", ""},
      {"native 1-RTT, plain", false, "", "mlkem768x25519plus.native.1rtt." + x_pub,
       "mlkem768x25519plus.native.0s." + x_priv},
      {"random 0-RTT, two keys", false, "",
       "mlkem768x25519plus.random.0rtt." + x_pub + "." + m_ek,
       "mlkem768x25519plus.random.600s." + x_priv + "." + m_seed},
      {"vision over encryption", false, "xtls-rprx-vision", "mlkem768x25519plus.xorpub.0rtt." + x_pub,
       "mlkem768x25519plus.xorpub.300-600s." + x_priv},
  };
  for (const auto& f : flows) {
    SCOPED_TRACE(f.name);
    WebServer web;
    EngineProcess engine;
    ASSERT_TRUE(engine.Connected());
    int inbound = 0;
    const int mixed = StartVlessPair(engine, f, inbound);
    ASSERT_NE(mixed, 0) << engine.Stdout();
    VlessTlsWeb tls_web(engine.dir());
    ASSERT_TRUE(tls_web.peer->Ready());
    const std::string proxy = "--max-time 20 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " ";
    // Several connections: 0-RTT modes use the ticket of the first.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Curl(proxy + "http://127.0.0.1:" + std::to_string(web.port()) + "/"),
                std::make_pair(0, std::string("ok")))
          << engine.Stdout();
      const auto https = Curl(proxy + "-k https://127.0.0.1:" + std::to_string(tls_web.port) + "/");
      EXPECT_EQ(https.first, 0) << engine.Stdout();
      EXPECT_NE(https.second.find("Protocol  : TLSv1.3"), std::string::npos) << https.second;
    }
    const auto big = Curl(proxy + "http://127.0.0.1:" + std::to_string(web.port()) + "/big");
    EXPECT_EQ(big.first, 0);
    EXPECT_GT(big.second.size(), 100000u);
    if (!f.flow.empty()) {
      // The inner TLS 1.3 session went direct after its handshake.
      EXPECT_NE(engine.Stdout().find("XTLS Vision direct write start"), std::string::npos) << engine.Stdout();
      EXPECT_NE(engine.Stdout().find("XTLS Vision direct read start"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace core::testing
