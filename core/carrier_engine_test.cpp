// The WebSocket and gun carriers of the server inbounds in an engine process
// of their own, seen from the wire: a raw WebSocket peer that builds its
// frames by hand, a second engine as the client over WebSocket with early
// data, nghttp for the gun calls' HTTP/2 frames, and nghttpd as the server of
// a second engine's gun client.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "component/ca/ca.h"
#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/read.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

constexpr const char* kUuid = "6f0b5c8e-2a41-4d7e-9b3c-7e5d1a2f4c60";
constexpr const char* kTrojanPass = "carrier-pass";

bool Have(const char* path) { return access(path, X_OK) == 0; }

std::string HexSha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

// A server engine with a VLESS listener over WebSocket and TLS, a Trojan
// listener over gun and TLS, and a VMess listener over gun in clear text.
struct CarrierServer {
  CarrierServer() {
    auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
    const json tls{{"certificate", pair->certificate_pem}, {"private-key", pair->private_key_pem}};
    json vless{{"name", "vless-wss"}, {"type", "vless"}, {"listen", "127.0.0.1"}, {"port", wss},
               {"users", json::array({json{{"username", "l"}, {"uuid", kUuid}}})}, {"ws-path", "/ws"}};
    json trojan{{"name", "trojan-grpc"}, {"type", "trojan"}, {"listen", "127.0.0.1"}, {"port", grpc},
                {"users", json::array({json{{"username", "t"}, {"password", kTrojanPass}}})},
                {"grpc-service-name", "tr.svc"}};
    vless.update(tls);
    trojan.update(tls);
    const json vmess{{"name", "vmess-h2c"}, {"type", "vmess"}, {"listen", "127.0.0.1"}, {"port", h2c},
                     {"users", json::array({json{{"username", "m"}, {"uuid", kUuid}, {"alterId", 0}}})},
                     {"grpc-service-name", "vm.svc"}};
    json config{{"mode", "rule"}, {"rule", {"MATCH,DIRECT"}}, {"listeners", json::array({vless, trojan, vmess})}};
    ok = engine.Connected() && StartConfigured(engine, config) != 0;
    // The ports the listeners run on (one whose port was taken meanwhile moved).
    if (ok) {
      wss = config["listeners"][0]["port"];
      grpc = config["listeners"][1]["port"];
      h2c = config["listeners"][2]["port"];
    }
  }
  int wss = FreeTcpUdpPort(), grpc = FreeTcpUdpPort(), h2c = FreeTcpUdpPort();
  EngineProcess engine;
  bool ok = false;
};

