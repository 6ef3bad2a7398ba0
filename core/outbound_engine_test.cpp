// The engine in its own process, reached through its mixed port, against
// outbound peers: a host name too long for a length byte never reaches a
// server, REJECT-DROP keeps its connections open where REJECT ends them,
// Trojan over Shadowsocks reaches the engine's own trojan listener, one
// client's datagrams keep their order, bursts of answers through a
// Shadowsocks node and through every other outbound that carries UDP come
// back whole, the kcptun plug-in takes a cipher
// name it does not know for AES, a load-balance group's refusals read as
// the user meets them, Shadowsocks datagrams go to the server address their
// "ip-version" picks, and a SOCKS5 relay on an unspecified address is the
// server's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "component/ca/ca.h"
#include "core/engine_process_test.h"
#include "core/engine_transfer_test.h"
#include "core/udp_burst_test.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "testing/wait_until.h"
#include "transport/kcptun/kcptun_testing.h"

namespace core::testing {
namespace {

using nlohmann::json;

// A listening socket on a port whose two bytes are printable letters, so
// that they can stand inside a host name of an HTTP request line.
int ListenOnLetterPort(int& port) {
  for (int hi = 'A'; hi <= 'Z'; ++hi) {
    for (int lo = 'a'; lo <= 'z'; ++lo) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(static_cast<std::uint16_t>(hi << 8 | lo));
      if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd, 4) == 0) {
        port = hi << 8 | lo;
        return fd;
      }
      close(fd);
    }
  }
  return -1;
}

