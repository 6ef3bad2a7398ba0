// The VMess, VLESS, Trojan and Shadowsocks server inbounds in an engine
// process of their own, against real clients in processes of their own:
// v2ray's VMess, VLESS and Trojan clients, trojan's client, ss-local with and
// without its plug-ins, a second engine for the gRPC carrier, and nghttp. Each
// case downloads and uploads checksummed files through its client's SOCKS
// port to a local web server; the cases run side by side.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "common/base64/base64.h"
#include "common/crypto/hpke.h"
#include "component/ca/ca.h"
#include "component/tls/ech.h"
#include "core/engine_process_test.h"
#include "listener/reality/reality_testing.h"
#include "testing/peer.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;
using zentra::testing::kWaitTimeout;
using zentra::testing::ListensOn;
using zentra::testing::Peer;
using zentra::testing::WaitUntil;
// Peers end with this program even when a time-out kills it.
std::vector<std::string> Tied(const std::vector<std::string>& args) { return zentra::testing::TiedToThisProgram(args); }

constexpr const char* kUuid0 = "6f0b5c8e-2a41-4d7e-9b3c-7e5d1a2f4c60";  // alterId 0
constexpr const char* kUuid4 = "3c9e7a12-8b5f-4e61-a0d4-52f7c1b9e8a3";  // alterId 4
constexpr const char* kTrojanPassword = "trojan-pass";
constexpr const char* kSsPass = "ss-pass";
constexpr int kDownloads = 20, kSmall = 5, kUploads = 5;

bool Installed(const char* path) { return access(path, X_OK) == 0; }