// A raw WebSocket client against the VLESS listener: the handshake's answer,
// control frames and close codes, fragments, the HTTP-upgrade variant, early
// data, failed upgrades and bad frames (the peer's checks, one by one).
TEST(CarrierEngine, ARawWebSocketPeerSeesEachRuleOfTheCarrier) {
  WebServer web;
  CarrierServer server;
  ASSERT_TRUE(server.ok) << server.engine.Stdout();
  const std::string peer = (std::filesystem::path(__FILE__).parent_path() / "testdata/ws_peer.py").string();
  const std::string text = zentra::testing::Shell("timeout 60 python3 " + peer + " " + std::to_string(server.wss) +
                                                  " " + std::to_string(web.port()) + " " + kUuid);
  const json got = json::parse(text, nullptr, false);
  ASSERT_TRUE(got.is_object()) << text;
  const std::string big = HexSha256(BigBody());
  const std::size_t big_size = BigBody().size();

  // 101 with exactly the upgrade headers and the key's accept value.
  const std::string answer = got["answer"];
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: upgrade\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nSec-Websocket-Accept: "), std::string::npos) << answer;
  EXPECT_TRUE(got["accept_ok"].get<bool>());

  // A ping is answered by an unmasked pong (0x8A) with its payload; a pong
  // is dropped, so the next answer is the empty ping's.
  EXPECT_EQ(got["pong"], json::array({0x8a, 0, "are you there"}));
  EXPECT_EQ(got["pong_empty"], json::array({0x8a, 0, ""}));

  // Every reply below is the whole 3 MiB body.
  struct Reply {
    const char* name;
    json control;  // the control frames the server sent, in order
  };
  const json close1000 = json::array({0x88, 0, "03e8"});
  for (const Reply& r : {Reply{"fragments", json::array({json::array({0x8a, 0, "6d6964"}), close1000})},
                         Reply{"other_case", json::array({close1000})}, Reply{"early_url", json::array({close1000})},
                         Reply{"early_std", json::array({close1000})}}) {
    const json& c = got[r.name];
    EXPECT_EQ(c.value("status", ""), "HTTP/1.1 200 OK") << r.name << ": " << c.dump();
    EXPECT_EQ(c.value("size", 0u), big_size) << r.name;
    EXPECT_EQ(c.value("sha256", ""), big) << r.name;
    EXPECT_EQ(c.value("end", ""), "close") << r.name;
    EXPECT_EQ(c["control"], r.control) << r.name;
  }
  EXPECT_FALSE(got["early_url"]["protocol_named"].get<bool>());

  // The peer's close code comes back (an empty close frame as an empty one),
  // then the connection ends.
  EXPECT_EQ(got["close_1000"], (json{{"frame", close1000}, {"after", ""}}));
  EXPECT_EQ(got["close_1001"], (json{{"frame", json::array({0x88, 0, "03e9"})}, {"after", ""}}));
  EXPECT_EQ(got["close_empty"], (json{{"frame", json::array({0x88, 0, ""})}, {"after", ""}}));

  // A control frame over 125 bytes and a length with its top bit set end
  // the stream before anything is relayed.
  EXPECT_EQ(got["long_ping"], (json{{"data", 0}, {"end", "close"}}));
  EXPECT_EQ(got["length_top_bit"], (json{{"data", 0}, {"end", "close"}}));

  // The HTTP-upgrade variant: no accept value, the bare stream.
  EXPECT_EQ(got["raw_answer"], "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(got["raw"]["sha256"], big);
  // "WebSocket" without a key: framed, with the empty key's accept value.
  EXPECT_NE(got["other_case_answer"].get<std::string>().find("Sec-Websocket-Accept: " +
                                                             got["empty_key_accept"].get<std::string>() + "\r\n"),
            std::string::npos)
      << got["other_case_answer"];

  EXPECT_EQ(got["other_path"],
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n");
  EXPECT_TRUE(got["no_upgrade"].get<std::string>().starts_with("HTTP/1.1 500 Internal Server Error\r\n"))
      << got["no_upgrade"];
}

// Ten 3 MiB downloads and three 1 MiB uploads through `mixed`, each
// checksummed; what went wrong, empty when nothing did.
std::string TransferThrough(int mixed, const WebServer& web) {
  const std::string via = "--socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " ";
  const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
  const std::string want = Digest(BigBody());
  zentra::testing::TempDir dir;
  const std::string upload = dir.Write("up.bin", BigBody(1 << 20));
  std::string why;
  for (int i = 0; i < 10; ++i) {
    auto [status, body] = Curl(via + base + "/big");
    if (Digest(body) != want) why += fmt::format("download {}: curl {}, {} bytes\n", i, status, body.size());
  }
  for (int i = 0; i < 3; ++i) {
    auto [status, sum] = Curl(via + "-H 'Expect:' --data-binary @" + upload + " " + base + "/sum");
    if (sum != Digest(BigBody(1 << 20))) why += fmt::format("upload {}: curl {} {}\n", i, status, sum);
  }
  return why;
}

// GET /big through the SOCKS5 port `mixed` by a client that half-closes
// once its request is out, then reads to the end; the body's digest, or why
// there is none.
std::string HalfClosedFetch(int mixed, const WebServer& web) {
  const int s = SocksConnect(mixed, web.port());
  if (s < 0) return "the SOCKS5 connect failed";
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "GET /big HTTP/1.0\r\nHost: x\r\n\r\n";
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(s, SHUT_WR);
  const std::string got = ::zentra::testing::ReadAll(s);
  close(s);
  const auto at = got.find("\r\n\r\n");
  if (at == std::string::npos) return fmt::format("no reply ({} bytes)", got.size());
  return Digest(got.substr(at + 4));
}

// A second engine as the client over WebSocket and TLS with early data
// ("ed=2048" in the path): downloads and uploads come through whole.
TEST(CarrierEngine, AnEngineClientWithEarlyDataCarriesEveryByte) {
  WebServer web;
  CarrierServer server;
  ASSERT_TRUE(server.ok) << server.engine.Stdout();
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const json proxy{{"name", "node"}, {"type", "vless"}, {"server", "127.0.0.1"}, {"port", server.wss},
                   {"uuid", kUuid}, {"tls", true}, {"skip-cert-verify", true}, {"servername", "localhost"},
                   {"network", "ws"}, {"ws-opts", {{"path", "/ws?ed=2048"}}}};
  const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", json::array({proxy})},
                                            {"rule", {"MATCH,node"}}});
  ASSERT_NE(mixed, 0) << client.Stdout();
  EXPECT_EQ(TransferThrough(mixed, web), "");
}