// A host of 265 bytes whose length byte wraps to 9: a server that took the
// byte would read "127.0.0.1", then the two port bytes, as its destination.
TEST(EngineOutbound, ShadowsocksRRefusesAHostPastItsLengthByte) {
  int listen_port = 0;
  const int target = ListenOnLetterPort(listen_port);
  ASSERT_GE(target, 0);
  fcntl(target, F_SETFL, O_NONBLOCK);
  int ss_port = 0;
  const auto ss = zentra::testing::PeerOnFreePort(ss_port, [](int at) {
    return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k", "ssr-pass", "-m",
                                    "aes-128-cfb"};
  });
  ASSERT_TRUE(ss->Ready()) << "ss-server (shadowsocks-libev) is installed by scripts/install-deps.sh";
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const json node{{"name", "ssr-node"}, {"type", "ssr"},          {"server", "127.0.0.1"},
                  {"port", ss_port},    {"password", "ssr-pass"}, {"cipher", "aes-128-cfb"},
                  {"obfs", "plain"},    {"protocol", "origin"}};
  const int mixed = StartMixed(engine, json{{"mode", "rule"},
                                            {"log-level", "debug"},
                                            {"proxies", {node}},
                                            {"rule", {"DOMAIN-SUFFIX,allowed.test,ssr-node", "MATCH,REJECT"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();

  std::string host = "127.0.0.1";
  host += static_cast<char>(listen_port >> 8);
  host += static_cast<char>(listen_port & 0xFF);
  host += std::string(265 - host.size() - 13, 'x') + ".allowed.test";
  ASSERT_EQ(host.size(), 265u);
  const int client = ConnectLoopback(mixed);
  ASSERT_GE(client, 0);
  const std::string request = "CONNECT " + host + ":80 HTTP/1.1\r\nHost: " + host + ":80\r\n\r\nGET /secret HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  EXPECT_TRUE(
      zentra::testing::WaitUntil([&] { return engine.Stdout().find("host name too long") != std::string::npos; },
                                 std::chrono::seconds(20), std::chrono::milliseconds(20)))
      << "waited for the dial error in the log\n"
      << engine.Stdout();
  EXPECT_NE(engine.Stdout().find("dial ssr-node (match DomainSuffix/allowed.test)"), std::string::npos)
      << engine.Stdout();
  EXPECT_LT(accept(target, nullptr, nullptr), 0) << "a connection reached the listener";

  close(client);
  close(target);
}

// Reads from `fd` until the peer ends or `bound` passes: true when it ended.
bool EndsWithin(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + bound;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// SOCKS5 CONNECT to `host`:80 through the mixed port; the connection after
// the reply, or -1.
int SocksConnectHost(int mixed, const std::string& host) {
  const int fd = ConnectLoopback(mixed);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req{5, 1, 0};
  req += std::string{5, 1, 0, 3, static_cast<char>(host.size())} + host + std::string{0, 80};
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  unsigned char reply[12];
  if (recv(fd, reply, 2, MSG_WAITALL) != 2 || recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(EngineOutbound, RejectDropHoldsWhereRejectEnds) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "rule"},
                                            {"log-level", "debug"},
                                            {"rule", {"DOMAIN,drop.test,REJECT-DROP", "MATCH,REJECT"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();

  const int rejected = SocksConnectHost(mixed, "reject.test");
  ASSERT_GE(rejected, 0) << engine.Stdout();
  EXPECT_TRUE(EndsWithin(rejected, std::chrono::seconds(20))) << "waited for REJECT to end the connection";
  close(rejected);

  // Silent, and sending: both stay open.
  const int silent = SocksConnectHost(mixed, "drop.test");
  const int sending = SocksConnectHost(mixed, "drop.test");
  ASSERT_GE(silent, 0) << engine.Stdout();
  ASSERT_GE(sending, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: drop.test\r\n\r\n";
  send(sending, get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_FALSE(EndsWithin(silent, std::chrono::seconds(3))) << "REJECT-DROP ended a silent client\n" << engine.Stdout();
  EXPECT_FALSE(EndsWithin(sending, std::chrono::milliseconds(500))) << "REJECT-DROP ended a sending client";
  close(silent);
  close(sending);
}

// A configuration whose load-balance group names an unknown strategy is
// refused with the strategy's own text; a bad filter still names the group.
TEST(EngineOutbound, LoadBalanceRefusalsAsTheUserReadsThem) {
  const struct {
    json group;
    std::string want, not_want;
  } cases[] = {
      {{{"name", "lb"}, {"type", "load-balance"}, {"proxies", {"DIRECT"}}, {"strategy", "Round-Robin"}},
       "proxy group[0]: unsupported strategy: Round-Robin", "lb: unsupported"},
      {{{"name", "lb"}, {"type", "load-balance"}, {"proxies", {"DIRECT"}}, {"filter", "(x"}},
       "proxy group[0]: lb: invalid filter", ""},
  };
  for (const auto& c : cases) {
    EngineProcess engine;
    ASSERT_TRUE(engine.Connected());
    const std::string home = engine.dir() + "/home";
    std::filesystem::create_directories(home);
    std::ofstream(home + "/config.json") << json{{"mixed-port", FreePort()}, {"proxy-groups", {c.group}}}.dump();
    ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
    const json reply = engine.Call("setupConfig", "{}");
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    const std::string text = reply.get<std::string>();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    if (!c.not_want.empty()) {
      EXPECT_EQ(text.find(c.not_want), std::string::npos) << text;
    }
  }
}

// One engine holds a trojan listener with a Shadowsocks layer ("ss-option")
// and a trojan node with "ss-opts" pointing at it: curl's downloads and an
// upload through the mixed port, and a DNS query over UDP, cross both.
TEST(EngineOutbound, TrojanOverShadowsocksCarriesTcpAndUdp) {
  WebServer web;
  int dns_port = FreePort();
  auto dns = SsTestDnsmasq(dns_port);
  ASSERT_TRUE(dns->Ready()) << "dnsmasq is installed by scripts/install-deps.sh";
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(zentra::testing::RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                   "-subj /CN=localhost -keyout " + home + "/tin.key -out " + home + "/tin.crt 2>/dev/null")
                .status,
            0);
  const int inbound = FreeTcpUdpPort();
  const json layer{{"enabled", true}, {"method", "chacha20-ietf-poly1305"}, {"password", "layer-pass"}};
  const json listener{{"name", "tin"},
                      {"type", "trojan"},
                      {"listen", "127.0.0.1"},
                      {"port", inbound},
                      {"users", {{{"username", "u"}, {"password", "trojan-pass"}}}},
                      {"certificate", home + "/tin.crt"},
                      {"private-key", home + "/tin.key"},
                      {"ss-option", layer}};
  const json node{{"name", "node"},       {"type", "trojan"},        {"server", "127.0.0.1"},
                  {"port", inbound},      {"password", "trojan-pass"}, {"sni", "localhost"},
                  {"skip-cert-verify", true}, {"udp", true},          {"ss-opts", layer}};
  const int mixed = StartMixed(engine, json{{"mode", "rule"},
                                            {"log-level", "debug"},
                                            {"listeners", {listener}},
                                            {"proxies", {node}},
                                            {"rule", {"IN-NAME,tin,DIRECT", "MATCH,node"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string proxy = "--max-time 30 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " ";
  const std::string big = BigBody();
  for (int i = 0; i < 3; ++i) {
    auto got = Curl(proxy + "http://127.0.0.1:" + std::to_string(web.port()) + "/big");
    EXPECT_EQ(got.first, 0) << engine.Stdout();
    EXPECT_EQ(Digest(got.second), Digest(big)) << "run " << i;
  }
  ExpectUploadAndDns(engine, mixed, web, dns_port, [&] { return engine.Stdout(); });
  EXPECT_NE(engine.Stdout().find("match Match using node"), std::string::npos) << engine.Stdout();
}

// One client's datagrams through the mixed port's UDP relay reach their
// destination in the order sent, while the engine's sockets and queues are
// spread over several I/O contexts.
TEST(EngineOutbound, OneClientsDatagramsKeepTheirOrder) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "rule"}, {"rule", {"MATCH,DIRECT"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  // The destination records the numbers it receives.
  int sink_port = 0;
  const int sink = BindLoopbackUdp(sink_port, 10);
  ASSERT_GE(sink, 0);
  int rcvbuf = 4 << 20;
  setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

  sockaddr_in relay{};
  const int control = AssociateUdp(mixed, relay);
  ASSERT_GE(control, 0);
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Batches below the 64 datagrams a queue holds while its session dials.
  constexpr int kBatch = 30, kBatches = 10;
  std::vector<int> got;
  char buf[64];
  for (int b = 0; b < kBatches; ++b) {
    for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
      std::string pkt{0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(sink_port >> 8), static_cast<char>(sink_port & 0xff)};
      pkt += std::to_string(i);
      sendto(client, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    }
    // The batch's last number ends the wait (the socket's time-out bounds it).
    while (got.empty() || got.back() < (b + 1) * kBatch - 1) {
      const ssize_t n = recv(sink, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.push_back(std::stoi(std::string(buf, static_cast<std::size_t>(n))));
    }
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kBatch * kBatches)) << "waited for every datagram\n"
                                                                    << engine.Stdout();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "datagrams out of order";
  close(client);
  close(control);
  close(sink);
}

// A server that answers one datagram with a burst, reached through a
// Shadowsocks node: every answer of the burst comes back at once. The node's
// packet connection reads under the session's idle deadline, and most reads
// find their datagram already waiting.
TEST(EngineOutbound, ABurstOfAnswersThroughAShadowsocksNodeArrivesWhole) {
  int ss_port = 0;
  const auto ss = zentra::testing::PeerOnFreePort(ss_port, [](int at) {
    return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k", "burst-pass",
                                    "-m", "chacha20-ietf-poly1305", "-u"};
  });
  ASSERT_TRUE(ss->Ready()) << "ss-server (shadowsocks-libev) is installed by scripts/install-deps.sh";
  // The server answers the first datagram it gets with `kBurst` numbered ones.
  constexpr int kBurst = 40;
  int server_port = 0;
  const int server = BindLoopbackUdp(server_port, 20);
  ASSERT_GE(server, 0);
  std::thread answer([server] {
    char buf[64];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    if (recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len) <= 0) return;
    for (int i = 0; i < kBurst; ++i) {
      const std::string text = "answer " + std::to_string(i);
      sendto(server, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });

  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const json node{{"name", "ss-node"},      {"type", "ss"},
                  {"server", "127.0.0.1"},  {"port", ss_port},
                  {"cipher", "chacha20-ietf-poly1305"}, {"password", "burst-pass"},
                  {"udp", true}};
  const int mixed = StartMixed(engine, json{{"mode", "rule"}, {"proxies", {node}}, {"rule", {"MATCH,ss-node"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  sockaddr_in relay{};
  const int control = AssociateUdp(mixed, relay);
  ASSERT_GE(control, 0);
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string ask{0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(server_port >> 8),
                        static_cast<char>(server_port & 0xff), 'a', 's', 'k'};
  sendto(client, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  std::vector<std::string> got;
  char buf[128];
  while (got.size() < static_cast<std::size_t>(kBurst)) {
    const ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 10) break;  // the time-out: the rest did not come
    got.emplace_back(buf + 10, static_cast<std::size_t>(n) - 10);
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kBurst)) << "answers that came back\n" << engine.Stdout();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "answer " + std::to_string(i));
  answer.join();
  close(client);
  close(control);
  close(server);
}

// A kcptun cipher name that names no cipher is AES, without a word: the
// engine's Shadowsocks node over kcptun reaches ss-server behind a
// kcptun-server told "aes".
TEST(EngineOutbound, KcptunUnknownCipherIsAesSilently) {
  if (access("/usr/bin/kcptun-server", X_OK) != 0) GTEST_SKIP() << "kcptun is installed by scripts/install-deps.sh";
  WebServer web;
  int ss_port = 0;
  const auto ss = zentra::testing::PeerOnFreePort(ss_port, [](int at) {
    return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k", "kcp-pass", "-m",
                                    "aes-128-gcm"};
  });
  ASSERT_TRUE(ss->Ready()) << "ss-server (shadowsocks-libev) is installed by scripts/install-deps.sh";
  auto kcp_port = zentra::testing::FreePort(SOCK_DGRAM);
  zentra::transport::kcptun::Config theirs;
  theirs.Key = "kcp key";
  theirs.Crypt = "aes";
  auto kcp = zentra::transport::kcptun::kcptest::KcptunServer(kcp_port, static_cast<std::uint16_t>(ss_port), theirs);
  ASSERT_TRUE(kcp->Ready()) << "kcptun-server";
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const json node{{"name", "kcp-node"},
                  {"type", "ss"},
                  {"server", "127.0.0.1"},
                  {"port", kcp_port},
                  {"password", "kcp-pass"},
                  {"cipher", "aes-128-gcm"},
                  {"plugin", "kcptun"},
                  {"plugin-opts", {{"key", "kcp key"}, {"crypt", "bogus-cipher"}}}};
  const int mixed = StartMixed(engine, json{{"mode", "rule"},
                                            {"log-level", "debug"},
                                            {"proxies", {node}},
                                            {"rule", {"MATCH,kcp-node"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web.port()) +
                 "/"),
            std::make_pair(0, std::string("ok")))
      << engine.Stdout();
  // The log is there, with the connection through the node, and says
  // nothing of the cipher.
  EXPECT_NE(engine.Stdout().find("using kcp-node"), std::string::npos) << engine.Stdout();
  EXPECT_EQ(engine.Stdout().find("crypt"), std::string::npos) << engine.Stdout();
  EXPECT_EQ(engine.Stdout().find("kcptun:"), std::string::npos) << engine.Stdout();
}

// A server that answers a burst of datagrams to each one it gets, reached
// through every proxied outbound that carries UDP, each against its peer in
// its own process: every answer comes back whole and in order, for one
// question and for two sent back to back before any answer.
TEST(EngineOutbound, BurstsOfAnswersThroughEveryUdpOutboundArriveWhole) {
  ASSERT_FALSE(zentra::testing::FindProgram("v2ray").empty()) << "v2ray is installed by scripts/install-deps.sh";
  constexpr const char* kId = "3c1f7a52-9d04-4b8e-a6e1-5f2d8c7b9e13";
  zentra::testing::TempDir dir;
  auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
  const json tls{{"security", "tls"},
                 {"tlsSettings", {{"certificates", {{{"certificateFile", dir.Write("cert.pem", pair->certificate_pem)},
                                                     {"keyFile", dir.Write("key.pem", pair->private_key_pem)}}}}}}};
  // One v2ray serves VMess, VLESS, Trojan, Shadowsocks and SOCKS; it exits
  // when a port of its was taken before it bound it, and then starts again.
  enum { kVmess, kVless, kTrojan, kSs, kSocks, kPorts };
  int ports[kPorts] = {};
  std::unique_ptr<zentra::testing::Peer> v2ray;
  for (int attempt = 0; attempt < 3 && !(v2ray && v2ray->Ready()); ++attempt) {
    for (int& p : ports) p = FreeTcpUdpPort();
    const auto in = [&](int which, const char* protocol, json settings) {
      return json{{"listen", "127.0.0.1"}, {"port", ports[which]}, {"protocol", protocol}, {"settings", settings}};
    };
    json trojan = in(kTrojan, "trojan", {{"clients", {{{"password", "burst-pass"}}}}});
    trojan["streamSettings"] = tls;
    const json cfg{
        {"log", {{"loglevel", "none"}}},
        {"inbounds",
         {in(kVmess, "vmess", {{"clients", {{{"id", kId}, {"alterId", 0}}}}}),
          in(kVless, "vless", {{"clients", {{{"id", kId}}}}, {"decryption", "none"}}),
          trojan,
          in(kSs, "shadowsocks", {{"method", "chacha20-ietf-poly1305"}, {"password", "burst-pass"}, {"network", "tcp,udp"}}),
          in(kSocks, "socks", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}})}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    v2ray = std::make_unique<zentra::testing::Peer>(
        zentra::testing::TiedToThisProgram({"v2ray", "-config", dir.Write("v2ray.json", cfg.dump())}),
        std::function<bool(pid_t)>([ports](pid_t pid) {
          for (const int p : ports)
            if (!zentra::testing::ListensOn(pid, p)) return false;
          return zentra::testing::BindsUdp(pid, ports[kSs]) && zentra::testing::BindsUdp(pid, ports[kSocks]);
        }));
  }
  ASSERT_TRUE(v2ray->Ready());
  int ss_port = 0;
  const auto ss = zentra::testing::PeerOnFreePort(ss_port, [](int at) {
    return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k", "burst-pass",
                                    "-m", "chacha20-ietf-poly1305", "-u"};
  });
  ASSERT_TRUE(ss->Ready()) << "ss-server (shadowsocks-libev) is installed by scripts/install-deps.sh";
  int trojan_port = 0;
  const auto trojan_server = zentra::testing::PeerOnFreePort(trojan_port, [&](int at) {
    const json cfg{{"run_type", "server"},
                   {"local_addr", "127.0.0.1"},
                   {"local_port", at},
                   {"remote_addr", "127.0.0.1"},
                   {"remote_port", 9},
                   {"password", {"burst-pass"}},
                   {"log_level", 5},
                   {"ssl", {{"cert", dir.path + "/cert.pem"}, {"key", dir.path + "/key.pem"}, {"alpn", {"http/1.1"}}}}};
    return std::vector<std::string>{"trojan", "-c", dir.Write("trojan.json", cfg.dump())};
  });
  ASSERT_TRUE(trojan_server->Ready()) << "trojan is installed by scripts/install-deps.sh";

  const auto node = [](const char* type, int port, json more) {
    json n{{"name", "node"}, {"type", type}, {"server", "127.0.0.1"}, {"port", port}, {"udp", true}};
    n.update(more);
    return n;
  };
  const json ss_keys{{"cipher", "chacha20-ietf-poly1305"}, {"password", "burst-pass"}};
  // `large`: the size of the burst's largest answer, as large as the peer
  // carries: v2ray reads a datagram from the server into 2048 bytes (and its
  // Shadowsocks server stops when a sealed answer would not fit in them),
  // ss-server into 2794.
  const BurstRow rows[] = {
      {"vmess to v2ray", node("vmess", ports[kVmess], {{"uuid", kId}, {"alterId", 0}, {"cipher", "auto"}}), 2000},
      {"vless to v2ray", node("vless", ports[kVless], {{"uuid", kId}}), 2000},
      {"trojan to v2ray",
       node("trojan", ports[kTrojan], {{"password", "burst-pass"}, {"sni", "localhost"}, {"skip-cert-verify", true}}),
       2000},
      {"trojan to trojan",
       node("trojan", trojan_port, {{"password", "burst-pass"}, {"sni", "localhost"}, {"skip-cert-verify", true}}),
       8000},
      {"ss to v2ray", node("ss", ports[kSs], ss_keys), 1900},
      {"socks5 to v2ray", node("socks5", ports[kSocks], json::object()), 2000},
      {"ss to ss-server", node("ss", ss_port, ss_keys), 2700},
  };
  for (const auto& row : rows) ExpectBurstsThroughNode(row);
}

// One datagram through the UDP association whose relay is `relay` to the
// test's socket `server` (on 127.0.0.1:`server_port`), answered there: ""
// when the datagram arrived whole and its answer came back, else what went
// wrong.
std::string RoundTrip(const sockaddr_in& relay, int server, int server_port, const std::string& text) {
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string ask{0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(server_port >> 8), static_cast<char>(server_port & 0xff)};
  ask += text;
  sendto(client, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
  std::string why;
  char buf[2048];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    why = "the datagram never reached the server";
  } else if (std::string(buf, static_cast<std::size_t>(n)) != text) {
    why = "the server got " + std::string(buf, static_cast<std::size_t>(n));
  } else {
    const std::string answer = "re: " + text;
    sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    const ssize_t m = recv(client, buf, sizeof buf, 0);
    if (m < 10 || std::string(buf + 10, static_cast<std::size_t>(m) - 10) != answer) why = "no answer came back";
  }
  close(client);
  return why;
}

// dnsmasq on a loopback port answering each name of `names` with its
// addresses (A and AAAA as they come).
std::unique_ptr<zentra::testing::Peer> DnsmasqWith(int& port,
                                                   const std::vector<std::pair<std::string, std::string>>& names) {
  return zentra::testing::PeerOnFreePort(port, [&](int at) {
    std::vector<std::string> args{"/usr/sbin/dnsmasq",   "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                  "--bind-interfaces",   "--listen-address=127.0.0.1", "-p", std::to_string(at),
                                  "--pid-file="};
    for (const auto& [name, address] : names) args.push_back("--address=/" + name + "/" + address);
    return args;
  });
}

// A Shadowsocks node names its server by a name that resolves to both
// 127.0.0.1 and ::1, and ss-server serves UDP on one of them only: the
// entry's "ip-version" picks the address its datagrams go to, through the
// engine's name server (dnsmasq). With "dialer-ip4p-convert" an IP4P answer
// gives the IPv4 address and port it carries.
TEST(EngineOutbound, ShadowsocksDatagramsGoWhereTheirIpVersionSays) {
  const auto ss_on = [](const char* ip, int& port) {
    return zentra::testing::PeerOnFreePort(port, [ip](int at) {
      return std::vector<std::string>{"ss-server", "-s", ip, "-p", std::to_string(at), "-k", "family-pass",
                                      "-m", "chacha20-ietf-poly1305", "-u"};
    });
  };
  int port4 = 0, port6 = 0;
  const auto ss4 = ss_on("127.0.0.1", port4);
  ASSERT_TRUE(ss4->Ready()) << "ss-server (shadowsocks-libev) is installed by scripts/install-deps.sh";
  const auto ss6 = ss_on("::1", port6);
  ASSERT_TRUE(ss6->Ready()) << "ss-server on ::1";
  const std::string ip4p = fmt::format("2001::{:x}:7f00:1", port4);
  int dns_port = 0;
  const auto dns = DnsmasqWith(dns_port, {{"both.test", "127.0.0.1"}, {"both.test", "::1"}, {"ip4p.test", ip4p}});
  ASSERT_TRUE(dns->Ready()) << "dnsmasq is installed by scripts/install-deps.sh";

  struct Row {
    const char* name;
    const char* server;
    int port;
    const char* ip_version;
  };
  const Row rows[] = {
      {"ipv4", "both.test", port4, "ipv4"},
      {"ipv6", "both.test", port6, "ipv6"},
      {"ipv6-prefer", "both.test", port6, "ipv6-prefer"},
      {"dual", "both.test", port4, "dual"},
      // The port of the entry is not the server's: the IP4P address carries it.
      {"ip4p", "ip4p.test", 9, "ipv6"},
  };
  struct Target {
    int fd = -1, port = 0;
  };
  std::vector<Target> targets;
  json proxies = json::array(), rules = json::array();
  for (const auto& row : rows) {
    Target t;
    t.fd = BindLoopbackUdp(t.port, 10);
    ASSERT_GE(t.fd, 0);
    targets.push_back(t);
    proxies.push_back({{"name", row.name},        {"type", "ss"},          {"server", row.server},
                       {"port", row.port},        {"ip-version", row.ip_version},
                       {"cipher", "chacha20-ietf-poly1305"}, {"password", "family-pass"}, {"udp", true}});
    rules.push_back(fmt::format("DST-PORT,{},{}", t.port, row.name));
  }
  rules.push_back("MATCH,REJECT");
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const json dns_section{{"enable", true}, {"ipv6", true}, {"nameserver", {"127.0.0.1:" + std::to_string(dns_port)}}};
  const int mixed = StartMixed(engine, json{{"mode", "rule"},
                                            {"ipv6", true},
                                            {"log-level", "debug"},
                                            {"dns", dns_section},
                                            // config.json names this switch by its field ("dialer-ip4p-convert" in YAML).
                                            {"experimental", {{"IP4PEnable", true}}},
                                            {"proxies", proxies},
                                            {"rule", rules}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  sockaddr_in relay{};
  const int control = AssociateUdp(mixed, relay);
  ASSERT_GE(control, 0) << engine.Stdout();
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(RoundTrip(relay, targets[i].fd, targets[i].port, std::string("through ") + rows[i].name), "")
        << rows[i].name << "\n" << engine.Stdout();
  close(control);
  for (const auto& t : targets) close(t.fd);
}

// A SOCKS5 server that answers UDP ASSOCIATE with 0.0.0.0 and a port: the
// node sends its datagrams to the server's own address (its name resolved
// IPv4 first) at that port, and takes the answers from there.
TEST(EngineOutbound, SocksRelayOnAnUnspecifiedAddressIsTheServers) {
  int dns_port = 0;
  const auto dns = DnsmasqWith(dns_port, {{"both.test", "127.0.0.1"}, {"both.test", "::1"}});
  ASSERT_TRUE(dns->Ready()) << "dnsmasq is installed by scripts/install-deps.sh";
  int relay_port = 0;
  const int relay = BindLoopbackUdp(relay_port, 10);
  ASSERT_GE(relay, 0);
  // The control side: 05 00 to the greeting, then the bound address
  // 0.0.0.0:`relay_port` to the request; the connection stays open.
  std::uint16_t socks_port = 0;
  const int listener = zentra::testing::BindLoopback(SOCK_STREAM, socks_port);
  ASSERT_EQ(::listen(listener, 4), 0);
  int control_seen = -1;
  std::string request;
  std::thread fake([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char buf[16];
    if (recv(fd, buf, 3, MSG_WAITALL) != 3) return;
    const unsigned char chosen[] = {5, 0};
    send(fd, chosen, 2, MSG_NOSIGNAL);
    if (recv(fd, buf, 10, MSG_WAITALL) != 10) return;
    request.assign(reinterpret_cast<char*>(buf), 10);
    const unsigned char bound[] = {5, 0, 0, 1, 0, 0, 0, 0, static_cast<unsigned char>(relay_port >> 8),
                                   static_cast<unsigned char>(relay_port & 0xff)};
    send(fd, bound, sizeof bound, MSG_NOSIGNAL);
    control_seen = fd;
  });
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const json node{{"name", "socks"}, {"type", "socks5"}, {"server", "both.test"}, {"port", socks_port}, {"udp", true}};
  const json dns_section{{"enable", true}, {"ipv6", true}, {"nameserver", {"127.0.0.1:" + std::to_string(dns_port)}}};
  const int mixed = StartMixed(engine, json{{"mode", "rule"},
                                            {"ipv6", true},
                                            {"dns", dns_section},
                                            {"proxies", {node}},
                                            {"rule", {"MATCH,socks"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  sockaddr_in at{};
  const int control = AssociateUdp(mixed, at);
  ASSERT_GE(control, 0) << engine.Stdout();
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string ask{0, 0, 0, 1, 127, 0, 0, 1, 0, 9, 'p', 'i', 'n', 'g'};
  sendto(client, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
  char buf[256];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(relay, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  fake.join();
  EXPECT_EQ(request, std::string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_GT(n, 0) << "no datagram reached 127.0.0.1:" << relay_port << "\n" << engine.Stdout();
  // The SOCKS5 UDP header and the payload, as the client sent them.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), ask);
  const std::string answer{0, 0, 0, 1, 127, 0, 0, 1, 0, 9, 'p', 'o', 'n', 'g'};
  sendto(relay, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  const ssize_t m = recv(client, buf, sizeof buf, 0);
  EXPECT_EQ(m > 0 ? std::string(buf, static_cast<std::size_t>(m)) : "", answer) << engine.Stdout();
  close(client);
  close(control);
  if (control_seen >= 0) close(control_seen);
  close(listener);
  close(relay);
}

}  // namespace
}  // namespace core::testing