// A client program serving SOCKS on `port`: ready once it listens there
// itself.
std::unique_ptr<Peer> SocksClient(const std::vector<std::string>& args, int port) {
  return std::make_unique<Peer>(Tied(args), std::function<bool(pid_t)>([port](pid_t pid) { return ListensOn(pid, port); }));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The credential a trojan client sends: SHA-224 of its password in hex.
std::string TrojanKey(const std::string& password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha224(), nullptr);
  std::string key;
  for (unsigned int i = 0; i < n; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    key += hex;
  }
  return key;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files every case fetches, served by the sum server (GET a file, PUT
// answers the body's SHA-256).
struct Files {
  Files() : big(BigBody(1 << 20)), small(BigBody(1000)), upload(BigBody((1 << 20) + 17)) {
    std::ofstream(dir.path + "/big.bin", std::ios::binary) << big;
    std::ofstream(dir.path + "/small.bin", std::ios::binary) << small;
    upload_path = dir.Write("upload.bin", upload);
    server = zentra::testing::PeerOnFreePort(port, [this](int at) {
      return std::vector<std::string>{"/usr/bin/python3", ZENTRA_SUM_SERVER_SCRIPT, std::to_string(at), dir.path};
    });
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  zentra::testing::TempDir dir;
  std::string big, small, upload, upload_path;
  int port = 0;
  std::unique_ptr<Peer> server;
};

// What a case's client is: its processes, the SOCKS port it offers and
// whether its UDP associate is checked too.
struct Client {
  std::vector<std::unique_ptr<Peer>> peers;
  std::unique_ptr<EngineProcess> engine;
  int socks = 0;
  bool udp = false;
};

struct Case {
  std::string name;
  std::string inbound;  // the server engine's listener the client reaches
  std::function<Client(zentra::testing::TempDir&)> start;
  // What the server's records name: the inbound's type and the user the
  // client authenticated as.
  std::string type, user;
};

// The inbound type and the user a listener of the matrix gives its records.
Case Expect(Case k, const std::string& user) {
  const std::string kind = k.inbound.substr(0, k.inbound.find('-'));
  static const std::map<std::string, std::string> types{
      {"vmess", "Vmess"}, {"vless", "Vless"}, {"trojan", "Trojan"}, {"ss", "ShadowSocks"}};
  k.type = types.at(kind);
  k.user = user;
  return k;
}

struct Tally {
  int downloads = 0, small = 0, uploads = 0;
  bool record = false, udp = true;
  std::string why;
};

// The server engine: every listener of the matrix, the certificate they share.
struct Server {
  std::map<std::string, int> ports;
  json listeners = json::array();
  std::string cert, key;

  void Add(json l) {
    const int port = zentra::testing::FreeTcpUdpPort();  // the Shadowsocks listeners bind its UDP too
    ports[l["name"]] = port;
    l["listen"] = "127.0.0.1";
    l["port"] = port;
    listeners.push_back(std::move(l));
  }
  int Port(const std::string& name) const { return ports.at(name); }
};

json VmessUsers() {
  return json::array({json{{"username", "a0"}, {"uuid", kUuid0}, {"alterId", 0}},
                      json{{"username", "a4"}, {"uuid", kUuid4}, {"alterId", 4}}});
}

Server BuildServer() {
  Server s;
  auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
  s.cert = pair->certificate_pem;
  s.key = pair->private_key_pem;
  const json tls{{"certificate", s.cert}, {"private-key", s.key}};
  auto with = [](json a, const json& b) {
    for (auto& [k, v] : b.items()) a[k] = v;
    return a;
  };
  const json vmess{{"type", "vmess"}, {"users", VmessUsers()}};
  s.Add(with(vmess, {{"name", "vmess-tcp"}}));
  s.Add(with(with(vmess, tls), {{"name", "vmess-tls"}}));
  s.Add(with(vmess, {{"name", "vmess-ws"}, {"ws-path", "/ws"}}));
  s.Add(with(with(vmess, tls), {{"name", "vmess-wss"}, {"ws-path", "/ws"}}));
  s.Add(with(with(vmess, tls), {{"name", "vmess-grpc"}, {"grpc-service-name", "vm.svc"}}));
  const json vless{{"type", "vless"}, {"users", json::array({json{{"username", "l"}, {"uuid", kUuid0}}})}};
  s.Add(with(with(vless, tls), {{"name", "vless-tls"}}));
  s.Add(with(with(vless, tls), {{"name", "vless-wss"}, {"ws-path", "/ws"}}));
  s.Add(with(with(vless, tls), {{"name", "vless-grpc"}, {"grpc-service-name", "vl.svc"}}));
  // Both carriers on one port: HTTP/2 calls to the service, WebSocket
  // upgrades over HTTP/1.1.
  s.Add(with(with(vless, tls), {{"name", "vless-wss-grpc"}, {"ws-path", "/ws"}, {"grpc-service-name", "vl.svc"}}));
  const json trojan{{"type", "trojan"},
                    {"users", json::array({json{{"username", "t"}, {"password", kTrojanPassword}}})}};
  s.Add(with(with(trojan, tls), {{"name", "trojan-tls"}}));
  s.Add(with(with(trojan, tls), {{"name", "trojan-wss"}, {"ws-path", "/ws"}}));
  s.Add(with(with(trojan, tls), {{"name", "trojan-grpc"}, {"grpc-service-name", "tr.svc"}}));
  for (const std::string cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"})
    s.Add(json{{"name", "ss-" + cipher}, {"type", "shadowsocks"}, {"cipher", cipher}, {"password", kSsPass},
               {"udp", true}});
  return s;
}

// Starts `s`'s listeners in `engine` with everything else of `config`; the
// mixed port, 0 when the engine did not start. A listener whose port another
// process took before the engine bound it moves to another, which `s` then
// holds.
int StartServer(EngineProcess& engine, Server& s, json config = json{{"mode", "rule"}, {"rule", {"MATCH,DIRECT"}}}) {
  config["listeners"] = s.listeners;
  const int mixed = StartConfigured(engine, config);
  s.listeners = config["listeners"];
  for (const auto& l : s.listeners)
    if (l["port"].is_number()) s.ports[l["name"]] = l["port"];
  return mixed;
}

// v2ray 4.34 as the client: a SOCKS inbound and one outbound.
Case V2rayCase(const Server& s, std::string name, std::string inbound, json outbound) {
  const int port = s.Port(inbound);
  return Case{name, inbound, [outbound, port](zentra::testing::TempDir& dir) {
                Client c;
                // v2ray listens on TCP first and then exits when the port's
                // UDP is taken: it would look ready and then be gone.
                c.socks = zentra::testing::FreeTcpUdpPort();
                c.udp = true;
                json out = outbound;
                for (auto& server : out["settings"].contains("vnext") ? out["settings"]["vnext"]
                                                                       : out["settings"]["servers"])
                  server["port"] = port;
                const json cfg{{"log", {{"loglevel", "none"}}},
                               {"inbounds", {{{"listen", "127.0.0.1"}, {"port", c.socks}, {"protocol", "socks"},
                                              {"settings", {{"udp", true}, {"ip", "127.0.0.1"}}}}}},
                               {"outbounds", {out}}};
                c.peers.push_back(SocksClient({"/usr/bin/v2ray", "-config", dir.Write("v2ray.json", cfg.dump())}, c.socks));
                return c;
              }, {}, {}};
}

json StreamSettings(const std::string& network, bool tls) {
  json st{{"network", network}, {"security", tls ? "tls" : "none"}};
  if (tls) st["tlsSettings"] = {{"serverName", "localhost"}, {"allowInsecure", true}};
  if (network == "ws") st["wsSettings"] = {{"path", "/ws"}};
  return st;
}

std::vector<Case> V2rayCases(const Server& s) {
  std::vector<Case> out;
  const std::vector<std::pair<std::string, std::pair<std::string, bool>>> carriers{
      {"tcp", {"tcp", false}}, {"tls", {"tcp", true}}, {"ws", {"ws", false}}, {"wss", {"ws", true}}};
  for (const auto& [carrier, how] : carriers) {
    for (int aid : {0, 4}) {
      for (const std::string security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
        for (bool mux : {false, true}) {
          json ob{{"protocol", "vmess"},
                  {"settings",
                   {{"vnext", {{{"address", "127.0.0.1"},
                                {"port", 0},
                                {"users", {{{"id", aid == 0 ? kUuid0 : kUuid4}, {"alterId", aid},
                                            {"security", security}}}}}}}}},
                  {"streamSettings", StreamSettings(how.first, how.second)},
                  {"mux", {{"enabled", mux}, {"concurrency", 8}}}};
          out.push_back(Expect(V2rayCase(s,
                                         "v2ray vmess " + carrier + " alterId " + std::to_string(aid) + " " +
                                             security + (mux ? " mux" : ""),
                                         "vmess-" + carrier, ob),
                               aid == 0 ? "a0" : "a4"));
        }
      }
    }
  }
  for (const std::string carrier : {"tls", "wss"}) {
    for (bool mux : {false, true}) {
      json ob{{"protocol", "vless"},
              {"settings", {{"vnext", {{{"address", "127.0.0.1"},
                                        {"port", 0},
                                        {"users", {{{"id", kUuid0}, {"encryption", "none"}}}}}}}}},
              {"streamSettings", StreamSettings(carrier == "tls" ? "tcp" : "ws", true)},
              {"mux", {{"enabled", mux}, {"concurrency", 8}}}};
      out.push_back(Expect(V2rayCase(s, "v2ray vless " + carrier + (mux ? " mux" : ""), "vless-" + carrier, ob), "l"));
      if (carrier == "wss" && !mux)
        out.push_back(Expect(V2rayCase(s, "v2ray vless wss beside grpc", "vless-wss-grpc", ob), "l"));
    }
    json ob{{"protocol", "trojan"},
            {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", 0}, {"password", kTrojanPassword}}}}}},
            {"streamSettings", StreamSettings(carrier == "tls" ? "tcp" : "ws", true)}};
    out.push_back(Expect(V2rayCase(s, "v2ray trojan " + carrier, "trojan-" + carrier, ob), "t"));
  }
  return out;
}

// trojan 1.16's client over TLS: streams and its UDP associate.
Case TrojanCase(const Server& s) {
  const int port = s.Port("trojan-tls");
  return Case{"trojan client tls", "trojan-tls", [port](zentra::testing::TempDir& dir) {
                Client c;
                c.socks = zentra::testing::FreeTcpUdpPort();  // its UDP associate binds it too
                c.udp = true;
                const json cfg{{"run_type", "client"},
                               {"local_addr", "127.0.0.1"},
                               {"local_port", c.socks},
                               {"remote_addr", "127.0.0.1"},
                               {"remote_port", port},
                               {"password", {kTrojanPassword}},
                               {"log_level", 5},
                               {"ssl", {{"verify", false}, {"verify_hostname", false}, {"sni", "localhost"},
                                        {"alpn", {"http/1.1"}}}}};
                c.peers.push_back(SocksClient({"/usr/bin/trojan", "-c", dir.Write("trojan.json", cfg.dump())}, c.socks));
                return c;
              }, {}, {}};
}

// ss-local to the Shadowsocks listener; with a plug-in, the plug-in's own
// server stands in front of the listener.
Case SsCase(const Server& s, const std::string& cipher, const std::string& plugin) {
  const int listener = s.Port("ss-" + cipher);
  return Case{
      "ss-local " + cipher + (plugin.empty() ? "" : " " + plugin), "ss-" + cipher,
      [listener, cipher, plugin](zentra::testing::TempDir&) {
        Client c;
        c.socks = FreePort();
        int front = listener;
        std::vector<std::string> local{"/usr/bin/ss-local", "-s", "127.0.0.1", "-b", "127.0.0.1",
                                       "-l",   std::to_string(c.socks), "-k", kSsPass, "-m", cipher};
        if (plugin == "obfs") {
          c.peers.push_back(zentra::testing::PeerOnFreePort(front, [listener](int at) {
            return Tied({"/usr/bin/obfs-server", "-s", "127.0.0.1", "-p", std::to_string(at), "--obfs", "http", "-r",
                         "127.0.0.1:" + std::to_string(listener)});
          }));
          local.insert(local.end(), {"--plugin", "/usr/bin/obfs-local", "--plugin-opts", "obfs=http;obfs-host=ss.test"});
        } else if (plugin == "v2ray-plugin") {
          c.peers.push_back(zentra::testing::PeerOnFreePort(front, [listener](int at) {
            return Tied({"/usr/bin/env", "SS_REMOTE_HOST=127.0.0.1", "SS_REMOTE_PORT=" + std::to_string(at),
                         "SS_LOCAL_HOST=127.0.0.1", "SS_LOCAL_PORT=" + std::to_string(listener),
                         "SS_PLUGIN_OPTIONS=server", "/usr/bin/ss-v2ray-plugin"});
          }));
          local.insert(local.end(), {"--plugin", "/usr/bin/ss-v2ray-plugin", "--plugin-opts", "host=ss.test"});
        }
        local.insert(local.begin() + 3, {"-p", std::to_string(front)});
        if (plugin.empty()) {
          c.peers.push_back(SocksClient(local, c.socks));
        } else {
          // ss-local listens before its plug-in does: ready once both accept.
          const auto socks = static_cast<std::uint16_t>(c.socks);
          c.peers.push_back(std::make_unique<Peer>(Tied(local), std::function<bool(pid_t)>([socks](pid_t pid) {
                                                     const std::uint16_t hop = zentra::testing::PluginHop(pid);
                                                     return hop != 0 && zentra::testing::CanConnect(hop) &&
                                                            ListensOn(pid, socks);
                                                   })));
        }
        return c;
      }, {}, {}};
}

// A second engine as the client, for the gRPC carrier.
Case EngineCase(const Server& s, const std::string& name, const std::string& inbound, json proxy) {
  proxy["name"] = "node";
  proxy["server"] = "127.0.0.1";
  proxy["port"] = s.Port(inbound);
  return Case{name, inbound, [proxy](zentra::testing::TempDir&) {
                Client c;
                c.engine = std::make_unique<EngineProcess>();
                if (!c.engine->Connected()) return c;
                c.socks = StartMixed(*c.engine, json{{"mode", "rule"}, {"proxies", json::array({proxy})},
                                                     {"rule", json::array({"MATCH,node"})}});
                c.udp = true;
                return c;
              }, {}, {}};
}

std::vector<Case> EngineCases(const Server& s) {
  auto grpc = [](const std::string& service) {
    return json{{"tls", true}, {"skip-cert-verify", true}, {"servername", "localhost"}, {"network", "grpc"},
                {"grpc-opts", {{"grpc-service-name", service}}}};
  };
  json vless = grpc("vl.svc"), trojan = grpc("tr.svc"), vmess = grpc("vm.svc");
  vless.update(json{{"type", "vless"}, {"uuid", kUuid0}, {"udp", true}});
  trojan.update(json{{"type", "trojan"}, {"password", kTrojanPassword}, {"udp", true}, {"sni", "localhost"}});
  vmess.update(json{{"type", "vmess"}, {"uuid", kUuid0}, {"alterId", 0}, {"cipher", "auto"}, {"udp", true}});
  return {Expect(EngineCase(s, "engine vless grpc", "vless-grpc", vless), "l"),
          Expect(EngineCase(s, "engine vless grpc beside ws", "vless-wss-grpc", vless), "l"),
          Expect(EngineCase(s, "engine trojan grpc", "trojan-grpc", trojan), "t"),
          Expect(EngineCase(s, "engine vmess grpc", "vmess-grpc", vmess), "a0")};
}

// The server engine's live connection records, asked from the cases'
// threads, and its output, drained all along so that its logging never
// waits on a full pipe.
class Records {
 public:
  explicit Records(EngineProcess& e) : engine_(e), drain_([this] {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        (void)engine_.Stdout();
        (void)engine_.Stderr();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }) {}
  ~Records() {
    stop_ = true;
    drain_.join();
  }
  json Find(int dst_port) {
    std::lock_guard lock(mu_);
    auto reply = engine_.Call("getConnections");
    if (!reply.is_string() || reply.get<std::string>().empty()) return nullptr;
    auto j = json::parse(reply.get<std::string>(), nullptr, false);
    if (!j.is_object() || !j["connections"].is_array()) return nullptr;
    for (const auto& c : j["connections"])
      if (c["metadata"].value("destinationPort", "") == std::to_string(dst_port)) return c;
    return nullptr;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return engine_.Stdout();
  }

 private:
  EngineProcess& engine_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// Looks up the records of the connections to ports `a` and `b` not found
// yet; whether both are.
bool BothFound(Records& records, int a, json& ra, int b, json& rb) {
  if (ra.is_null()) ra = records.Find(a);
  if (rb.is_null()) rb = records.Find(b);
  return !ra.is_null() && !rb.is_null();
}

Tally RunCase(const Case& k, const Files& files, Records& records, int dns_port, int inbound_port) {
  Tally t;
  zentra::testing::TempDir dir;
  // A port picked free may be taken before the client binds it: a client
  // that did not start gets two more tries on other ports.
  Client c;
  for (int attempt = 0; attempt < 3; ++attempt) {
    c = k.start(dir);
    bool up = c.socks != 0 && (!c.engine || c.engine->Connected());
    for (const auto& p : c.peers) up = up && p->Ready();
    if (up) break;
    t.why = "the client did not start";
  }
  if (!t.why.empty() && (c.socks == 0 || std::any_of(c.peers.begin(), c.peers.end(), [](auto& p) { return !p->Ready(); })))
    return t;
  t.why.clear();
  // The web server ends each connection first, as the reply ends: the
  // server inbound then closes towards a client that may still be sending.
  const std::string via = "--socks5-hostname 127.0.0.1:" + std::to_string(c.socks) + " -H 'Connection: close' ";
  // The downloads, each by a curl of its own (one curl fetching several
  // waits on the SOCKS client's own linger between them).
  std::vector<int> status(kDownloads + kSmall);
  for (int i = 0; i < kDownloads; ++i)
    status[i] = zentra::testing::Curl(via + files.Url("/big.bin") + " -o " + dir.path + "/big" + std::to_string(i), 60)
                    .status;
  for (int i = 0; i < kSmall; ++i)
    status[kDownloads + i] =
        zentra::testing::Curl(via + files.Url("/small.bin") + " -o " + dir.path + "/small" + std::to_string(i), 60)
            .status;
  auto failed = [&](const std::string& what, int i, const std::string& got) {
    if (t.why.empty())
      t.why = what + " " + std::to_string(i) + ": " + std::to_string(got.size()) + " bytes, curl " +
              std::to_string(status[what == "download" ? i : kDownloads + i]);
  };
  for (int i = 0; i < kDownloads; ++i) {
    const std::string got = ReadFile(dir.path + "/big" + std::to_string(i));
    if (got == files.big) ++t.downloads;
    else failed("download", i, got);
  }
  for (int i = 0; i < kSmall; ++i) {
    const std::string got = ReadFile(dir.path + "/small" + std::to_string(i));
    if (got == files.small) ++t.small;
    else failed("small download", i, got);
  }
  const std::string sum = Sha256Hex(files.upload);
  for (int i = 0; i < kUploads; ++i) {
    auto r = zentra::testing::Curl(via + "-T " + files.upload_path + " " + files.Url("/up"), 60);
    if (r.status == 0 && r.output == sum) ++t.uploads;
    else if (t.why.empty()) t.why = "upload " + std::to_string(i) + ": curl " + std::to_string(r.status) + " " + r.output;
  }
  // A download held open: its record on the server names the inbound and the
  // client's own loopback address.
  WebServer web;
  std::pair<int, std::string> slow;
  std::thread held([&] { slow = Curl(via + "http://127.0.0.1:" + std::to_string(web.port()) + "/slow"); });
  json record;
  (void)WaitUntil(
      [&] {
        record = records.Find(web.port());
        return !record.is_null();
      },
      kWaitTimeout, std::chrono::milliseconds(10));
  web.Release();
  held.join();
  if (record.is_null()) {
    if (t.why.empty()) t.why = "no connection record came up for the held download";
  } else {
    const auto& m = record["metadata"];
    t.record = m.value("inboundName", "") == k.inbound && m.value("sourceIP", "") == "127.0.0.1" &&
               m.value("sourcePort", "0") != "0" && !m.value("sourcePort", "").empty() &&
               m.value("type", "") == k.type && m.value("inboundUser", "?") == k.user &&
               m.value("inboundIP", "") == "127.0.0.1" && m.value("inboundPort", "") == std::to_string(inbound_port);
    if (!t.record && t.why.empty()) t.why = "record: " + record.dump();
  }
  if (slow.second.size() != 100000u && t.why.empty()) t.why = "held download: " + std::to_string(slow.second.size());
  if (c.udp) {
    std::string why;
    const std::string answer = SocksUDPQuery(c.socks, dns_port, &why);
    t.udp = answer.size() >= 4 && answer.substr(answer.size() - 4) == std::string("\xc0\x00\x02\x07", 4);
    if (!t.udp && t.why.empty()) t.why = "no DNS answer through the UDP associate: " + (why.empty() ? "a wrong answer" : why);
  }
  // A client engine's own account of what failed.
  if (!t.why.empty() && c.engine) {
    const std::string log = c.engine->Stdout();
    t.why += "\nthe client engine's log ends:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  return t;
}

// Runs `cases` on a few threads; a line per case with what passed.
std::vector<Tally> RunAll(const std::vector<Case>& cases, const Server& s, const Files& files, Records& records,
                          int dns_port) {
  std::vector<Tally> out(cases.size());
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) out[i] = RunCase(cases[i], files, records, dns_port, s.Port(cases[i].inbound));
    });
  }
  for (auto& t : pool) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& t = out[i];
    std::cout << "[ matrix ] " << cases[i].name << ": downloads " << t.downloads << "/" << kDownloads << ", small "
              << t.small << "/" << kSmall << ", uploads " << t.uploads << "/" << kUploads
              << ", record " << (t.record ? "ok" : "wrong") << (t.udp ? "" : ", udp failed") << "\n";
  }
  return out;
}

void ExpectAllPassed(const std::vector<Case>& cases, const std::vector<Tally>& tallies, Records& server) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& t = tallies[i];
    EXPECT_TRUE(t.downloads == kDownloads && t.small == kSmall && t.uploads == kUploads && t.record && t.udp)
        << cases[i].name << ": " << t.why;
  }
  if (::testing::Test::HasFailure()) std::cout << server.Output().substr(0, 20000);
}