// The engine as the WebSocket client of v2ray's VMess server, over ws and
// over ws with TLS.
TEST(CarrierEngine, AnEngineClientOverWebSocketToV2rayCarriesEveryByte) {
  if (!Have("/usr/bin/v2ray")) {
    ADD_FAILURE() << "v2ray is not installed: run scripts/install-deps.sh";
    return;
  }
  WebServer web;
  auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
  zentra::testing::TempDir dir;
  auto inbound = [](int port, json stream) {
    return json{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "vmess"},
                {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}, {"streamSettings", stream}};
  };
  const json tls{{"certificates", {{{"certificateFile", dir.Write("cert.pem", pair->certificate_pem)},
                                    {"keyFile", dir.Write("key.pem", pair->private_key_pem)}}}}};
  // v2ray exits when a port of its was taken before it bound it: then it
  // starts again on others.
  int ws = 0, wss = 0;
  std::unique_ptr<zentra::testing::Peer> v2ray;
  for (int attempt = 0; attempt < 3 && !(v2ray && v2ray->Ready()); ++attempt) {
    ws = FreeTcpUdpPort();
    wss = FreeTcpUdpPort();
    const json cfg{{"log", {{"loglevel", "none"}}},
                   {"inbounds", {inbound(ws, {{"network", "ws"}, {"wsSettings", {{"path", "/vm"}}}}),
                                 inbound(wss, {{"network", "ws"}, {"security", "tls"}, {"tlsSettings", tls},
                                               {"wsSettings", {{"path", "/vm"}}}})}},
                   {"outbounds", {{{"protocol", "freedom"}}}}};
    v2ray = std::make_unique<zentra::testing::Peer>(
        zentra::testing::TiedToThisProgram({"/usr/bin/v2ray", "-config", dir.Write("v2ray.json", cfg.dump())}),
        std::function<bool(pid_t)>([ws, wss](pid_t pid) {
          return zentra::testing::ListensOn(pid, ws) && zentra::testing::ListensOn(pid, wss);
        }));
  }
  ASSERT_TRUE(v2ray->Ready());
  for (const bool secure : {false, true}) {
    json proxy{{"name", "node"}, {"type", "vmess"}, {"server", "127.0.0.1"}, {"port", secure ? wss : ws},
               {"uuid", kUuid}, {"alterId", 0}, {"cipher", "auto"}, {"network", "ws"}, {"ws-opts", {{"path", "/vm"}}}};
    if (secure) proxy.update(json{{"tls", true}, {"skip-cert-verify", true}, {"servername", "localhost"}});
    EngineProcess client;
    ASSERT_TRUE(client.Connected());
    const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", json::array({proxy})},
                                              {"rule", {"MATCH,node"}}});
    ASSERT_NE(mixed, 0) << client.Stdout();
    EXPECT_EQ(TransferThrough(mixed, web), "") << (secure ? "ws with TLS" : "ws");
  }
}

