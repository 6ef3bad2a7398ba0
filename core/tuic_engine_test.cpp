// TUIC end to end: curl through the mixed port of one engine to a tuic node,
// whose server is our TUIC inbound in a second engine, to a local web
// server; UDP through the same road by SOCKS5 UDP ASSOCIATE to dnsmasq and
// to a UDP echo. Versions 5 and 4 (also with fast open), relay modes
// "native" and "quic".

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/engine_process_test.h"
#include "core/engine_transfer_test.h"
#include "testing/peer.h"
#include "testing/read.h"
#include "testing/shell.h"

namespace core::testing {
namespace {

using nlohmann::json;
using ::zentra::testing::ReadUpTo;

constexpr char kTuicUuid[] = "8e1a2f00-0000-4000-8000-000000000001";

// `config` in rule mode with debug logs; it keeps the ports the engine runs
// on (a listener or the controller whose port was taken moved).
int StartTuicEngine(EngineProcess& engine, json& config) {
  config["mode"] = "rule";
  config["log-level"] = "debug";
  const int mixed = StartConfigured(engine, config);
  if (mixed == 0) ADD_FAILURE() << "the engine did not start\n" << engine.Stdout();
  return mixed;
}
int StartTuicEngine(EngineProcess& engine, json&& config) { return StartTuicEngine(engine, config); }

// A UDP socket of 127.0.0.1 that sends every datagram back, counting them.
class TuicUdpEcho {
 public:
  TuicUdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[70000];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) return;
        sizes_.push_back(static_cast<std::size_t>(n));
        sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~TuicUdpEcho() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::size_t> sizes_;
  std::thread thread_;
};

// One SOCKS5 UDP association through the mixed port.
class TuicSocksUdp {
 public:
  explicit TuicSocksUdp(int mixed) {
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(mixed));
    if (connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{5, 0};
    setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const unsigned char hello[] = {5, 1, 0};
    send(tcp_, hello, sizeof hello, 0);
    unsigned char r[2];
    if (recv(tcp_, r, 2, MSG_WAITALL) != 2 || r[1] != 0) return;
    const unsigned char assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    send(tcp_, assoc, sizeof assoc, 0);
    unsigned char reply[10];
    if (recv(tcp_, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) return;
    relay_.sin_family = AF_INET;
    std::memcpy(&relay_.sin_addr, reply + 4, 4);
    std::memcpy(&relay_.sin_port, reply + 8, 2);
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = true;
  }
  ~TuicSocksUdp() {
    if (udp_ >= 0) close(udp_);
    if (tcp_ >= 0) close(tcp_);
  }
  bool ok() const { return ok_; }

  // Sends `payload` to 127.0.0.1:`port` and returns the first answer's payload.
  std::string RoundTrip(int port, const std::string& payload) {
    std::string d = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    d += payload;
    sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
    std::string buf(70000, '\0');
    ssize_t n = recv(udp_, buf.data(), buf.size(), 0);
    if (n < 10) return "<no answer>";
    return buf.substr(10, static_cast<std::size_t>(n) - 10);
  }

 private:
  int tcp_ = -1, udp_ = -1;
  sockaddr_in relay_{};
  bool ok_ = false;
};

// A DNS query for `name` A, id 0x1234.
std::string TuicDnsQuery(const std::string& name) {
  std::string q = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

// The last four bytes of an answer holding one A record.
std::string TuicLastA(const std::string& answer) {
  if (answer.size() < 16) return "<short>";
  const auto* p = reinterpret_cast<const unsigned char*>(answer.data() + answer.size() - 4);
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// A TUIC server engine (token "tok", the user kTuicUuid with "secret"): its
// TUIC port, or 0.
int StartTuicServer(EngineProcess& server) {
  json config{{"listeners",
               {{{"name", "tuic-in"},
                 {"type", "tuic"},
                 {"listen", "127.0.0.1"},
                 {"port", FreeTcpUdpPort()},
                 {"token", {"tok"}},
                 {"users", {{kTuicUuid, "secret"}}}}}},
              {"rule", {"MATCH,DIRECT"}}};
  if (StartTuicEngine(server, config) == 0) return 0;
  return config["listeners"][0]["port"];
}

struct TuicNode {
  const char* what;
  json entry;
  json extra_proxies = json::array();
};

TEST(EngineTuic, CurlAndUdpThroughOurInbound) {
  ASSERT_EQ(std::system("command -v curl >/dev/null 2>&1 && command -v dnsmasq >/dev/null 2>&1"), 0)
      << "curl and dnsmasq are installed by scripts/install-deps.sh";
  WebServer web;
  TuicUdpEcho echo;
  int dns = 0;
  const auto dnsmasq = DnsmasqFor(dns, "probe.test", "10.9.8.7");
  ASSERT_TRUE(dnsmasq->Ready());

  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  const int tuic_port = StartTuicServer(server);
  ASSERT_NE(tuic_port, 0) << server.Stdout();
  ASSERT_NE(server.Stdout().find("Tuic[tuic-in] proxy listening at: 127.0.0.1:" + std::to_string(tuic_port)),
            std::string::npos)
      << server.Stdout();

  const json common = {{"server", "127.0.0.1"}, {"port", tuic_port}, {"skip-cert-verify", true}, {"type", "tuic"}};
  auto node = [&](json extra) {
    json e = common;
    for (auto& [k, v] : extra.items()) e[k] = v;
    e["name"] = "node";
    return e;
  };
  // The last node reaches the server through an ss node: QUIC over the
  // proxied packets of ss-server -u.
  int ss_port = 0;
  const auto ss = zentra::testing::PeerOnFreePort(ss_port, [](int at) {
    return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k", "ss-pass", "-m",
                                    "aes-256-gcm", "-u"};
  });
  ASSERT_TRUE(ss->Ready()) << "ss-server (shadowsocks-libev) is installed by scripts/install-deps.sh";
  const json ss_node = {{"name", "ss"},       {"type", "ss"},           {"server", "127.0.0.1"}, {"port", ss_port},
                        {"cipher", "aes-256-gcm"}, {"password", "ss-pass"}, {"udp", true}};
  const TuicNode nodes[] = {
      {"v5 native", node({{"uuid", kTuicUuid}, {"password", "secret"}, {"udp-relay-mode", "native"}})},
      {"v5 quic", node({{"uuid", kTuicUuid}, {"password", "secret"}, {"udp-relay-mode", "quic"}})},
      {"v4 native", node({{"token", "tok"}, {"udp-relay-mode", "native"}})},
      {"v4 fast-open quic", node({{"token", "tok"}, {"fast-open", true}, {"udp-relay-mode", "quic"}})},
      {"v5 through ss", node({{"uuid", kTuicUuid}, {"password", "secret"}, {"dialer-proxy", "ss"}}), json::array({ss_node})},
  };
  const std::string body = BigBody(24 << 20);
  const std::string file = server.dir() + "/upload.bin";
  std::ofstream(file, std::ios::binary) << body;
  for (const auto& n : nodes) {
    EngineProcess client;
    ASSERT_TRUE(client.Connected());
    json proxies = n.extra_proxies;
    proxies.push_back(n.entry);
    const int mixed = StartTuicEngine(client, json{{"proxies", proxies}, {"rule", {"MATCH,node"}}});
    ASSERT_NE(mixed, 0) << n.what << client.Stdout();
    const std::string proxy = "--socks5 127.0.0.1:" + std::to_string(mixed) + " ";
    const std::string site = "http://127.0.0.1:" + std::to_string(web.port());
    EXPECT_EQ(Curl(proxy + site + "/"), std::make_pair(0, std::string("ok"))) << n.what << client.Stdout();
    auto big = Curl(proxy + site + "/big");
    EXPECT_EQ(big.first, 0) << n.what;
    EXPECT_EQ(Digest(big.second), Digest(BigBody())) << n.what;
    auto sum = zentra::testing::Curl(proxy + "--data-binary @" + file + " " + site + "/sum", 60);
    EXPECT_EQ(sum.output, Digest(body)) << n.what;

    TuicSocksUdp udp(mixed);
    ASSERT_TRUE(udp.ok()) << n.what;
    EXPECT_EQ(TuicLastA(udp.RoundTrip(dns, TuicDnsQuery("probe.test"))), "10.9.8.7") << n.what << client.Stdout();
    const std::string payload = BigBody(3000);
    const bool v4_native = std::string(n.what) == "v4 native";
    // Version 4 has no fragments: a payload above its packet size goes only in "quic" mode.
    if (!v4_native) {
      EXPECT_EQ(udp.RoundTrip(echo.port(), payload) == payload, true) << n.what;
    }
    const std::string small = BigBody(1000);
    EXPECT_EQ(udp.RoundTrip(echo.port(), small) == small, true) << n.what;
    const std::string log = client.Stdout();
    EXPECT_NE(log.find("using node"), std::string::npos) << n.what << log;
    EXPECT_EQ(log.find("using DIRECT"), std::string::npos) << n.what << log;
  }
}

// Each controller name on both ends: a tuic node of one engine to the TUIC
// inbound of another, 8 MiB down and up, checksummed.
TEST(EngineTuic, EachControllerCarriesEightMiBBothWays) {
  ASSERT_EQ(std::system("command -v curl >/dev/null 2>&1"), 0) << "curl is installed by scripts/install-deps.sh";
  WebServer web;
  BigFileServer files;
  ASSERT_TRUE(files.Ready());
  const std::string& down = files.big;
  for (const std::string name : {"cubic", "new_reno", "bbr", "bbr_zentra_v1", "bbr_zentra_v2"}) {
    SCOPED_TRACE(name);
    EngineProcess server;
    ASSERT_TRUE(server.Connected());
    json server_config{{"listeners",
                        {{{"name", "tuic-in"},
                          {"type", "tuic"},
                          {"listen", "127.0.0.1"},
                          {"port", FreeTcpUdpPort()},
                          {"congestion-controller", name},
                          {"cwnd", 16},
                          {"users", {{kTuicUuid, "secret"}}}}}},
                       {"rule", {"MATCH,DIRECT"}}};
    ASSERT_NE(StartTuicEngine(server, server_config), 0) << server.Stdout();
    const int tuic_port = server_config["listeners"][0]["port"];
    EngineProcess client;
    ASSERT_TRUE(client.Connected());
    const json node = {{"name", "node"},          {"type", "tuic"},        {"server", "127.0.0.1"},
                       {"port", tuic_port},       {"uuid", kTuicUuid},     {"password", "secret"},
                       {"skip-cert-verify", true}, {"congestion-controller", name}, {"cwnd", 16}};
    const int mixed = StartTuicEngine(client, json{{"proxies", {node}}, {"rule", {"MATCH,node"}}});
    ASSERT_NE(mixed, 0) << client.Stdout();
    const std::string proxy = "--socks5 127.0.0.1:" + std::to_string(mixed) + " ";
    const std::string site = "http://127.0.0.1:" + std::to_string(web.port());
    auto big = zentra::testing::Curl(proxy + files.Url(), 60);
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(Digest(big.output), Digest(down)) << big.output.size();
    const std::string file = client.dir() + "/up.bin";
    std::ofstream(file, std::ios::binary) << down;
    auto sum = zentra::testing::Curl(proxy + "--data-binary @" + file + " " + site + "/sum", 60);
    EXPECT_EQ(sum.output, Digest(down));
  }
}

// PATCH /configs applies the TUIC and VMess servers it accepts: GET shows
// them, our tuic node and v2ray's VMess client get through, an equal TUIC
// record keeps the running server and its connections, and a patch without
// "vmess-config" leaves that server alone.
TEST(EngineTuic, PatchedServersRunAsGetShowsThem) {
  ASSERT_FALSE(zentra::testing::FindProgram("v2ray").empty()) << "v2ray is installed by scripts/install-deps.sh";
  WebServer web;
  const std::string site = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  json server_config{{"external-controller", "127.0.0.1:" + std::to_string(FreeTcpUdpPort())},
                     {"rule", {"MATCH,DIRECT"}}};
  ASSERT_NE(StartTuicEngine(server, server_config), 0);
  const std::string controller = "--noproxy '*' http://" + server_config["external-controller"].get<std::string>() + "/configs";
  auto patch = [&](const json& body) {
    return zentra::testing::Curl("-o /dev/null -w '%{http_code}' -X PATCH --data-binary '" + body.dump() + "' " +
                                 controller)
        .output;
  };
  auto get = [&] { return json::parse(zentra::testing::Curl(controller).output, nullptr, false); };

  const int tuic_port = FreePort(SOCK_DGRAM), vmess_port = FreePort();
  const std::string tuic_listen = "127.0.0.1:" + std::to_string(tuic_port);
  const std::string vmess_url = "vmess://u:" + std::string(kTuicUuid) + "@127.0.0.1:" + std::to_string(vmess_port);
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int mixed = StartTuicEngine(
      client, json{{"proxies", json::array({{{"name", "node"}, {"type", "tuic"}, {"server", "127.0.0.1"},
                                            {"port", tuic_port}, {"uuid", kTuicUuid}, {"password", "pw"},
                                            {"skip-cert-verify", true}}})},
                   {"rule", {"MATCH,node"}}});
  ASSERT_NE(mixed, 0);
  zentra::testing::TempDir v2ray_dir;
  int v2ray_socks = 0;
  const auto v2ray = zentra::testing::PeerOnFreePort(v2ray_socks, [&](int at) {
    const std::string v2ray_cfg =
        R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(at) +
        R"(,"protocol":"socks"}],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
        std::to_string(vmess_port) + R"(,"users":[{"id":")" + kTuicUuid + R"(","alterId":1}]}]}}]})";
    return std::vector<std::string>{"v2ray", "-config", v2ray_dir.Write("config.json", v2ray_cfg)};
  });
  ASSERT_TRUE(v2ray->Ready());
  // A refusal shows as a timeout of the client: those wait less.
  auto through = [&](int socks, bool expect) {
    return Curl(std::string(expect ? "-m 10" : "-m 3") + " --socks5 127.0.0.1:" + std::to_string(socks) + " " + site);
  };
  const auto ok = std::make_pair(0, std::string("ok"));

  struct Step {
    const char* what;
    json body;
    bool tuic, vmess;  // whether each client gets through afterwards
    bool hold = false;  // a connection through the TUIC server spans the patch
  } steps[] = {
      {"tuic on", {{"tuic-server", {{"enable", true}, {"listen", tuic_listen}, {"users", {{kTuicUuid, "pw"}}}}}},
       true, false},
      {"vmess on", {{"vmess-config", vmess_url}}, true, true},
      {"neither named", {{"mode", "global"}}, true, true},
      {"empty", json::object(), true, true, true},
      {"tuic off", {{"tuic-server", {{"listen", tuic_listen}}}}, false, true},
      {"vmess off", {{"vmess-config", ""}}, false, false},
  };
  for (const auto& step : steps) {
    const int held = step.hold ? SocksConnect(mixed, web.port()) : -1;
    if (step.hold) {
      ASSERT_GE(held, 0) << step.what;
      ASSERT_EQ(send(held, "GET /slow HTTP/1.0\r\n\r\n", 22, 0), 22) << step.what;
      ASSERT_EQ(ReadUpTo(held, 1000).size(), 1000u) << step.what << ": the held connection's first bytes";
    }
    ASSERT_EQ(patch(step.body), "204") << step.what;
    if (held >= 0) {
      web.Release();  // the web server answers one request at a time
      EXPECT_GE(ReadUpTo(held, 1 << 20).size(), 99000u) << step.what << ": the held connection broke";
      close(held);
    }
    const auto c = get();
    EXPECT_EQ(c["tuic-server"]["enable"], step.tuic) << step.what << c["tuic-server"];
    if (step.tuic) {
      EXPECT_EQ(c["tuic-server"]["listen"], tuic_listen) << step.what << c["tuic-server"];
    }
    // The server record's form: empty values left out but for these.
    for (const char* key : {"enable", "listen", "certificate", "private-key", "ech-key", "mux-option"})
      EXPECT_TRUE(c["tuic-server"].contains(key)) << step.what << key << c["tuic-server"];
    EXPECT_FALSE(c["tuic-server"].contains("token")) << step.what << c["tuic-server"];
    // The running VMess server shows its record.
    const auto vmess = c.value("vmess-config", "");
    EXPECT_EQ(vmess.find("\"Listen\":\"127.0.0.1:" + std::to_string(vmess_port) + "\"") != std::string::npos, step.vmess)
        << step.what << vmess;
    EXPECT_EQ(through(mixed, step.tuic) == ok, step.tuic) << step.what << server.Stdout();
    EXPECT_EQ(through(v2ray_socks, step.vmess) == ok, step.vmess) << step.what << server.Stdout();
  }
  // One start for the whole run of equal records.
  const auto log = server.Stdout();
  std::size_t starts = 0;
  for (auto at = log.find("Tuic proxy listening at"); at != std::string::npos;
       at = log.find("Tuic proxy listening at", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;
}

// A client engine whose one rule sends everything to a tuic node of the
// server at `port`, in version 5 or 4 and relay mode `mode`: its mixed port,
// or 0.
int StartTuicUdpClient(EngineProcess& client, int port, bool v5, const char* mode) {
  if (!client.Connected()) return 0;
  json n{{"name", "node"}, {"type", "tuic"}, {"server", "127.0.0.1"}, {"port", port}, {"skip-cert-verify", true},
         {"udp-relay-mode", mode}};
  if (v5) {
    n["uuid"] = kTuicUuid;
    n["password"] = "secret";
  } else {
    n["token"] = "tok";
  }
  return StartTuicEngine(client, json{{"proxies", {n}}, {"rule", {"MATCH,node"}}});
}

// In "quic" mode every answer comes on a unidirectional stream of the
// server's: 5,000 questions of 500 bytes, one at a time, each get their
// answer, unchanged, engine to engine, in both versions; a second
// association on the same connection then still gets its answers.
TEST(EngineTuic, QuicModeCarriesFiveThousandRoundTrips) {
  TuicUdpEcho echo;
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  const int tuic_port = StartTuicServer(server);
  ASSERT_NE(tuic_port, 0) << server.Stdout();
  for (const bool v5 : {true, false}) {
    SCOPED_TRACE(v5 ? "v5" : "v4");
    EngineProcess client;
    const int mixed = StartTuicUdpClient(client, tuic_port, v5, "quic");
    ASSERT_NE(mixed, 0) << client.Stdout();
    constexpr int kPairs = 5000;
    std::string sent_all, got_all;
    {
      TuicSocksUdp udp(mixed);
      ASSERT_TRUE(udp.ok());
      for (int i = 0; i < kPairs; ++i) {
        std::string ask = "question " + std::to_string(i) + " ";
        while (ask.size() < 500) ask += static_cast<char>('a' + (ask.size() * 7 + i) % 26);
        const std::string answer = udp.RoundTrip(echo.port(), ask);
        sent_all += ask;
        got_all += answer;
        if (answer != ask) {
          ADD_FAILURE() << "answer " << i << " of " << kPairs << ": " << answer.substr(0, 40) << "\nclient:\n"
                        << client.Stdout().substr(0, 4000) << "\nserver:\n"
                        << server.Stdout().substr(0, 4000);
          break;
        }
      }
      EXPECT_EQ(Digest(got_all), Digest(sent_all));
    }
    // A new association rides the same QUIC connection.
    TuicSocksUdp again(mixed);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.RoundTrip(echo.port(), "once more"), "once more");
  }
}

// Version 4 has no fragments: on a fresh connection, whose packets stay at
// 1,200 bytes until the path's MTU is found, the first datagram of the
// largest relayed size (1,252 bytes) still goes whole and its answer comes
// back whole, sent once.
TEST(EngineTuic, VersionFourNativeCarriesALargeFirstDatagram) {
  TuicUdpEcho echo;
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  const int tuic_port = StartTuicServer(server);
  ASSERT_NE(tuic_port, 0) << server.Stdout();
  EngineProcess client;
  const int mixed = StartTuicUdpClient(client, tuic_port, false, "native");
  ASSERT_NE(mixed, 0) << client.Stdout();
  TuicSocksUdp udp(mixed);
  ASSERT_TRUE(udp.ok());
  const std::string first = BigBody(1252);
  EXPECT_TRUE(udp.RoundTrip(echo.port(), first) == first) << "the first datagram, 1,252 bytes\n"
                                                          << client.Stdout().substr(0, 4000);
  const std::string next = BigBody(1200);
  EXPECT_TRUE(udp.RoundTrip(echo.port(), next) == next) << "the next, 1,200 bytes";
}

}  // namespace
}  // namespace core::testing