bool PeersInstalled() {
  for (const char* p : {"/usr/bin/v2ray", "/usr/bin/trojan", "/usr/bin/ss-local", "/usr/bin/obfs-server",
                        "/usr/bin/obfs-local", "/usr/bin/ss-v2ray-plugin", "/usr/bin/nghttp", "/usr/bin/curl",
                        "/usr/sbin/dnsmasq"}) {
    if (!Installed(p)) {
      ADD_FAILURE() << p << " is not installed: run scripts/install-deps.sh";
      return false;
    }
  }
  return true;
}

// One server engine for the matrix, with its files and the DNS server the
// UDP cases ask.
struct Matrix {
  Matrix() : s(BuildServer()) {
    dns = SsTestDnsmasq(dns_port);
    ok = files.server->Ready() && dns->Ready() && server.Connected() &&
         StartServer(server, s) != 0;
  }
  Server s;
  Files files;
  int dns_port = FreePort();
  std::unique_ptr<Peer> dns;
  EngineProcess server;
  bool ok = false;
};

TEST(StreamInboundEngine, RealClientsCarryEveryByteThroughEachInbound) {
  if (!PeersInstalled()) return;
  Matrix m;
  ASSERT_TRUE(m.ok) << m.server.Stdout();
  Records records(m.server);
  std::vector<Case> cases = V2rayCases(m.s);
  cases.push_back(Expect(TrojanCase(m.s), "t"));
  for (const std::string cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"})
    for (const std::string plugin : {"", "obfs", "v2ray-plugin"})
      cases.push_back(Expect(SsCase(m.s, cipher, plugin), ""));
  for (auto& k : EngineCases(m.s)) cases.push_back(std::move(k));
  const auto tallies = RunAll(cases, m.s, m.files, records, m.dns_port);
  ExpectAllPassed(cases, tallies, records);
}

// nghttp against the gRPC carrier: the service path answers 200 with the
// gun headers and carries a trojan request's reply as DATA; other paths 404.
TEST(StreamInboundEngine, NghttpSeesTheGunCallAndA404Elsewhere) {
  if (!Installed("/usr/bin/nghttp")) GTEST_SKIP() << "nghttp2-client is not installed";
  Matrix m;
  ASSERT_TRUE(m.ok) << m.server.Stdout();
  const int port = m.s.Port("trojan-grpc");
  // One gun message holding a trojan request for GET /small.bin.
  std::string req = TrojanKey(kTrojanPassword) + "\r\n\x01\x01" + std::string("\x7f\x00\x00\x01", 4);
  req += static_cast<char>(m.files.port >> 8);
  req += static_cast<char>(m.files.port & 0xff);
  req += "\r\nGET /small.bin HTTP/1.0\r\n\r\n";
  std::string varint;
  for (std::size_t v = req.size(); ; v >>= 7) {
    if (v < 0x80) {
      varint += static_cast<char>(v);
      break;
    }
    varint += static_cast<char>((v & 0x7f) | 0x80);
  }
  const std::size_t inner = 1 + varint.size() + req.size();
  std::string msg{'\0', static_cast<char>(inner >> 24), static_cast<char>(inner >> 16),
                  static_cast<char>(inner >> 8), static_cast<char>(inner)};
  msg += '\x0a' + varint + req;
  zentra::testing::TempDir dir;
  const std::string body = dir.Write("call.bin", msg);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string out = zentra::testing::Shell("timeout 20 nghttp -v -H ':method: POST' -H 'content-type: application/grpc' -d " +
                                                 body + " " + base + "/tr.svc/Tun 2>&1");
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: application/grpc"), std::string::npos) << out;
  EXPECT_NE(out.find("te: trailers"), std::string::npos) << out;
  EXPECT_NE(out.find("recv DATA frame"), std::string::npos) << out;
  EXPECT_EQ(out.find("RST_STREAM"), std::string::npos) << out;
  // The web server's reply came back inside the call.
  EXPECT_NE(out.find("200 OK"), std::string::npos) << out;
  const std::string other = zentra::testing::Shell("timeout 20 nghttp -v " + base + "/other 2>&1");
  EXPECT_NE(other.find(":status: 404"), std::string::npos) << other;
}

// A WebSocket path asked for without an upgrade: 500 with the error's text.
TEST(StreamInboundEngine, APlainRequestOnTheWebSocketPathGets500) {
  Matrix m;
  ASSERT_TRUE(m.ok) << m.server.Stdout();
  auto r = zentra::testing::Curl("-sS -i http://127.0.0.1:" + std::to_string(m.s.Port("vmess-ws")) + "/ws");
  EXPECT_NE(r.output.find("HTTP/1.1 500"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("websocket: the request asks for no upgrade to websocket"), std::string::npos) << r.output;
}


// v2ray's multiplex inside a Shadowsocks stream (its destination is the
// legacy multiplex marker) reaches an engine that serves Shadowsocks alone:
// two downloads held open at once ride one session, each to its own end.
TEST(StreamInboundEngine, AShadowsocksOnlyEngineServesTheLegacyMultiplex) {
  if (!Installed("/usr/bin/v2ray") || !Installed("/usr/bin/curl")) GTEST_SKIP() << "v2ray or curl is not installed";
  Server s;
  s.Add(json{{"name", "ss-only"}, {"type", "shadowsocks"}, {"cipher", "aes-128-gcm"}, {"password", kSsPass}});
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  ASSERT_NE(StartServer(server, s), 0) << server.Stdout();
  const int port = s.Port("ss-only");
  zentra::testing::TempDir dir;
  int socks = 0;
  const auto v2ray = zentra::testing::PeerOnFreePort(socks, [&](int at) {
    const json cfg{
        {"log", {{"loglevel", "none"}}},
        {"inbounds", {{{"listen", "127.0.0.1"}, {"port", at}, {"protocol", "socks"}}}},
        {"outbounds", {{{"protocol", "shadowsocks"},
                        {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", port}, {"method", "aes-128-gcm"},
                                                    {"password", kSsPass}}}}}},
                        {"mux", {{"enabled", true}, {"concurrency", 8}}}}}}};
    return Tied({"/usr/bin/v2ray", "-config", dir.Write("v2ray.json", cfg.dump())});
  });
  ASSERT_TRUE(v2ray->Ready());
  WebServer a, b;
  std::pair<int, std::string> got_a, got_b;
  const std::string via = "--max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " ";
  std::thread ta([&] { got_a = Curl(via + "http://127.0.0.1:" + std::to_string(a.port()) + "/slow"); });
  std::thread tb([&] { got_b = Curl(via + "http://127.0.0.1:" + std::to_string(b.port()) + "/slow"); });
  Records records(server);
  json ra, rb;
  (void)WaitUntil([&] { return BothFound(records, a.port(), ra, b.port(), rb); }, kWaitTimeout,
                  std::chrono::milliseconds(10));
  a.Release();
  b.Release();
  ta.join();
  tb.join();
  ASSERT_FALSE(ra.is_null() || rb.is_null()) << "both held downloads were not live at once\n" << records.Output();
  for (const json* r : {&ra, &rb}) {
    EXPECT_EQ((*r)["metadata"].value("inboundName", ""), "ss-only") << r->dump();
    EXPECT_EQ((*r)["metadata"].value("sourceIP", ""), "127.0.0.1") << r->dump();
  }
  // One session: both streams came from the same client socket.
  EXPECT_EQ(ra["metadata"].value("sourcePort", "a"), rb["metadata"].value("sourcePort", "b"));
  EXPECT_EQ(got_a.second.size(), 100000u) << got_a.first;
  EXPECT_EQ(got_b.second.size(), 100000u) << got_b.first;
  const std::string out = records.Output();
  EXPECT_EQ(out.find("not supported yet"), std::string::npos) << out;
}

