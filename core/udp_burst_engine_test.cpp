// Bursts of UDP answers through the proxy nodes whose servers are this
// engine's own inbounds (a second engine), the Go QUIC peer's Hysteria
// server, ss-server for ShadowsocksR and wireguard-go in a network
// namespace: every answer of every burst comes back unchanged and in order.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "component/ca/ca.h"
#include "core/engine_process_test.h"
#include "core/udp_burst_test.h"
#include "testing/peer.h"
#include "testing/quic_peer.h"
#include "testing/shell.h"
#include "transport/wireguard/wgpeer_testing.h"

namespace core::testing {
namespace {

using nlohmann::json;

constexpr char kBurstUuid[] = "5d2e8f14-7a3b-4c6d-9e01-b2c3d4e5f607";
// A 2022 key of 16 bytes, in base64.
constexpr char kBurst2022Key[] = "MDEyMzQ1Njc4OWFiY2RlZg==";

// Each node reaches its server in another process and carries the bursts
// whole. `large`: the size of each burst's largest answer, as large as the
// road carries: a datagram of 60,000 bytes fits every frame with a 16-bit
// length; a VMess datagram is one chunk of at most 16,320 bytes (its address
// takes 7 of them in the packet-addr form); TUIC version 4 in native mode
// carries what one QUIC datagram holds, 1,100 bytes in the packets of 1,200
// sent until the path's MTU is found; ss-server reads what the target
// answers into 2,794 bytes. TUIC's quic relay mode carries each datagram on
// a stream of its own, so a large one may come after the small ones sent
// later. Where a datagram goes in QUIC datagrams, a queue of 128 of them at
// each end drops the rest of a burst that outruns it: those rows answer
// with at most 8,000 bytes, so that 80 answers fit.
TEST(UdpBurstEngine, BurstsThroughEveryNodeOfAnotherProcessArriveWhole) {
  auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
  const json tls{{"certificate", pair->certificate_pem}, {"private-key", pair->private_key_pem}};
  const auto with = [](json a, const json& b) {
    a.update(b);
    return a;
  };
  const auto listener = [](const char* name, const char* type, json more) {
    more.update(json{{"name", name}, {"type", type}, {"listen", "127.0.0.1"}, {"port", FreeTcpUdpPort()}});
    return more;
  };
  json server_config{
      {"mode", "rule"},
      {"rule", {"MATCH,DIRECT"}},
      {"listeners",
       {listener("tuic", "tuic", {{"token", {"tuic-token"}}, {"users", {{kBurstUuid, "tuic-pass"}}}}),
        listener("hysteria2", "hysteria2", {{"users", {{"u", "hy2-pass"}}}}),
        listener("anytls", "anytls", with(tls, {{"users", {{"u", "anytls-pass"}}}})),
        listener("vmess", "vmess", {{"users", {{{"username", "v"}, {"uuid", kBurstUuid}, {"alterId", 0}}}}}),
        listener("vless", "vless", with(tls, {{"users", {{{"username", "l"}, {"uuid", kBurstUuid}}}}})),
        listener("ss", "shadowsocks", {{"cipher", "aes-128-gcm"}, {"password", "ss-pass"}, {"udp", true}}),
        listener("ss2022", "shadowsocks",
                 {{"cipher", "2022-blake3-aes-128-gcm"}, {"password", kBurst2022Key}, {"udp", true}})}}};
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  ASSERT_NE(StartConfigured(server, server_config), 0) << server.Stdout();
  // The ports the listeners run on (one taken meanwhile moved).
  const auto port = [&](const std::string& name) {
    for (const auto& l : server_config["listeners"])
      if (l["name"] == name) return l["port"].get<int>();
    return 0;
  };

  zentra::testing::GoPeer hysteria({"-role", "hysteria", "-hy-auth", "hy-pass"});
  ASSERT_NE(hysteria.Port(), 0) << "the Go QUIC peer";
  int ssr_port = 0;
  const auto ssr = zentra::testing::PeerOnFreePort(ssr_port, [](int at) {
    return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k", "ssr-pass",
                                    "-m", "aes-128-cfb", "-u"};
  });
  ASSERT_TRUE(ssr->Ready()) << "ss-server (shadowsocks-libev) is installed by scripts/install-deps.sh";