// A user's client that half-closes after its request gets the whole reply
// through the engine's gun and WebSocket clients to the engine's listeners:
// the gun call ends its request body and reads on, the WebSocket stream's
// half-closed connection below ends the request at the server.
TEST(CarrierEngine, AHalfClosedRequestStillGetsItsWholeReply) {
  WebServer web;
  CarrierServer server;
  ASSERT_TRUE(server.ok) << server.engine.Stdout();
  const json tls{{"tls", true}, {"skip-cert-verify", true}, {"servername", "localhost"}};
  json grpc{{"name", "node"}, {"type", "trojan"}, {"server", "127.0.0.1"}, {"port", server.grpc},
            {"password", kTrojanPass}, {"sni", "localhost"}, {"network", "grpc"},
            {"grpc-opts", {{"grpc-service-name", "tr.svc"}}}};
  json ws{{"name", "node"}, {"type", "vless"}, {"server", "127.0.0.1"}, {"port", server.wss}, {"uuid", kUuid},
          {"network", "ws"}, {"ws-opts", {{"path", "/ws"}}}};
  grpc.update(tls);
  ws.update(tls);
  for (const json& proxy : {grpc, ws}) {
    EngineProcess client;
    ASSERT_TRUE(client.Connected());
    const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", json::array({proxy})},
                                              {"rule", {"MATCH,node"}}});
    ASSERT_NE(mixed, 0) << client.Stdout();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(HalfClosedFetch(mixed, web), Digest(BigBody())) << proxy["network"] << " " << i;
  }
}

// What nghttp sees of gun calls: a "+proto" content type is still a call, a
// GET to the call path is not, and a message whose length is a bad varint
// ends the call quietly with END_STREAM, not with a reset.
TEST(CarrierEngine, NghttpSeesGunCallsEndCleanlyOnBadInput) {
  if (!Have("/usr/bin/nghttp")) GTEST_SKIP() << "nghttp2-client is not installed";
  CarrierServer server;
  ASSERT_TRUE(server.ok) << server.engine.Stdout();
  zentra::testing::TempDir dir;
  // Six bytes of message head, then eleven varint bytes with the high bit set.
  const std::string bad = dir.Write("bad.bin", std::string("\0\0\0\0\x0c\x0a", 6) + std::string(11, '\xff'));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.grpc) + "/tr.svc/Tun";
  const std::string call = zentra::testing::Shell(
      "timeout 20 nghttp -v -H ':method: POST' -H 'content-type: application/grpc+proto' -d " + bad + " " + url +
      " 2>&1");
  EXPECT_NE(call.find(":status: 200"), std::string::npos) << call;
  EXPECT_NE(call.find("content-type: application/grpc\n"), std::string::npos) << call;
  EXPECT_NE(call.find("recv DATA frame <length=0, flags=0x01"), std::string::npos) << call;
  EXPECT_EQ(call.find("RST_STREAM"), std::string::npos) << call;
  const std::string get = zentra::testing::Shell("timeout 20 nghttp -v " + url + " 2>&1");
  EXPECT_NE(get.find(":status: 404"), std::string::npos) << get;
}