// A server engine serving `s`'s listeners straight out, and a client engine
// whose `rules` (then "MATCH,REJECT") pick among `proxies` (a proxy named
// after a listener goes to that listener's port): `mixed` is the client's
// port, 0 when an engine did not start (`why` says which).
struct EnginePair {
  EnginePair(Server& s, json proxies, json rules) {
    rules.push_back("MATCH,REJECT");
    if (!server.Connected() || StartServer(server, s) == 0) {
      why = "the server did not start\n" + server.Stdout();
      return;
    }
    for (auto& p : proxies)
      if (s.ports.contains(p.value("name", ""))) p["port"] = s.Port(p["name"]);
    if (client.Connected()) mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", proxies}, {"rule", rules}});
    if (mixed == 0) why = "the client did not start\n" + client.Stdout();
  }
  EngineProcess server, client;
  int mixed = 0;
  std::string why;
};

// Our vmess, vless and trojan nodes with "ech-opts" against the inbounds'
// "ech-key", over TLS and WebSocket over TLS, and v2ray's VMess client over
// TLS: the hello is accepted (a server that ignored it would fail the client)
// and 1 MiB goes each way whole. Our vmess node sends its header ahead of
// the first payload, which may come after the server's tunnel has stopped
// waiting for a client's first bytes (a read under a passed deadline).
TEST(StreamInboundEngine, EchKeysOnTheStreamInbounds) {
  if (!Installed("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  namespace core_tls = zentra::component::tls::core;
  namespace b64 = zentra::common::base64;
  const auto kp = zentra::common::crypto::HpkeGenerateKeyPair();
  const std::string config = core_tls::MakeEchConfig(7, kp.public_key, "public.example.test");
  auto u16 = [](std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; };
  const std::string pem = "-----BEGIN ECH KEYS-----\n" +
                          b64::Encode(u16(kp.private_key.size()) + kp.private_key + u16(config.size()) + config,
                                      b64::Encoding::Std) +
                          "\n-----END ECH KEYS-----\n";
  const json ech{{"enable", true},
                 {"config", b64::Encode(core_tls::MarshalEchConfigList({config}), b64::Encoding::Std)}};
  Server s;
  auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
  const json carriers{{"certificate", pair->certificate_pem}, {"private-key", pair->private_key_pem},
                      {"ech-key", pem}};
  const std::vector<std::pair<std::string, json>> kinds{
      {"vless", {{"type", "vless"}, {"users", json::array({json{{"username", "l"}, {"uuid", kUuid0}}})}}},
      {"trojan", {{"type", "trojan"}, {"users", json::array({json{{"username", "t"}, {"password", kTrojanPassword}}})}}},
      {"vmess", {{"type", "vmess"}, {"users", VmessUsers()}}}};
  json proxies = json::array(), rules = json::array();
  std::vector<std::unique_ptr<Files>> files;
  for (const auto& [kind, base] : kinds) {
    for (const bool ws : {false, true}) {
      const std::string name = kind + (ws ? "-wss" : "-tls");
      json l = base;
      l.update(carriers);
      l["name"] = name;
      if (ws) l["ws-path"] = "/ws";
      s.Add(l);
      json p{{"name", name}, {"type", kind}, {"server", "127.0.0.1"}, {"port", s.Port(name)},
             {"skip-cert-verify", true}, {"ech-opts", ech}};
      if (kind == "vmess") p.update(json{{"uuid", kUuid0}, {"alterId", 0}, {"cipher", "auto"}, {"tls", true},
                                         {"servername", "inner.example.test"}});
      if (kind == "vless") p.update(json{{"uuid", kUuid0}, {"tls", true}, {"servername", "inner.example.test"}});
      if (kind == "trojan") p.update(json{{"password", kTrojanPassword}, {"sni", "inner.example.test"}});
      if (ws) p.update(json{{"network", "ws"}, {"ws-opts", {{"path", "/ws"}}}});
      proxies.push_back(p);
      files.push_back(std::make_unique<Files>());
      ASSERT_TRUE(files.back()->server->Ready());
      rules.push_back("DST-PORT," + std::to_string(files.back()->port) + "," + name);
    }
  }
  EnginePair engines(s, proxies, rules);
  ASSERT_NE(engines.mixed, 0) << engines.why;
  EngineProcess& server = engines.server;
  EngineProcess& client = engines.client;
  const int mixed = engines.mixed;
  // v2ray 4.34's VMess client straight over TLS to the same ECH-keyed
  // inbound (it sends no ECH): its header goes ahead of the first payload.
  zentra::testing::TempDir dir;
  Client v2ray;
  std::size_t vmess_tls = 0;
  while (proxies[vmess_tls]["name"] != "vmess-tls") ++vmess_tls;
  if (Installed("/usr/bin/v2ray")) {
    const json ob{{"protocol", "vmess"},
                  {"settings", {{"vnext", {{{"address", "127.0.0.1"},
                                            {"port", 0},
                                            {"users", {{{"id", kUuid0}, {"alterId", 0},
                                                        {"security", "aes-128-gcm"}}}}}}}}},
                  {"streamSettings", StreamSettings("tcp", true)}};
    v2ray = V2rayCase(s, "v2ray vmess-tls", "vmess-tls", ob).start(dir);
    ASSERT_TRUE(v2ray.peers.at(0)->Ready());
  }
  struct Row {
    std::string name;
    int socks;
    const Files* files;
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < files.size(); ++i) rows.push_back({proxies[i]["name"], mixed, files[i].get()});
  if (v2ray.socks != 0) rows.push_back({"v2ray vmess-tls", v2ray.socks, files[vmess_tls].get()});
  // A few connections per row: a fault of the handshake's timing shows on
  // some connections only.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Files& f = *row.files;
    const std::string via = "--socks5-hostname 127.0.0.1:" + std::to_string(row.socks) + " ";
    for (int run = 0; run < 3; ++run) {
      auto down = zentra::testing::Curl(via + f.Url("/big.bin"), 30);
      EXPECT_EQ(down.status, 0);
      EXPECT_TRUE(down.output == f.big) << "got " << down.output.size() << " bytes\n"
                                        << client.Stdout() << server.Stdout();
      auto up = zentra::testing::Curl(via + "-T " + f.upload_path + " " + f.Url("/up"), 30);
      EXPECT_EQ(up.output, Sha256Hex(f.upload)) << client.Stdout();
    }
  }
  EXPECT_EQ(server.Stdout().find("ech-key"), std::string::npos) << server.Stdout();
}

// `bytes` sent inside TLS to `port` by openssl's client, which then waits
// for the server to end the connection (at most 20 s): what came back, and
// "(still open)" when the server did not end it.
std::string TlsAnswerTo(int port, const std::string& bytes) {
  zentra::testing::TempDir dir;
  const std::string in = dir.Write("in.bin", bytes);
  const std::string out = zentra::testing::Shell("timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
                                                 std::to_string(port) + " -servername localhost < " + in +
                                                 " 2>/dev/null; echo \"<$?>\"");
  const auto tail = out.rfind('<');
  const std::string body = out.substr(0, tail);
  return out.substr(tail).starts_with("<124>") ? body + "(still open)" : body;
}

// The number of times `what` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

json With(json a, const json& b) {
  for (auto& [k, v] : b.items()) a[k] = v;
  return a;
}

// A TCP connection to 127.0.0.1:`port` whose reads give up after
// `wait_seconds` (0: never); -1 when it was refused.
int DialLoopback(int port, int wait_seconds = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{wait_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  close(fd);
  return -1;
}

// Sends `bytes` on a fresh connection to `port` and reads until the server
// ends it (within `wait`, by default well before the handshake bound) or
// `enough` bytes came: what came back, then "(still open)" if the wait ran
// out.
std::string AnswerTo(int port, const std::string& bytes, int wait = 20,
                     std::size_t enough = std::string::npos) {
  const int fd = DialLoopback(port, wait);
  std::string got;
  if (fd >= 0) {
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        if (got.size() >= enough) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) got += "(still open)";
      break;
    }
  }
  close(fd);
  return got;
}

