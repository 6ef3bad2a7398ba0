// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.h"
#include "common/net/socket/loopback.h"
#include "testing/shell.h"
#include "transport/kcptun/kcptun_testing.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
namespace kcptest = transport::kcptun::kcptest;
using net::socket::RunTask;
using zentra::testing::FreePort;
using zentra::testing::Peer;
using zentra::testing::Shell;

Result<std::shared_ptr<ShadowSocks>> KcptunFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  ShadowSocksOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewShadowSocks(o);
}

TEST(ShadowSocksKcptun, EntryChecks) {
  const std::string head = "{name: s, server: 127.0.0.1, port: 8388, password: pw, cipher: aes-128-gcm, plugin: kcptun";
  struct Case {
    std::string rest, err;
  };
  const Case cases[] = {
      {"}", ""},
      {", plugin-opts: {key: k, crypt: salsa20, conn: '4', nocomp: true}}", ""},
      {", plugin-opts: {conn: 70000}}",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun conn must be between 1 and 65535"},
      {", plugin-opts: [1]}", "ss 127.0.0.1:8388 initialize kcptun-plugin error: '' expected a map, got 'slice'"},
  };
  for (const auto& c : cases) {
    auto a = KcptunFromYAML(head + c.rest);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
  // UDP goes inside the kcptun streams, asked for or not.
  auto a = KcptunFromYAML(head + ", udp: true}");
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->SupportUOT());
}

// A web server on loopback serving one random file.
struct WebServer {
  zentra::testing::TempDir dir;
  std::uint16_t port = FreePort();
  std::string file = dir.path + "/big.bin";
  std::unique_ptr<Peer> peer;
  WebServer() {
    Shell("head -c 1000000 /dev/urandom > " + file);
    peer = std::make_unique<Peer>(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port),
                                                           "--bind", "127.0.0.1", "--directory", dir.path},
                                  port);
  }
  std::string Contents() const { return Shell("cat " + file); }
};

// The body of GET /big.bin through the adapter.
std::string FetchThrough(std::shared_ptr<ShadowSocks> a, std::uint16_t port) {
  std::string got;
  RunTask([&](auto) -> Task<void> {
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = port;
    const auto ctx = context::Context::Background();
    auto c = co_await a->DialContext(ctx, m);
    EXPECT_TRUE(c) << c.error().Text();
    if (c) {
      const std::string req = "GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      (void)co_await (*c)->Write(std::as_bytes(std::span(req)));
      std::vector<std::byte> buf(65536);
      for (;;) {
        (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
        auto n = co_await (*c)->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)(*c)->Close();
    }
    // The adapter goes here, on the loop: its idle sessions end with it.
    a.reset();
  });
  const auto body = got.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : got.substr(body + 4);
}

TEST(ShadowSocksKcptun, ThroughKcptunServerToSsServer) {
  if (!sstest::Installed("/usr/bin/kcptun-server", "kcptun") ||
      !sstest::Installed("/usr/bin/ss-server", "shadowsocks-libev"))
    return;
  WebServer web;
  ASSERT_TRUE(web.peer->Ready());
  const std::string want = web.Contents();
  struct Row {
    std::string opts;  // plugin-opts
    transport::kcptun::Config peer;
  };
  auto cfg = [](std::string crypt, bool nocomp, int smuxver, std::string mode) {
    transport::kcptun::Config c;
    c.Key = "ss over kcp";
    c.Crypt = std::move(crypt);
    c.NoComp = nocomp;
    c.SmuxVer = smuxver;
    c.Mode = std::move(mode);
    return c;
  };
  const Row rows[] = {
      {"{key: ss over kcp, crypt: aes}", cfg("aes", false, 1, "fast")},
      {"{key: ss over kcp, crypt: twofish, nocomp: true, smuxver: 2, mode: fast3}", cfg("twofish", true, 2, "fast3")},
      {"{key: ss over kcp, crypt: xor, mode: normal, conn: 2}", cfg("xor", false, 1, "normal")},
  };
  for (const auto& r : rows) {
    const auto ss_port = FreePort();
    auto ss = sstest::SsServer(ss_port, "aes-256-gcm", "ss-password");
    ASSERT_TRUE(ss->Ready());
    auto kcp_port = FreePort(SOCK_DGRAM);
    auto server = kcptest::KcptunServer(kcp_port, ss_port, r.peer);
    ASSERT_TRUE(server->Ready()) << r.opts;
    auto a = KcptunFromYAML("{name: s, server: 127.0.0.1, port: " + std::to_string(kcp_port) +
                            ", password: ss-password, cipher: aes-256-gcm, plugin: kcptun, plugin-opts: " + r.opts +
                            "}");
    ASSERT_TRUE(a) << a.error().Text();
    const std::string body = FetchThrough(std::move(*a), web.port);
    EXPECT_EQ(body.size(), want.size()) << r.opts;
    EXPECT_TRUE(body == want) << r.opts;
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