// A gun port answers HTTP/1.1 requests with 404, and a cleartext one takes
// the HTTP/1.1 upgrade to HTTP/2 ("h2c"): the request comes back as stream 1
// and is answered like any request that is no gun call.
TEST(CarrierEngine, GunPortsAnswerHttp11AndTakeTheUpgradeToCleartextHttp2) {
  if (!Have("/usr/bin/nghttp")) GTEST_SKIP() << "nghttp2-client is not installed";
  CarrierServer server;
  ASSERT_TRUE(server.ok) << server.engine.Stdout();
  const std::string h2c = "http://127.0.0.1:" + std::to_string(server.h2c);
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n";
  EXPECT_EQ(Curl("-i " + h2c + "/other").second, not_found);
  EXPECT_EQ(Curl("-ik --http1.1 https://127.0.0.1:" + std::to_string(server.grpc) + "/other").second, not_found);
  const auto upgraded = zentra::testing::RunShell("curl -sS -i --http2 " + h2c + "/other 2>&1");
  EXPECT_TRUE(upgraded.output.starts_with("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                          "Upgrade: h2c\r\n\r\nHTTP/2 404 \r\n"))
      << upgraded.output;
  EXPECT_TRUE(upgraded.output.ends_with("\r\n\r\n404 page not found\n")) << upgraded.output;
  const std::string frames = zentra::testing::Shell("timeout 20 nghttp -uv " + h2c + "/vm.svc/Tun 2>&1");
  EXPECT_NE(frames.find("HTTP Upgrade success"), std::string::npos) << frames;
  EXPECT_NE(frames.find("recv (stream_id=1) :status: 404"), std::string::npos) << frames;
}

// A second engine's gun client against nghttpd, which answers a POST only
// once its body has ended: the call's headers are the gun request's, its
// first message goes out before any answer, and when the user's side ends
// the call's request body ends (END_STREAM), which nghttpd then answers.
TEST(CarrierEngine, TheGunClientSendsBeforeAnyAnswerAndEndsTheRequestWithTheUser) {
  if (!Have("/usr/sbin/nghttpd")) {
    ADD_FAILURE() << "nghttpd is not installed: run scripts/install-deps.sh";
    return;
  }
  auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
  zentra::testing::TempDir dir;
  int port = 0;
  const auto nghttpd = zentra::testing::PeerOnFreePort(port, [&](int at) {
    return zentra::testing::TiedToThisProgram({"/bin/sh", "-c",
                                               "exec /usr/sbin/nghttpd -v " + std::to_string(at) + " " +
                                                   dir.Write("key.pem", pair->private_key_pem) + " " +
                                                   dir.Write("cert.pem", pair->certificate_pem) + " > " + dir.path +
                                                   "/frames.txt 2>&1"});
  });
  ASSERT_TRUE(nghttpd->Ready());
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const json proxy{{"name", "node"}, {"type", "vless"}, {"server", "127.0.0.1"}, {"port", port},
                   {"uuid", kUuid}, {"tls", true}, {"skip-cert-verify", true}, {"servername", "localhost"},
                   {"network", "grpc"}, {"grpc-opts", {{"grpc-service-name", "my.svc"}}}};
  const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", json::array({proxy})},
                                            {"rule", {"MATCH,node"}}});
  ASSERT_NE(mixed, 0) << client.Stdout();
  // nghttpd does not answer while the call's body goes on: curl gives up
  // after 2 s.
  (void)Curl("-m 2 --socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " http://gun.test/");
  const std::string frames_path = dir.path + "/frames.txt";
  std::string frames;
  const std::string request_end = "recv DATA frame <length=0, flags=0x01, stream_id=1>";
  (void)zentra::testing::WaitUntil(
      [&] {
        std::ifstream in(frames_path);
        frames.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return frames.find(request_end) != std::string::npos;
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(20));
  for (const char* line : {"recv (stream_id=1) :method: POST", "recv (stream_id=1) :scheme: https",
                           "recv (stream_id=1) :authority: localhost", "recv (stream_id=1) :path: /my.svc/Tun",
                           "recv (stream_id=1) content-type: application/grpc",
                           "recv (stream_id=1) user-agent: grpc-go/1.36.0"})
    EXPECT_NE(frames.find(line), std::string::npos) << line << "\n" << frames;
  const auto data = frames.find("recv DATA frame");
  const auto answer = frames.find("send HEADERS frame");
  EXPECT_NE(data, std::string::npos) << frames;
  EXPECT_TRUE(answer == std::string::npos || data < answer) << "the message waited for the answer:\n" << frames;
  EXPECT_NE(frames.find(request_end), std::string::npos) << frames;
}

}  // namespace
}  // namespace core::testing