// The items of the listeners list as one engine sees them across a reload:
// each start is logged with its kind and name, an item the server refuses
// is logged with its error and leaves no port open, the user, the item's
// special rules and special proxy reach the routing; a reload leaves an
// unchanged listener alone, restarts a changed one with its new users,
// closes a dropped one, and connections already open on them run on.
TEST(StreamInboundEngine, ListenerItemsStartRouteRefuseAndReloadAsConfigured) {
  if (!Installed("/usr/bin/v2ray") || !Installed("/usr/bin/curl")) GTEST_SKIP() << "v2ray or curl is not installed";
  Files files;
  ASSERT_TRUE(files.server->Ready());
  auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
  const json vmess{{"type", "vmess"}, {"users", VmessUsers()}};
  const json tls{{"certificate", pair->certificate_pem}, {"private-key", pair->private_key_pem}};
  const json reality{{"dest", "127.0.0.1:1"}, {"private-key", "eCX5d7y0Dv3q2g3r9pL3xQ2oUEgb1jZz0X8FJ9c0T2E"},
                     {"short-id", {""}}, {"server-names", {"localhost"}}};
  const json trojan_users = json::array({json{{"username", "t"}, {"password", kTrojanPassword}}});
  Server s;
  s.Add(With(vmess, {{"name", "users"}}));
  s.Add(With(vmess, {{"name", "sub"}, {"rule", "only-reject"}}));
  s.Add(With(vmess, {{"name", "special"}, {"proxy", "REJECT"}}));
  s.Add(With(vmess, {{"name", "cert-only"}, {"certificate", pair->certificate_pem}}));
  s.Add(json{{"name", "trojan-ss"}, {"type", "trojan"}, {"users", trojan_users},
             {"ss-option", {{"enabled", true}, {"password", kSsPass}}}});
  s.Add(With(json{{"name", "trojan-tls"}, {"type", "trojan"}, {"users", trojan_users}}, tls));
  s.Add(With(json{{"name", "trojan-tls-ss"}, {"type", "trojan"}, {"users", trojan_users},
                  {"ss-option", {{"enabled", true}, {"password", kSsPass}}}},
             tls));
  // Two ports: one listener each, named in order in the start line.
  s.listeners.push_back(With(vmess, {{"name", "two-ports"}, {"listen", "127.0.0.1"},
                                     {"port", std::to_string(FreeTcpUdpPort()) + "," + std::to_string(FreeTcpUdpPort())}}));
  const std::size_t kept = s.listeners.size();
  const std::map<std::string, std::string> refused{
      {"vless-plain", "disallow using Vless without any certificates/reality/decryption config"},
      {"trojan-plain", "disallow using Trojan without both certificates/reality/ss config"},
      {"trojan-nopass", "empty password"},
      {"reality-cert", "certificate is unavailable in reality"},
      {"reality-auth", "client-auth is unavailable in reality"},
      {"brutal", "TCP Brutal is only supported on Linux"}};
  s.Add(json{{"name", "vless-plain"}, {"type", "vless"}, {"decryption", "none"},
             {"users", json::array({json{{"username", "l"}, {"uuid", kUuid0}}})}});
  s.Add(json{{"name", "trojan-plain"}, {"type", "trojan"}, {"users", trojan_users}});
  s.Add(With(json{{"name", "trojan-nopass"}, {"type", "trojan"}, {"users", trojan_users},
                  {"ss-option", {{"enabled", true}}}},
             tls));
  s.Add(With(With(vmess, tls), {{"name", "reality-cert"}, {"reality-config", reality}}));
  s.Add(With(vmess, {{"name", "reality-auth"}, {"client-auth-type", "request"}, {"reality-config", reality}}));
  s.Add(With(vmess, {{"name", "brutal"},
                     {"mux-option", {{"brutal", {{"enabled", true}, {"up", "10 Mbps"}, {"down", "10 Mbps"}}}}}}));
  json config{{"mode", "rule"},
              {"rule", json::array({"IN-USER,a4,REJECT", "MATCH,DIRECT"})},
              {"sub-rules", {{"only-reject", {"MATCH,REJECT"}}}},
              {"listeners", s.listeners}};
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  const int mixed = StartConfigured(server, config);
  ASSERT_NE(mixed, 0) << server.Stdout();
  // The ports the listeners run on (one taken meanwhile moved).
  json kept_listeners = json::array();
  for (std::size_t i = 0; i < config["listeners"].size(); ++i) {
    const json& l = config["listeners"][i];
    if (l["port"].is_number()) s.ports[l["name"]] = l["port"];
    if (i < kept) kept_listeners.push_back(l);
  }
  const std::string two_ports = kept_listeners.back()["port"];
  const int port_a = std::stoi(two_ports), port_b = std::stoi(two_ports.substr(two_ports.find(',') + 1));
  std::string log = server.Stdout();
  for (const std::string name : {"users", "sub", "special", "cert-only", "trojan-ss", "trojan-tls", "trojan-tls-ss"}) {
    const std::string kind = name.starts_with("trojan") ? "Trojan" : "Vmess";
    EXPECT_EQ(Count(log, kind + "[" + name + "] proxy listening at: 127.0.0.1:" + std::to_string(s.Port(name))), 1u)
        << log;
  }
  EXPECT_EQ(Count(log, "Vmess[two-ports] proxy listening at: 127.0.0.1:" + std::to_string(port_a) + ",127.0.0.1:" +
                           std::to_string(port_b)),
            1u)
      << log;
  for (const auto& [name, error] : refused) {
    EXPECT_EQ(Count(log, "Listener " + name + " listen err: " + error), 1u) << log;
    EXPECT_FALSE(zentra::testing::CanConnect(static_cast<std::uint16_t>(s.Port(name)))) << name << " still accepts";
  }

  // v2ray's VMess client, one SOCKS port per user and listener.
  struct Route {
    std::string tag, listener;
    const char* uuid;
    int socks = 0;
  };
  s.ports["two-ports"] = port_b;
  std::vector<Route> routes{{"a0-users", "users", kUuid0},         {"a4-users", "users", kUuid4},
                            {"a0-sub", "sub", kUuid0},             {"a0-special", "special", kUuid0},
                            {"a0-cert-only", "cert-only", kUuid0}, {"a0-second-port", "two-ports", kUuid0}};
  zentra::testing::TempDir dir;
  // v2ray exits when one of its ports is taken before it binds it: then it
  // starts again on other ports.
  std::unique_ptr<Peer> v2ray;
  for (int attempt = 0; attempt < 3 && !(v2ray && v2ray->Ready()); ++attempt) {
    json inbounds = json::array(), outbounds = json::array(), rules = json::array();
    for (auto& r : routes) {
      r.socks = FreeTcpUdpPort();
      inbounds.push_back({{"tag", r.tag}, {"listen", "127.0.0.1"}, {"port", r.socks}, {"protocol", "socks"}});
      outbounds.push_back(
          {{"tag", r.tag},
           {"protocol", "vmess"},
           {"settings", {{"vnext", {{{"address", "127.0.0.1"},
                                     {"port", s.Port(r.listener)},
                                     {"users", {{{"id", r.uuid}, {"alterId", 0}, {"security", "aes-128-gcm"}}}}}}}}}});
      rules.push_back({{"type", "field"}, {"inboundTag", {r.tag}}, {"outboundTag", r.tag}});
    }
    const json v2cfg{{"log", {{"loglevel", "none"}}},
                     {"inbounds", inbounds},
                     {"outbounds", outbounds},
                     {"routing", {{"rules", rules}}}};
    v2ray = std::make_unique<Peer>(Tied({"/usr/bin/v2ray", "-config", dir.Write("v2ray.json", v2cfg.dump())}),
                                   std::function<bool(pid_t)>([&routes](pid_t pid) {
                                     return std::all_of(routes.begin(), routes.end(),
                                                        [pid](const Route& r) { return ListensOn(pid, r.socks); });
                                   }));
  }
  ASSERT_TRUE(v2ray->Ready());
  auto fetch = [&](const std::string& tag) {
    for (const auto& r : routes)
      if (r.tag == tag)
        return zentra::testing::Curl("--socks5-hostname 127.0.0.1:" + std::to_string(r.socks) + " " +
                                         files.Url("/small.bin"),
                                     20)
                   .output;
    return std::string("no such route");
  };
  EXPECT_TRUE(fetch("a0-users") == files.small);
  EXPECT_TRUE(fetch("a4-users").empty()) << "IN-USER,a4 did not see the user\n" << server.Stdout();
  EXPECT_TRUE(fetch("a0-sub").empty()) << "the item's special rules were not used";
  EXPECT_TRUE(fetch("a0-special").empty()) << "the item's special proxy was not used";
  EXPECT_TRUE(fetch("a0-cert-only") == files.small) << "a certificate without a key is plain TCP";
  EXPECT_TRUE(fetch("a0-second-port") == files.small) << "the second port does not serve";

  // Our trojan node with its Shadowsocks layer (aes-128-gcm, which the
  // listener takes for an empty method) inside TLS.
  {
    EngineProcess client;
    ASSERT_TRUE(client.Connected());
    const json node{{"name", "node"}, {"type", "trojan"}, {"server", "127.0.0.1"}, {"port", s.Port("trojan-tls-ss")},
                    {"password", kTrojanPassword}, {"skip-cert-verify", true}, {"sni", "localhost"},
                    {"ss-opts", {{"enabled", true}, {"method", "aes-128-gcm"}, {"password", kSsPass}}}};
    const int socks = StartMixed(client, json{{"mode", "rule"}, {"proxies", {node}}, {"rule", {"MATCH,node"}}});
    ASSERT_NE(socks, 0) << client.Stdout();
    EXPECT_EQ(zentra::testing::Curl("--socks5-hostname 127.0.0.1:" + std::to_string(socks) + " " +
                                        files.Url("/big.bin"),
                                    30)
                  .output == files.big,
              true)
        << client.Stdout() << server.Stdout();
  }

  // Bad credentials and headers: closed at once, nothing sent back, nothing
  // logged.
  const std::string before = server.Stdout();
  std::string junk(200, '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 37 + 11);
  for (const std::string name : {"users", "cert-only", "trojan-ss"}) EXPECT_EQ(AnswerTo(s.Port(name), junk), "") << name;
  // VMess tells a stranger by its first 16 bytes.
  EXPECT_EQ(AnswerTo(s.Port("users"), junk.substr(0, 20)), "");
  // Inside TLS: an unknown trojan credential; a known one whose UDP
  // association's first frame has an unknown address type; an unknown
  // command.
  const std::string target("\x01\x7f\x00\x00\x01\x00\x35", 7);
  const std::string key = TrojanKey(kTrojanPassword);
  for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"unknown credential", std::string(56, 'a') + "\r\n\x01" + target + "\r\n" + "GET / HTTP/1.0\r\n\r\n"},
           {"bad UDP frame", key + "\r\n\x03" + target + "\r\n" + std::string("\x09\x00\x00\x00\x04\r\nabcd", 11)},
           {"unknown command", key + "\r\n\x05" + target + "\r\n"}})
    EXPECT_EQ(TlsAnswerTo(s.Port("trojan-tls"), bytes), "") << what;
  EXPECT_EQ(server.Stdout().substr(before.size()), "") << "logged for a rejected connection";

  // A reload: "users" now holds a4 alone, "cert-only" is unchanged,
  // "special" is dropped; two downloads held open across it.
  WebServer slow_a, slow_b;
  std::pair<int, std::string> held_a, held_b;
  auto via = [&](const std::string& tag) {
    for (const auto& r : routes)
      if (r.tag == tag) return "--max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(r.socks) + " ";
    return std::string();
  };
  std::thread ta([&] { held_a = Curl(via("a0-users") + "http://127.0.0.1:" + std::to_string(slow_a.port()) + "/slow"); });
  std::thread tb(
      [&] { held_b = Curl(via("a0-cert-only") + "http://127.0.0.1:" + std::to_string(slow_b.port()) + "/slow"); });
  struct Joiner {
    WebServer &a, &b;
    std::thread &ta, &tb;
    ~Joiner() {
      a.Release();
      b.Release();
      if (ta.joinable()) ta.join();
      if (tb.joinable()) tb.join();
    }
  } joiner{slow_a, slow_b, ta, tb};
  Records records(server);
  json ra, rb;
  ASSERT_TRUE(WaitUntil([&] { return BothFound(records, slow_a.port(), ra, slow_b.port(), rb); }, kWaitTimeout,
                        std::chrono::milliseconds(10)))
      << "the held downloads did not begin\n"
      << records.Output();
  json next = kept_listeners;
  for (auto& l : next)
    if (l["name"] == "users") l["users"] = json::array({VmessUsers()[1]});
  next.erase(std::remove_if(next.begin(), next.end(), [](const json& l) { return l["name"] == "special"; }),
             next.end());
  config["rule"] = {"MATCH,DIRECT"};
  config["listeners"] = next;
  config["mixed-port"] = mixed;
  std::ofstream(server.dir() + "/home/config.json") << config.dump();
  ASSERT_EQ(server.Call("setupConfig", "{}"), "");
  log = records.Output();
  EXPECT_EQ(Count(log, "Vmess[users] proxy listening at: "), 2u) << log;
  EXPECT_EQ(Count(log, "Vmess[cert-only] proxy listening at: "), 1u) << log;
  EXPECT_FALSE(zentra::testing::CanConnect(static_cast<std::uint16_t>(s.Port("special")))) << "dropped, still accepts";
  EXPECT_TRUE(fetch("a4-users") == files.small) << "the restarted listener does not know its new user";
  EXPECT_TRUE(fetch("a0-users").empty()) << "the restarted listener still knows its old user";
  EXPECT_TRUE(fetch("a0-cert-only") == files.small);
  slow_a.Release();
  slow_b.Release();
  ta.join();
  tb.join();
  EXPECT_EQ(held_a.second.size(), 100000u) << "held on the restarted listener: curl " << held_a.first;
  EXPECT_EQ(held_b.second.size(), 100000u) << "held on the kept listener: curl " << held_b.first;
}

