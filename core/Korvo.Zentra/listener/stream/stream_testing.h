#pragma once
// What the stream servers' tests share: a loopback web server with a random
// file and its checksum, a self-signed certificate for localhost, dnsmasq on
// a loopback port, and a v2ray client config around one outbound.

#include <memory>
#include <string>

#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"

namespace zentra::listener::stream::testing {

using zentra::testing::FreePort;
using zentra::testing::Peer;
using zentra::testing::Shell;

/// GET /big.bin gives a 2 MB random file; PUT answers the body's SHA-256.
struct SumServer {
  zentra::testing::TempDir dir;
  std::uint16_t port = FreePort();
  std::string file = dir.Write("big.bin", "");
  std::unique_ptr<Peer> peer;
  std::string sum;
  SumServer() {
    Shell("head -c 2000000 /dev/urandom > " + file);
    sum = Shell("sha256sum < " + file).substr(0, 64);
    peer = std::make_unique<Peer>(
        std::vector<std::string>{"python3", ZENTRA_SUM_SERVER_SCRIPT, std::to_string(port), dir.path}, port);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline SumServer& Web() {
  static auto* w = new SumServer();
  return *w;
}

/// A self-signed certificate (CN and DNS name `cn`), as files and as PEM
/// texts (a path given to a server must lie under the engine's home).
struct Cert {
  zentra::testing::TempDir dir;
  explicit Cert(const std::string& cn = "localhost") {
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + cn +
          " -addext subjectAltName=DNS:" + cn + " -keyout " + dir.path + "/key.pem -out " + dir.path +
          "/cert.pem 2>&1");
  }
  std::string KeyPath() const { return dir.path + "/key.pem"; }
  std::string CrtPath() const { return dir.path + "/cert.pem"; }
  std::string Key() const { return Shell("cat " + KeyPath()); }
  std::string Crt() const { return Shell("cat " + CrtPath()); }
};

inline const Cert& TheCert() {
  static auto* c = new Cert();
  return *c;
}

/// dnsmasq answering probe.test with `answer`. It binds TCP on its port as
/// well, which another test may hold: a start that fails tries another port.
struct Dnsmasq {
  std::uint16_t port = 0;
  std::unique_ptr<Peer> peer;
  explicit Dnsmasq(const std::string& answer = "10.9.8.7") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = FreePort(SOCK_DGRAM);
      peer = std::make_unique<Peer>(
          std::vector<std::string>{"dnsmasq", "-k", "-C", "/dev/null", "-p", std::to_string(port),
                                   "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                   "--pid-file=", "--address=/probe.test/" + answer},
          port);
      if (peer->Ready()) return;
    }
  }
};

/// The streamSettings of a v2ray client: "tcp" or "ws" at `ws_path`, with
/// TLS (server name localhost, any certificate) when `tls`.
inline std::string V2rayStream(const std::string& ws_path, bool tls) {
  std::string s = R"({"network":")" + std::string(ws_path.empty() ? "tcp" : "ws") + "\"";
  if (!ws_path.empty()) s += R"(,"wsSettings":{"path":")" + ws_path + "\"}";
  if (tls) s += R"(,"security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true})";
  return s + "}";
}

/// v2ray 4.34 as a client: a SOCKS port and a UDP forward to 127.0.0.1:`dns`,
/// both out through `outbound` (its JSON object).
struct V2rayClient {
  zentra::testing::TempDir dir;
  std::uint16_t socks = FreePort();
  std::uint16_t udp = FreePort(SOCK_DGRAM);
  std::unique_ptr<Peer> peer;
  V2rayClient(const std::string& outbound, std::uint16_t dns) {
    const std::string cfg =
        R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks) +
        R"(,"protocol":"socks","settings":{"udp":true}},{"listen":"127.0.0.1","port":)" + std::to_string(udp) +
        R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" + std::to_string(dns) +
        R"(,"network":"udp"}}],"outbounds":[)" + outbound + "]}";
    peer = std::make_unique<Peer>(std::vector<std::string>{"v2ray", "-config", dir.Write("config.json", cfg)}, socks);
  }
  std::string Via() const { return "curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " "; }
  /// The first address of probe.test through the UDP forward.
  std::string Probe() const {
    return Shell("kdig @127.0.0.1 -p " + std::to_string(udp) + " +notcp +short +timeout=3 +retry=2 probe.test A");
  }
};

}  // namespace zentra::listener::stream::testing