  const auto node = [](const char* type, int at, json more) {
    more.update(json{{"name", "node"}, {"type", type}, {"server", "127.0.0.1"}, {"port", at}, {"udp", true}});
    return more;
  };
  const json tuic5{{"uuid", kBurstUuid}, {"password", "tuic-pass"}, {"skip-cert-verify", true}};
  const json vmess{{"uuid", kBurstUuid}, {"alterId", 0}, {"cipher", "auto"}};
  const json vless{{"uuid", kBurstUuid}, {"tls", true}, {"servername", "localhost"}, {"skip-cert-verify", true}};
  const json ss{{"cipher", "aes-128-gcm"}, {"password", "ss-pass"}};
  const BurstRow rows[] = {
      {"tuic v5 native", node("tuic", port("tuic"), with(tuic5, {{"udp-relay-mode", "native"}})), 8000},
      {"tuic v5 quic", node("tuic", port("tuic"), with(tuic5, {{"udp-relay-mode", "quic"}})), 60000, false},
      {"tuic v4 quic",
       node("tuic", port("tuic"), {{"token", "tuic-token"}, {"udp-relay-mode", "quic"}, {"skip-cert-verify", true}}),
       60000, false},
      {"tuic v4 native",
       node("tuic", port("tuic"), {{"token", "tuic-token"}, {"udp-relay-mode", "native"}, {"skip-cert-verify", true}}),
       1100},
      {"hysteria2", node("hysteria2", port("hysteria2"), {{"password", "hy2-pass"}, {"skip-cert-verify", true}}),
       8000},
      {"anytls",
       node("anytls", port("anytls"), {{"password", "anytls-pass"}, {"sni", "localhost"}, {"skip-cert-verify", true}}),
       60000},
      {"vmess", node("vmess", port("vmess"), vmess), 16320},
      {"vmess xudp", node("vmess", port("vmess"), with(vmess, {{"packet-encoding", "xudp"}})), 60000},
      {"vmess packetaddr", node("vmess", port("vmess"), with(vmess, {{"packet-encoding", "packetaddr"}})), 16313},
      {"vmess smux", node("vmess", port("vmess"), with(vmess, {{"smux", {{"enabled", true}, {"protocol", "smux"}}}})),
       60000},
      {"vmess h2mux",
       node("vmess", port("vmess"), with(vmess, {{"smux", {{"enabled", true}, {"protocol", "h2mux"}}}})), 60000},
      {"vless xudp", node("vless", port("vless"), with(vless, {{"packet-encoding", "xudp"}})), 60000},
      {"vless packetaddr", node("vless", port("vless"), with(vless, {{"packet-encoding", "packetaddr"}})), 60000},
      {"ss udp-over-tcp 1", node("ss", port("ss"), with(ss, {{"udp-over-tcp", true}, {"udp-over-tcp-version", 1}})),
       60000},
      {"ss udp-over-tcp 2", node("ss", port("ss"), with(ss, {{"udp-over-tcp", true}, {"udp-over-tcp-version", 2}})),
       60000},
      {"ss 2022", node("ss", port("ss2022"), {{"cipher", "2022-blake3-aes-128-gcm"}, {"password", kBurst2022Key}}), 60000},
      {"hysteria to the Go peer",
       node("hysteria", hysteria.Port(),
            {{"auth-str", "hy-pass"}, {"up", "400 Mbps"}, {"down", "400 Mbps"}, {"skip-cert-verify", true}}),
       8000},
      {"ssr to ss-server",
       node("ssr", ssr_port,
            {{"cipher", "aes-128-cfb"}, {"password", "ssr-pass"}, {"obfs", "plain"}, {"protocol", "origin"}}),
       2700},
  };
  for (const auto& row : rows) ExpectBurstsThroughNode(row, [&] { return server.Stdout(); });
}

// Through the UDP association of the mixed port `mixed`, datagrams of each
// of `sizes` go to an echo server on `ip` and come back whole (a lost one is
// sent again, up to five times).
void ExpectEchoedWhole(int mixed, const char* ip, std::initializer_list<std::size_t> sizes,
                       const std::function<std::string()>& logs) {
  ServerAndAssociation at;
  if (!OpenServerAndAssociation(mixed, ip, at, logs)) return;
  const int server = at.server, server_port = at.server_port, control = at.control;
  sockaddr_in relay = at.relay;
  std::thread echo([server] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(server, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;
      sendto(server, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head{0, 0, 0, 1};
  in_addr to{};
  inet_pton(AF_INET, ip, &to);
  head.append(reinterpret_cast<const char*>(&to), 4);
  head += static_cast<char>(server_port >> 8);
  head += static_cast<char>(server_port & 0xff);
  std::vector<char> buf(1 << 17);
  for (const std::size_t n : sizes) {
    std::string sent(n, '\0');
    for (std::size_t i = 0; i < n; ++i) sent[i] = static_cast<char>('a' + (i * 31 + n) % 26);
    const std::string pkt = head + sent;
    std::string echoed;
    for (int attempt = 0; attempt < 5 && echoed.empty(); ++attempt) {
      ASSERT_EQ(sendto(client, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay),
                static_cast<ssize_t>(pkt.size()));
      // An echo of an earlier try or size is passed over.
      for (ssize_t got; (got = recv(client, buf.data(), buf.size(), 0)) > 0;) {
        if (static_cast<std::size_t>(got) != 10 + n) continue;
        echoed.assign(buf.data() + 10, n);
        break;
      }
    }
    EXPECT_EQ(echoed.size(), n) << logs().substr(0, 6000);
    EXPECT_TRUE(echoed == sent) << n << " bytes";
  }
  shutdown(server, SHUT_RDWR);
  echo.join();
  close(client);
  close(control);
  close(server);
}

// A wireguard node reaches wireguard-go in a network namespace the test
// makes; the bursts' server answers there behind the peer's address, the
// largest answer cut into IP fragments on the way. Datagrams sent through
// it larger than the tunnel's MTU leave in IP fragments and are echoed
// whole, up to the largest a SOCKS5 datagram on loopback carries.
TEST(UdpBurstEngine, BurstsThroughAWireGuardNodeArriveWhole) {
  namespace wgtest = zentra::transport::wireguard::wgtest;
  if (auto why = wgtest::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  // This thread, the engine it starts and the server's thread all live in
  // the namespace.
  wgtest::WgScope scope;
  ASSERT_TRUE(scope.Ok());
  wgtest::WgGoPeer peer("zwgb", "10.79.1.1/24");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const std::string priv = wgtest::Trim(zentra::testing::Shell("wg genkey"));
  const std::string pub = wgtest::Trim(zentra::testing::Shell("echo " + priv + " | wg pubkey"));
  ASSERT_TRUE(peer.AddPeer(pub, "10.79.1.2/32"));
  const json node{{"name", "node"},          {"type", "wireguard"},        {"server", "127.0.0.1"},
                  {"port", peer.Port()},     {"ip", "10.79.1.2"},          {"private-key", priv},
                  {"public-key", peer.PublicKey()}, {"udp", true}};
  ExpectBurstsThroughNode({"wireguard to wireguard-go", node, 60000}, nullptr, "10.79.1.1");
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", {node}}, {"rule", {"MATCH,node"}}});
  ASSERT_NE(mixed, 0) << client.Stdout();
  ExpectEchoedWhole(mixed, "10.79.1.1", {1400, 3000, 65507 - 10}, [&] { return client.Stdout(); });
}

}  // namespace
}  // namespace core::testing