// A TCP relay on loopback to `to` that keeps the first bytes each client
// sent (its request header, for a client that sends its header with its
// first payload).
class RecordingRelay {
 public:
  explicit RecordingRelay(int to) : to_(to) {
    listen_ = BindLoopback(port_, 16);
    accept_ = std::thread([this] {
      for (;;) {
        pollfd p{listen_, POLLIN, 0};
        if (stop_) return;
        if (poll(&p, 1, 50) != 1) continue;
        const int c = accept(listen_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        relays_.emplace_back([this, c] { Relay(c); });
      }
    });
  }
  ~RecordingRelay() {
    stop_ = true;
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : relays_) t.join();
    close(listen_);
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Relay(int c) {
    const int u = DialLoopback(to_);
    std::string first;
    if (u >= 0) {
      pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      char buf[16384];
      bool open[2] = {true, true};
      while (!stop_ && (open[0] || open[1])) {
        p[0].events = open[0] ? POLLIN : 0;
        p[1].events = open[1] ? POLLIN : 0;
        if (poll(p, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
          if (n <= 0) {
            open[i] = false;
            shutdown(p[1 - i].fd, SHUT_WR);
            continue;
          }
          if (i == 0 && first.empty()) first.assign(buf, static_cast<std::size_t>(n));
          (void)send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
      }
    }
    close(u);
    close(c);
    std::lock_guard lock(mu_);
    if (!first.empty()) requests_.push_back(first);
  }

  int to_, port_ = 0, listen_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::vector<std::string> requests_;
  std::thread accept_;
};

// v2ray's VMess requests (AEAD with alterId 0, the legacy header with
// alterId 4), recorded on the way and sent again to the listener: the
// replay is closed without an answer and without a log line, while the
// original went through, and a second engine that has not seen the request
// answers it.
TEST(StreamInboundEngine, AReplayedVmessRequestGetsNothing) {
  if (!Installed("/usr/bin/v2ray") || !Installed("/usr/bin/curl")) GTEST_SKIP() << "v2ray or curl is not installed";
  Files files;
  ASSERT_TRUE(files.server->Ready());
  Server s;
  s.Add(json{{"name", "vmess"}, {"type", "vmess"}, {"users", VmessUsers()}});
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  ASSERT_NE(StartServer(server, s), 0)
      << server.Stdout();
  Server fresh;
  fresh.Add(json{{"name", "vmess"}, {"type", "vmess"}, {"users", VmessUsers()}});
  EngineProcess other;
  ASSERT_TRUE(other.Connected());
  ASSERT_NE(StartServer(other, fresh), 0)
      << other.Stdout();
  zentra::testing::TempDir dir;
  for (const int aid : {0, 4}) {
    SCOPED_TRACE("alterId " + std::to_string(aid));
    RecordingRelay relay(s.Port("vmess"));
    int socks = 0;
    const auto v2ray = zentra::testing::PeerOnFreePort(socks, [&](int at) {
      const json cfg{
          {"log", {{"loglevel", "none"}}},
          {"inbounds", {{{"listen", "127.0.0.1"}, {"port", at}, {"protocol", "socks"}}}},
          {"outbounds",
           {{{"protocol", "vmess"},
             {"settings", {{"vnext", {{{"address", "127.0.0.1"},
                                       {"port", relay.port()},
                                       {"users", {{{"id", aid == 0 ? kUuid0 : kUuid4}, {"alterId", aid},
                                                   {"security", "aes-128-gcm"}}}}}}}}}}}}};
      return Tied({"/usr/bin/v2ray", "-config", dir.Write("v2ray" + std::to_string(aid) + ".json", cfg.dump())});
    });
    ASSERT_TRUE(v2ray->Ready());
    const auto got = zentra::testing::Curl("--socks5-hostname 127.0.0.1:" + std::to_string(socks) + " " +
                                               files.Url("/small.bin"),
                                           20);
    ASSERT_TRUE(got.output == files.small) << "curl " << got.status;
    std::vector<std::string> requests;
    ASSERT_TRUE(WaitUntil(
        [&] {
          requests = relay.Requests();
          return !requests.empty();
        },
        kWaitTimeout, std::chrono::milliseconds(10)))
        << "the relay kept no request";
    const std::string before = server.Stdout();
    for (const auto& r : requests) {
      EXPECT_EQ(AnswerTo(s.Port("vmess"), r), "") << r.size() << " bytes replayed";
      // The reply holds the whole small file.
      const std::string answer = AnswerTo(fresh.Port("vmess"), r, 20, files.small.size());
      EXPECT_GE(answer.size(), files.small.size()) << "the recorded request is no request";
    }
    EXPECT_EQ(server.Stdout().substr(before.size()), "") << "logged for a replay";
  }
}

// A server that reads to the end of its input and then answers its size
// (or, when no end came within 10 s, says so).
struct EofEcho : TcpServer {
  EofEcho() : TcpServer(&Serve) {}
  static void Serve(int c) {
    std::size_t n = 0;
    char buf[16384];
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t r;
    while ((r = recv(c, buf, sizeof buf, 0)) > 0) n += static_cast<std::size_t>(r);
    const std::string reply = (r == 0 ? "got " : "no end after ") + std::to_string(n);
    (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
};


// Through SOCKS5 at `socks` to 127.0.0.1:`port`: sends `n` bytes,
// half-closes, and reads the answer to its end; "(timeout)" follows what
// came when the connection did not end within 20 s.
std::string HalfClosed(int socks, int port, std::size_t n) {
  const int fd = DialLoopback(socks, 20);
  std::string got;
  if (fd >= 0) {
    unsigned char b[10];
    const unsigned char greet[] = {5, 1, 0};
    send(fd, greet, 3, 0);
    recv(fd, b, 2, MSG_WAITALL);
    const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
    send(fd, req, sizeof req, 0);
    if (recv(fd, b, 10, MSG_WAITALL) == 10 && b[1] == 0) {
      const std::string body(n, 'x');
      (void)send(fd, body.data(), body.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      char buf[256];
      for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) != 0;) {
        if (r < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) got += "(timeout)";
          break;
        }
        got.append(buf, static_cast<std::size_t>(r));
      }
    } else {
      got = "(socks failed)";
    }
  } else {
    got = "(no connect)";
  }
  close(fd);
  return got;
}

// A client that half-closes after its request still gets the whole reply,
// and then the end of the stream, over every carrier that has a half-close:
// a second engine's vmess, vless and trojan nodes over TCP, TLS and
// WebSocket to a server that answers once its input has ended, and the
// server engine's own mixed port straight to it. Several small requests
// each: a client's last bytes and its end often arrive together. (A gun
// call's half-close, which ends its request body, is checked with the
// carrier tests.)
TEST(StreamInboundEngine, AHalfClosedRequestStillGetsItsWholeReply) {
  Server s = BuildServer();
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  const int direct = StartServer(server, s);
  ASSERT_NE(direct, 0) << server.Stdout();
  const json vm{{"type", "vmess"}, {"uuid", kUuid0}, {"alterId", 0}, {"cipher", "auto"}};
  const json vl{{"type", "vless"}, {"uuid", kUuid0}, {"tls", true}, {"skip-cert-verify", true},
                {"servername", "localhost"}};
  const json tr{{"type", "trojan"}, {"password", kTrojanPassword}, {"skip-cert-verify", true}, {"sni", "localhost"}};
  const json ws{{"network", "ws"}, {"ws-opts", {{"path", "/ws"}}}};
  const std::vector<std::pair<std::string, json>> nodes{
      {"vmess-tcp", vm},
      {"vmess-ws", With(vm, ws)},
      {"vmess-tls", With(vm, {{"tls", true}, {"skip-cert-verify", true}})},
      {"vmess-wss", With(With(vm, ws), {{"tls", true}, {"skip-cert-verify", true}})},
      {"vless-tls", vl},
      {"vless-wss", With(vl, ws)},
      {"trojan-tls", tr},
      {"trojan-wss", With(tr, ws)}};
  std::vector<std::unique_ptr<EofEcho>> echoes;
  std::vector<ProxyRoute> routes;
  for (const auto& [inbound, node] : nodes) {
    echoes.push_back(std::make_unique<EofEcho>());
    routes.push_back({inbound, node, s.Port(inbound), echoes.back()->port()});
  }
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int socks = StartRouted(client, routes);
  ASSERT_NE(socks, 0) << client.Stdout();
  echoes.push_back(std::make_unique<EofEcho>());
  constexpr std::size_t kEach = 6;  // one of 1 MiB, then small ones
  std::vector<std::string> got(echoes.size() * kEach);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::size_t row = i / kEach;
    ts.emplace_back([&, i, row] {
      got[i] = HalfClosed(row < nodes.size() ? socks : direct, echoes[row]->port(), i % kEach == 0 ? 1 << 20 : 10);
    });
  }
  for (auto& t : ts) t.join();
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], i % kEach == 0 ? "got 1048576" : "got 10")
        << (i / kEach < nodes.size() ? nodes[i / kEach].first : "the mixed port, direct");
}

// REALITY in front of the vless, trojan and vmess listeners (and of gRPC
// calls, and of a vless listener with the VLESS encryption layer, whose
// handshake runs inside the REALITY connection), its decoy reached through
// the server engine's tunnel: our nodes with the key carry a 3 MiB download
// through each, while a TLS client without it sees the decoy's own site.
TEST(StreamInboundEngine, RealityListenersServeKeyHoldersAndShowOthersTheDecoy) {
  if (zentra::testing::FindProgram("nginx").empty() || !Installed("/usr/bin/curl")) GTEST_SKIP() << "nginx or curl missing";
  zentra::listener::reality::testing::Decoy decoy;
  ASSERT_TRUE(decoy.peer->Ready()) << "nginx did not start";
  std::string raw(32, '\x5a'), pub(32, '\0');
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  std::size_t n = pub.size();
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n);
  EVP_PKEY_free(k);
  namespace b64 = zentra::common::base64;
  const json reality{{"dest", decoy.Address()},
                     {"private-key", b64::Encode(raw, b64::Encoding::RawURL)},
                     {"short-id", {"0123456789abcdef"}},
                     {"server-names", {"www.example.test"}}};
  const json opts{{"servername", "www.example.test"},
                  {"sni", "www.example.test"},
                  {"client-fingerprint", "chrome"},
                  {"reality-opts", {{"public-key", b64::Encode(pub, b64::Encoding::RawURL)},
                                    {"short-id", "0123456789abcdef"}}}};
  const json grpc{{"network", "grpc"}, {"grpc-opts", {{"grpc-service-name", "vr.svc"}}}};
  const json vless_users = json::array({json{{"username", "l"}, {"uuid", kUuid0}}});
  // The encryption layer's X25519 key: the REALITY key pair serves for it too.
  const std::string decryption = "mlkem768x25519plus.native.0s." + b64::Encode(raw, b64::Encoding::RawURL);
  const std::string encryption = "mlkem768x25519plus.native.1rtt." + b64::Encode(pub, b64::Encoding::RawURL);
  const json trojan_users = json::array({json{{"username", "t"}, {"password", kTrojanPassword}}});
  const std::vector<std::tuple<std::string, json, json>> kinds{
      {"vless-reality", {{"type", "vless"}, {"users", vless_users}},
       {{"type", "vless"}, {"uuid", kUuid0}, {"tls", true}}},
      {"trojan-reality", {{"type", "trojan"}, {"users", trojan_users}}, {{"type", "trojan"}, {"password", kTrojanPassword}}},
      {"vmess-reality", {{"type", "vmess"}, {"users", VmessUsers()}},
       {{"type", "vmess"}, {"uuid", kUuid0}, {"alterId", 0}, {"cipher", "auto"}, {"tls", true}}},
      {"vless-reality-grpc", {{"type", "vless"}, {"users", vless_users}, {"grpc-service-name", "vr.svc"}},
       With({{"type", "vless"}, {"uuid", kUuid0}, {"tls", true}}, grpc)},
      {"vless-reality-encryption", {{"type", "vless"}, {"users", vless_users}, {"decryption", decryption}},
       {{"type", "vless"}, {"uuid", kUuid0}, {"tls", true}, {"encryption", encryption}}}};
  Server s;
  json proxies = json::array(), rules = json::array();
  std::vector<std::unique_ptr<WebServer>> webs;
  for (const auto& [name, listener, node] : kinds) {
    s.Add(With(listener, {{"name", name}, {"reality-config", reality}}));
    proxies.push_back(With(With(node, opts), {{"name", name}, {"server", "127.0.0.1"}, {"port", s.Port(name)}}));
    webs.push_back(std::make_unique<WebServer>());
    rules.push_back("DST-PORT," + std::to_string(webs.back()->port()) + "," + name);
  }
  EnginePair engines(s, proxies, rules);
  ASSERT_NE(engines.mixed, 0) << engines.why;
  EngineProcess& server = engines.server;
  EngineProcess& client = engines.client;
  const int mixed = engines.mixed;
  const std::string big = BigBody(3 << 20);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string& name = std::get<0>(kinds[i]);
    const auto got = zentra::testing::Curl("--socks5-hostname 127.0.0.1:" + std::to_string(mixed) +
                                               " http://127.0.0.1:" + std::to_string(webs[i]->port()) + "/big",
                                           30);
    EXPECT_TRUE(got.output == big) << name << ": curl " << got.status << ", " << got.output.size() << " bytes\n"
                                   << client.Stdout() << server.Stdout();
    const std::string p = std::to_string(s.Port(name));
    EXPECT_EQ(zentra::testing::Curl("--resolve www.example.test:" + p + ":127.0.0.1 --cacert " + decoy.CaPath() +
                                        " https://www.example.test:" + p + "/",
                                    20)
                  .output,
              decoy.page)
        << name;
  }
}

// A connection to a listener that stalls in its handshake: a socket the test
// holds, or an openssl s_client that finished its TLS handshake and sends
// nothing.
struct Stall {
  std::string what;
  int fd = -1;
  pid_t pid = -1;
  int stdin_fd = -1;
  bool ended = false;
};

Stall StallSocket(const std::string& what, int port, const std::string& first) {
  Stall s{what};
  s.fd = DialLoopback(port);
  if (s.fd < 0) s.ended = true;
  if (!first.empty()) (void)send(s.fd, first.data(), first.size(), MSG_NOSIGNAL);
  return s;
}

Stall StallAfterTls(const std::string& what, int port, const std::string& alpn) {
  Stall s{what};
  int in[2];
  if (pipe(in) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/openssl", "openssl", "s_client", "-quiet", "-connect", ("127.0.0.1:" + std::to_string(port)).c_str(),
          "-servername", "localhost", "-alpn", alpn.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  s.stdin_fd = in[1];
  return s;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Whether the server has ended the stalled connection.
bool Ended(Stall& s) {
  if (s.ended) return true;
  if (s.pid > 0) {
    if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) s.pid = -1, s.ended = true;
    return s.ended;
  }
  pollfd p{s.fd, POLLIN, 0};
  if (poll(&p, 1, 0) == 1) {
    char buf[4096];
    const ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) s.ended = true;
  }
  return s.ended;
}

void Release(Stall& s) {
  if (s.fd >= 0) close(s.fd);
  if (s.stdin_fd >= 0) close(s.stdin_fd);
  if (s.pid > 0) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
  }
}

// Stalled handshakes on every server inbound kind take all but a few of the
// engine's descriptors (its limit lowered to what it holds then); the server
// frame's bound ends each of them, downloads that began before them run on
// past the bound, and the mixed port serves again.
TEST(StreamInboundEngine, StalledHandshakesEndAtTheBoundOnEveryInbound) {
  if (!Installed("/usr/bin/openssl") || !Installed("/usr/bin/curl")) GTEST_SKIP() << "openssl or curl is not installed";
  Server s = BuildServer();
  s.Add(json{{"name", "anytls"}, {"type", "anytls"}, {"users", {{"u", "anytls-pass"}}}, {"certificate", s.cert},
             {"private-key", s.key}});
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  const int mixed =
      StartServer(server, s);
  ASSERT_NE(mixed, 0) << server.Stdout();

  // Held downloads through the stream inbounds, from a second engine.
  const std::vector<std::pair<std::string, json>> nodes{
      {"vmess-tcp", {{"type", "vmess"}, {"uuid", kUuid0}, {"alterId", 0}, {"cipher", "auto"}}},
      {"vmess-ws", {{"type", "vmess"}, {"uuid", kUuid0}, {"alterId", 0}, {"cipher", "auto"}, {"network", "ws"},
                    {"ws-opts", {{"path", "/ws"}}}}},
      {"vless-tls", {{"type", "vless"}, {"uuid", kUuid0}, {"tls", true}, {"skip-cert-verify", true}}},
      {"trojan-tls", {{"type", "trojan"}, {"password", kTrojanPassword}, {"skip-cert-verify", true}}},
      {"trojan-wss", {{"type", "trojan"}, {"password", kTrojanPassword}, {"skip-cert-verify", true}, {"network", "ws"},
                      {"ws-opts", {{"path", "/ws"}}}}},
      {"vless-grpc", {{"type", "vless"}, {"uuid", kUuid0}, {"tls", true}, {"skip-cert-verify", true},
                      {"servername", "localhost"}, {"network", "grpc"},
                      {"grpc-opts", {{"grpc-service-name", "vl.svc"}}}}}};
  std::vector<std::unique_ptr<WebServer>> webs;
  std::vector<ProxyRoute> routes;
  for (const auto& [inbound, node] : nodes) {
    webs.push_back(std::make_unique<WebServer>());
    routes.push_back({inbound, node, s.Port(inbound), webs.back()->port()});
  }
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int client_mixed = StartRouted(client, routes);
  ASSERT_NE(client_mixed, 0) << client.Stdout();
  std::vector<std::pair<int, std::string>> held(webs.size());
  std::vector<std::thread> downloads;
  for (std::size_t i = 0; i < webs.size(); ++i) {
    downloads.emplace_back([&, i] {
      held[i] = Curl("--max-time 120 --socks5-hostname 127.0.0.1:" + std::to_string(client_mixed) +
                     " http://127.0.0.1:" + std::to_string(webs[i]->port()) + "/slow");
    });
  }
  // A failed assertion still lets the downloads end before they go.
  struct Joiner {
    std::vector<std::unique_ptr<WebServer>>& webs;
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& w : webs) w->Release();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{webs, downloads};
  // Every held download has begun before the stalls take the descriptors.
  std::size_t begun = 0;
  json connections;
  (void)WaitUntil(
      [&] {
        auto reply = client.Call("getConnections");
        begun = 0;
        if (reply.is_string() && !reply.get<std::string>().empty()) {
          auto j = json::parse(reply.get<std::string>(), nullptr, false);
          if (j.is_object() && j["connections"].is_array()) {
            connections = j["connections"];
            for (const auto& c : connections) begun += c.value("download", 0) >= 1000 ? 1 : 0;
          }
        }
        return begun >= webs.size();
      },
      kWaitTimeout, std::chrono::milliseconds(20));
  ASSERT_EQ(begun, webs.size()) << "the held downloads did not all begin: " << connections.dump() << "\n"
                                << client.Stdout() << server.Stdout();

  const std::size_t before = OpenDescriptors(server.pid());
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x11\x22\x33", 14);
  std::vector<Stall> stalls;
  for (const auto& [name, port] : s.ports) {
    const bool tls = name.find("tls") != std::string::npos || name.find("wss") != std::string::npos ||
                     name.find("grpc") != std::string::npos || name == "anytls";
    for (int i = 0; i < 6; ++i) stalls.push_back(StallSocket(name + ": nothing sent", port, ""));
    if (name.starts_with("vmess")) stalls.push_back(StallSocket(name + ": 10 header bytes", port, "0123456789"));
    if (tls) {
      for (int i = 0; i < 3; ++i) stalls.push_back(StallSocket(name + ": half a ClientHello", port, half_hello));
      stalls.push_back(StallAfterTls(name + ": TLS done, then nothing", port,
                                     name.find("grpc") != std::string::npos ? "h2" : "http/1.1"));
    }
  }
  // The engine may open only a few descriptors beyond the stalls: they hold
  // the rest until the bound (30 s) ends each of them.
  std::size_t in_use = 0;
  (void)WaitUntil(
      [&] {
        in_use = OpenDescriptors(server.pid());
        return in_use >= before + stalls.size();
      },
      kWaitTimeout, std::chrono::milliseconds(10));
  ASSERT_GE(in_use, before + stalls.size()) << "the engine did not take every stalled connection";
  const rlim_t limit = in_use + 8;
  const rlimit low{limit, limit};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  (void)WaitUntil([&] { return std::all_of(stalls.begin(), stalls.end(), Ended); }, std::chrono::seconds(60),
                  std::chrono::milliseconds(100));
  for (auto& st : stalls) {
    EXPECT_TRUE(Ended(st)) << st.what << " is still open 60 s after it stalled";
    Release(st);
  }
  // The mixed port serves again, and the held downloads finish.
  WebServer web;
  EXPECT_EQ(Curl("--max-time 20 -x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                 std::to_string(web.port()) + "/"),
            std::make_pair(0, std::string("ok")));
  for (auto& w : webs) w->Release();
  for (auto& d : downloads) d.join();
  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(held[i].second.size(), 100000u) << nodes[i].first << ": curl " << held[i].first << "\n"
                                              << client.Stdout();
}

// An echo server: each connection gets back what it sends, as it comes, and
// its end after the client's.
struct BulkEcho : TcpServer {
  BulkEcho() : TcpServer(&Serve) {}
  static void Serve(int c) {
    const timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<char> buf(65536);
    ssize_t r;
    while ((r = recv(c, buf.data(), buf.size(), 0)) > 0) {
      ssize_t done = 0;
      for (ssize_t n = 0; done < r && (n = send(c, buf.data() + done, static_cast<std::size_t>(r - done), MSG_NOSIGNAL)) > 0;)
        done += n;
      if (done < r) break;
    }
    shutdown(c, SHUT_WR);
  }
};

// Through SOCKS5 at `socks` to the echo server at `port`: sends `body`
// while it reads the echo, half-closes once all of it is sent and reads to
// the end. Empty when the whole body came
// back, then the end; else how far each way got. A transfer that stops for
// 20 s fails.
std::string EchoedAtOnce(int socks, int port, const std::string& body) {
  const int fd = SocksConnect(socks, port);
  if (fd < 0) return "(socks failed)";
  const timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  std::thread sender([&] {
    while (sent < body.size()) {
      const ssize_t n = send(fd, body.data() + sent, std::min<std::size_t>(65536, body.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::string got;
  std::vector<char> buf(65536);
  bool ended = false;
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  sender.join();
  close(fd);
  if (ended && got == body) return "";
  return "sent " + std::to_string(sent) + " of " + std::to_string(body.size()) + ", got back " +
         std::to_string(got.size()) + (ended ? ", then the end" : ", then nothing for 20 s") +
         (got == body.substr(0, got.size()) ? "" : ", not what was sent");
}

// The local and remote ports of the established TCP connections `pid` holds.
std::vector<std::pair<int, int>> EstablishedOf(pid_t pid) {
  std::set<std::string> mine;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    mine.insert(std::filesystem::read_symlink(fd.path(), ec).string());
  std::vector<std::pair<int, int>> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, ino;
      fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> ino;
      if (st != "01" || !mine.contains("socket:[" + ino + "]")) continue;
      auto port = [](const std::string& a) { return std::stoi(a.substr(a.rfind(':') + 1), nullptr, 16); };
      out.emplace_back(port(local), port(remote));
    }
  }
  return out;
}

// A second engine's TLS nodes to the server engine's listeners (one with a
// browser-shaped hello) and to v2ray's VMess server over HTTP/2, each
// carrying 10 MiB to an echo server and its echo back at the same time,
// checksummed: both engines read and write each TLS connection at once.
// Once the clients have closed, neither engine keeps a connection of theirs
// open (the pooled HTTP/2 connections of the gRPC and HTTP/2 nodes aside).
TEST(StreamInboundEngine, BulkBothWaysAtOnceEngineToEngine) {
  Server s = BuildServer();
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  ASSERT_NE(StartServer(server, s), 0) << server.Stdout();
  const json tls{{"tls", true}, {"skip-cert-verify", true}, {"servername", "localhost"}};
  const json vm = With({{"type", "vmess"}, {"uuid", kUuid0}, {"alterId", 0}, {"cipher", "auto"}}, tls);
  const json vl = With({{"type", "vless"}, {"uuid", kUuid0}}, tls);
  const json tr{{"type", "trojan"}, {"password", kTrojanPassword}, {"skip-cert-verify", true}, {"sni", "localhost"}};
  const json ws{{"network", "ws"}, {"ws-opts", {{"path", "/ws"}}}};
  auto grpc = [](const std::string& service) {
    return json{{"network", "grpc"}, {"grpc-opts", {{"grpc-service-name", service}}}};
  };
  struct Row {
    std::string name, inbound;
    json node;
  };
  std::vector<Row> rows{{"trojan-tls", "trojan-tls", tr},
                        {"vless-tls", "vless-tls", vl},
                        {"vmess-tls", "vmess-tls", vm},
                        {"trojan-tls-chrome", "trojan-tls", With(tr, {{"client-fingerprint", "chrome"}})},
                        {"vless-wss", "vless-wss", With(vl, ws)},
                        {"trojan-wss", "trojan-wss", With(tr, ws)},
                        {"vless-grpc", "vless-grpc", With(vl, grpc("vl.svc"))},
                        {"trojan-grpc", "trojan-grpc", With(tr, grpc("tr.svc"))},
                        {"vmess-grpc", "vmess-grpc", With(vm, grpc("vm.svc"))}};
  std::vector<ProxyRoute> routes;
  std::vector<std::unique_ptr<BulkEcho>> echoes;
  for (const auto& row : rows) {
    echoes.push_back(std::make_unique<BulkEcho>());
    routes.push_back({row.name, row.node, s.Port(row.inbound), echoes.back()->port()});
  }
  // v2ray's VMess server over HTTP/2 and TLS, for the engine's HTTP/2 node.
  zentra::testing::TempDir dir;
  std::unique_ptr<Peer> v2ray;
  if (Installed("/usr/bin/v2ray")) {
    const json stream{{"network", "http"},
                      {"security", "tls"},
                      {"tlsSettings", {{"certificates", {{{"certificateFile", dir.Write("cert.pem", s.cert)},
                                                          {"keyFile", dir.Write("key.pem", s.key)}}}}}},
                      {"httpSettings", {{"path", "/h2"}, {"host", {"localhost"}}}}};
    int h2 = 0;
    // v2ray exits when its port was taken before it bound it: then it
    // starts again on another.
    for (int attempt = 0; attempt < 3 && !(v2ray && v2ray->Ready()); ++attempt) {
      h2 = FreeTcpUdpPort();
      const json cfg{{"log", {{"loglevel", "none"}}},
                     {"inbounds", {{{"listen", "127.0.0.1"}, {"port", h2}, {"protocol", "vmess"},
                                    {"settings", {{"clients", {{{"id", kUuid0}, {"alterId", 0}}}}}},
                                    {"streamSettings", stream}}}},
                     {"outbounds", {{{"protocol", "freedom"}}}}};
      v2ray = std::make_unique<Peer>(Tied({"/usr/bin/v2ray", "-config", dir.Write("v2ray.json", cfg.dump())}),
                                     std::function<bool(pid_t)>([h2](pid_t pid) { return ListensOn(pid, h2); }));
    }
    ASSERT_TRUE(v2ray->Ready()) << "v2ray did not start";
    rows.push_back({"v2ray-vmess-h2", "", With(vm, {{"network", "h2"}, {"h2-opts", {{"host", {"localhost"}}, {"path", "/h2"}}}})});
    echoes.push_back(std::make_unique<BulkEcho>());
    routes.push_back({rows.back().name, rows.back().node, h2, echoes.back()->port()});
  }
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int socks = StartRouted(client, routes);
  ASSERT_NE(socks, 0) << client.Stdout();
  const std::string body = BigBody(10 << 20);
  // Each row twice: a stall shows within the first few megabytes of most
  // runs. Each client half-closes once it sent all: the HTTP/2 node then
  // ends its request body only, and the echo still comes whole.
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int run = 0; run < 2; ++run)
      EXPECT_EQ(EchoedAtOnce(socks, echoes[i]->port(), body), "")
          << rows[i].name << ", run " << run;

  std::set<int> pooled, echo_ports;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    echo_ports.insert(echoes[i]->port());
    if (rows[i].inbound.ends_with("grpc") || rows[i].name.ends_with("h2")) pooled.insert(routes[i].server_port);
  }
  // What each engine still holds of the transfers: the client engine its
  // SOCKS connections and its connections to the servers, the server engine
  // those from the client and its own to the echo servers.
  auto left = [&](pid_t pid) {
    std::string out;
    for (const auto& [local, remote] : EstablishedOf(pid)) {
      const bool ours = local == socks || echo_ports.contains(remote) ||
                        (routes.end() != std::find_if(routes.begin(), routes.end(), [&](const ProxyRoute& r) {
                           return (r.server_port == remote || r.server_port == local) && !pooled.contains(r.server_port);
                         }));
      if (ours) out += std::to_string(local) + "->" + std::to_string(remote) + " ";
    }
    return out;
  };
  std::string in_client, in_server;
  (void)WaitUntil(
      [&] {
        in_client = left(client.pid());
        in_server = left(server.pid());
        return in_client.empty() && in_server.empty();
      },
      kWaitTimeout, std::chrono::milliseconds(20));
  EXPECT_EQ(in_client, "") << "the client engine still holds these";
  EXPECT_EQ(in_server, "") << "the server engine still holds these";
}

// A second engine's vless and trojan gRPC nodes to the server engine: 50
// calls in turn through each, every one from a client of its own (so served
// on one I/O context after another), ride one TCP connection per node.
TEST(StreamInboundEngine, GrpcCallsFromEveryContextShareOneConnection) {
  Server s = BuildServer();
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  ASSERT_NE(StartServer(server, s), 0) << server.Stdout();
  const json tls{{"tls", true}, {"skip-cert-verify", true}, {"servername", "localhost"}};
  auto grpc = [](const std::string& service) {
    return json{{"network", "grpc"}, {"grpc-opts", {{"grpc-service-name", service}}}};
  };
  const json vl = With(With({{"type", "vless"}, {"uuid", kUuid0}}, tls), grpc("vl.svc"));
  const json tr = With({{"type", "trojan"}, {"password", kTrojanPassword}, {"skip-cert-verify", true}, {"sni", "localhost"}},
                       grpc("tr.svc"));
  WebServer web_vl, web_tr;
  const std::vector<ProxyRoute> routes{{"vless-grpc", vl, s.Port("vless-grpc"), web_vl.port()},
                                       {"trojan-grpc", tr, s.Port("trojan-grpc"), web_tr.port()}};
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int socks = StartRouted(client, routes);
  ASSERT_NE(socks, 0) << client.Stdout();
  for (const auto& r : routes) {
    for (int i = 0; i < 50; ++i) {
      const int fd = SocksConnect(socks, r.to_port);
      ASSERT_GE(fd, 0) << r.name << ", call " << i;
      const std::string request = "GET / HTTP/1.1\r\nHost: web.test\r\n\r\n";
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      ASSERT_TRUE(got.ends_with("\r\n\r\nok")) << r.name << ", call " << i << ": " << got << client.Stdout();
    }
    int connections = 0;
    for (const auto& [local, remote] : EstablishedOf(client.pid())) connections += remote == r.server_port;
    EXPECT_EQ(connections, 1) << r.name << ": the client engine's connections to the server";
  }
}

}  // namespace
}  // namespace core::testing
