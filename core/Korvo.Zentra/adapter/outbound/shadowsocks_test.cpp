// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/tls_front_testing.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "testing/shell.h"
#include "common/net/relay.h"
#include "testing/peer.h"
#include "transport/shadowsocks/core/peer_testing.h"
#include "transport/sing-shadowtls/shadowtls.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using fronttest::EchNames;
using fronttest::EchUnwrap;
using fronttest::RelayFront;
using net::socket::RunTask;
using sstest::Bytes;

Result<std::shared_ptr<ShadowSocks>> ShadowsocksFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  ShadowSocksOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewShadowSocks(o);
}

TEST(ShadowSocks, EntryChecks) {
  const std::string head = "{name: s, server: 127.0.0.1, port: 8388, ";
  struct Case {
    std::string rest;
    std::string err;
  };
  const Case cases[] = {
      {"password: pw, cipher: aes-128-gcm}", ""},
      {"password: pw, cipher: AES-128-GCM}",
       "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"password: '', cipher: aes-128-gcm}", "ss 127.0.0.1:8388 cipher: aes-128-gcm initialize error: missing password"},
      {"password: '', cipher: none}", ""},
      {"password: pw, cipher: 2022-blake3-aes-128-gcm}",
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: decode key: illegal base64 data at "
       "input byte 2"},
      {"password: '', cipher: 2022-blake3-aes-128-gcm}",
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: missing password"},
      {"password: AAECAwQFBgcICQoLDA0ODw==, cipher: 2022-blake3-aes-256-gcm}",
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-256-gcm initialize error: bad key length, required 32, got 16"},
      {"password: 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=', "
       "cipher: 2022-blake3-chacha20-poly1305}",
       "ss 127.0.0.1:8388 cipher: 2022-blake3-chacha20-poly1305 initialize error: Shadowsocks 2022 EIH support only "
       "available in AES ciphers"},
      {"password: AAECAwQFBgcICQoLDA0ODw==, cipher: 2022-blake3-aes-128-gcm, udp-over-tcp: true, "
       "udp-over-tcp-version: 2}",
       ""},
      {"password: pw, cipher: rc4-md5, udp-over-tcp: true, udp-over-tcp-version: 3}",
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {"password: pw, cipher: rc4-md5, plugin: obfs}", "ss 127.0.0.1:8388 obfs mode error: "},
      {"password: pw, cipher: rc4-md5, plugin: obfs, plugin-opts: {mode: websocket}}",
       "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {"password: pw, cipher: rc4-md5, plugin: obfs, plugin-opts: {mode: tls, host: a.example}}", ""},
      {"password: pw, cipher: rc4-md5, plugin: v2ray-plugin, plugin-opts: {mode: websocket}}", ""},
      {"password: pw, cipher: rc4-md5, plugin: gost-plugin, plugin-opts: {mode: websocket, mux: 0}}", ""},
      {"password: pw, cipher: rc4-md5, plugin: v2ray-plugin}",
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: key 'mode' missing"},
      {"password: pw, cipher: rc4-md5, plugin: gost-plugin, plugin-opts: {mode: quic}}",
       "ss 127.0.0.1:8388 obfs mode error: quic"},
      {"password: pw, cipher: rc4-md5, plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, "
       "ech-opts: {enable: true}}}",
       ""},
      {"password: pw, cipher: rc4-md5, plugin: gost-plugin, plugin-opts: {mode: websocket, tls: true, "
       "ech-opts: {enable: true, config: '@bad'}}}",
       "ss 127.0.0.1:8388 initialize gost-plugin error: base64 decode ech config string failed: "
       "illegal base64 data at input byte 0"},
      {"password: pw, cipher: rc4-md5, plugin: v2ray-plugin, plugin-opts: {mode: websocket, "
       "ech-opts: {enable: true, config: 'AB=C'}}}",
       ""},
      {"password: pw, cipher: rc4-md5, plugin: kcptun}", ""},
      {"password: pw, cipher: rc4-md5, plugin: shadow-tls, plugin-opts: {host: a.example, password: p, version: 3}}", ""},
      {"password: pw, cipher: rc4-md5, plugin: restls, plugin-opts: {host: a.example, password: p, version-hint: TLS13}}",
       ""},
      {"password: pw, cipher: rc4-md5, plugin: restls, plugin-opts: {host: a.example, password: p, version-hint: tls1}}",
       "ss 127.0.0.1:8388 initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
      {"password: pw, cipher: rc4-md5, plugin: unknown}", ""},
      {"password: pw, cipher: rc4-md5, udp-over-tcp-version: 3}",
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {"cipher: rc4-md5}", "key 'password' missing"},
  };
  for (const auto& c : cases) {
    auto a = ShadowsocksFromYAML(head + c.rest);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
  auto v6 = ShadowsocksFromYAML("{name: s, server: '::1', port: 1, password: p, cipher: none, udp: true}");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:1");
  EXPECT_TRUE((*v6)->SupportUDP());
  EXPECT_FALSE((*v6)->SupportUOT());
  // Without udp-over-tcp a stream cannot carry UDP.
  std::string err;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await common::net::socket::LoopbackPair();
    const auto ctx = context::Context::Background();
    constant::Metadata m;
    auto pc = co_await (*v6)->ListenPacketOnStreamConn(ctx, std::move(pair->first), m);
    err = pc ? "" : pc.error().Text();
  });
  EXPECT_EQ(err, "no support");
  auto uot = ShadowsocksFromYAML("{name: s, server: '::1', port: 1, password: p, cipher: none, udp-over-tcp: true}");
  ASSERT_TRUE(uot);
  EXPECT_TRUE((*uot)->SupportUOT());
}

ShadowSocksOption ShadowsocksOpts(std::uint16_t port, const std::string& cipher) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "adapter-password";
  o.Cipher = cipher;
  o.UDP = true;
  return o;
}

// Dials the echo server through the adapter and gives back what returned.
Bytes EchoThrough(ShadowSocks& a, const Bytes& payload) {
  Bytes back;
  RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto c = co_await a.DialContext(ctx, m);
    EXPECT_TRUE(c) << c.error().Text();
    if (c) {
      EXPECT_EQ((*c)->Chains().String(), "ss");
      back = co_await sstest::RoundTrip(**c, payload);
      (void)(*c)->Close();
    }
    echo.Stop();
  });
  return back;
}

// Reads through `a` a download of `size` bytes that the server sends and then
// ends; gives what arrived before the end of stream.
Bytes DownloadThrough(ShadowSocks& a, std::size_t size) {
  Bytes got;
  RunTask([&](auto ex) -> Task<void> {
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = net::socket::TcpListener::Listen(ex, any);
    const Bytes payload = sstest::Payload(size, 3);
    auto serve = [](net::socket::TcpListener& l, const Bytes& p) -> Task<void> {
      auto c = co_await l.Accept();
      if (!c) co_return;
      std::byte req[16];
      (void)co_await (*c)->Read(req);
      (void)co_await (*c)->Write(std::as_bytes(std::span(p)));
      (void)(*c)->Close();
    };
    auto fetch = [](ShadowSocks& a, std::uint16_t port, Bytes& got) -> Task<void> {
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = port;
      const auto ctx = context::Context::Background();
      auto c = co_await a.DialContext(ctx, m);
      EXPECT_TRUE(c) << c.error().Text();
      if (!c) co_return;
      (void)co_await (*c)->Write(std::as_bytes(std::span("GET", 3)));
      std::vector<std::byte> buf(65536);
      for (;;) {
        (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().Is(net::ErrEof)) << n.error().Text();
          break;
        }
        for (std::size_t i = 0; i < *n; ++i) got.push_back(static_cast<std::uint8_t>(buf[i]));
      }
      (void)(*c)->Close();
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (serve(*l, payload) && fetch(a, l->LocalAddr().port, got));
    l->Close();
  });
  return got;
}

TEST(ShadowSocks, StreamsThroughSsServerWithAndWithoutObfs) {
  if (!sstest::Installed("/usr/bin/ss-server", "shadowsocks-libev")) return;
  if (!sstest::Installed("/usr/bin/obfs-server", "simple-obfs")) return;
  const Bytes payload = sstest::Payload(250000, 5);
  for (const std::string mode : {"", "http", "tls"}) {
    SCOPED_TRACE(mode);
    const auto port = sstest::FreePort();
    std::vector<std::string> extra;
    if (!mode.empty()) extra = {"--plugin", "obfs-server", "--plugin-opts", "obfs=" + mode};
    auto server = sstest::SsServer(port, "chacha20-ietf-poly1305", "adapter-password", extra);
    ASSERT_TRUE(server->Ready());
    auto o = ShadowsocksOpts(port, "chacha20-ietf-poly1305");
    if (!mode.empty()) {
      o.Plugin = "obfs";
      common::value::Map opts;
      opts.Set("mode", mode);
      o.PluginOpts = std::move(opts);
    }
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Text();
    const auto back = EchoThrough(**a, payload);
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes back";
    const auto download = DownloadThrough(**a, 1'000'000);
    EXPECT_TRUE(download == sstest::Payload(1'000'000, 3)) << "got " << download.size() << " bytes";
  }
}

TEST(ShadowSocks, StreamsThroughV2rayPlugin) {
  if (!sstest::Installed("/usr/bin/ss-server", "shadowsocks-libev")) return;
  if (!sstest::Installed("/usr/bin/ss-v2ray-plugin", "shadowsocks-v2ray-plugin")) return;
  zentra::testing::TempDir dir;
  const auto made = zentra::testing::RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ws.example.test "
      "-addext subjectAltName=DNS:ws.example.test -keyout " + dir.path + "/key.pem -out " + dir.path +
      "/cert.pem 2>&1 && openssl x509 -in " + dir.path + "/cert.pem -outform der | sha256sum");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string pin = made.output.substr(made.output.size() - 64 - 4, 64);
  const Bytes payload = sstest::Payload(300000, 7);
  struct Case {
    bool tls, mux;
    std::string path;
  };
  // The plug-in's server reads the Mux framing only (its own client without
  // mux fails the same way), so mux off is checked against our server side.
  // (Early data is checked against our own server side as well: this
  // server build ignores the protocol header.)
  for (const Case& c : {Case{false, true, "/ws"}, Case{true, true, "/"}}) {
    SCOPED_TRACE(fmt::format("tls {} mux {} path {}", c.tls, c.mux, c.path));
    const auto port = sstest::FreePort();
    std::string plugin_opts = "server;host=ws.example.test;path=" + c.path.substr(0, c.path.find('?'));
    if (c.tls) plugin_opts += ";tls;cert=" + dir.path + "/cert.pem;key=" + dir.path + "/key.pem";
    auto server = sstest::SsServer(port, "aes-256-gcm", "adapter-password",
                                   {"--plugin", "/usr/bin/ss-v2ray-plugin", "--plugin-opts", plugin_opts});
    ASSERT_TRUE(server->Ready());
    auto o = ShadowsocksOpts(port, "aes-256-gcm");
    o.Plugin = "v2ray-plugin";
    common::value::Map opts;
    opts.Set("mode", "websocket");
    opts.Set("host", "ws.example.test");
    opts.Set("path", c.path);
    opts.Set("mux", c.mux);
    if (c.tls) {
      opts.Set("tls", true);
      opts.Set("fingerprint", pin);
    }
    o.PluginOpts = std::move(opts);
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Text();
    const auto back = EchoThrough(**a, payload);
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes back";
    // The whole download, and its end (the server's end frame).
    const auto download = DownloadThrough(**a, 1'000'000);
    EXPECT_TRUE(download == sstest::Payload(1'000'000, 3)) << "got " << download.size() << " bytes";
  }
}

Task<Result<net::ConnPtr>> DialLoopback(const context::Context&, std::string address) {
  const auto colon = address.rfind(':');
  const net::Addr at{"tcp", address.substr(0, colon), static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
  auto c = co_await net::socket::TcpConn::Dial(at);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(std::move(*c));
}

// Our ShadowTLS server: authenticated streams go on, everything else to the
// handshake server.
Task<net::ConnPtr> ShadowTLSUnwrap(std::shared_ptr<transport::sing_shadowtls::Service> service, net::ConnPtr conn) {
  auto got = co_await service->Handle(context::Context::Background(), std::move(conn));
  if (!got || !got->conn) co_return nullptr;
  co_return std::move(got->conn);
}

RelayFront::Unwrap ShadowTLSFront(transport::sing_shadowtls::ServiceConfig config) {
  config.dialer = &DialLoopback;
  std::shared_ptr<transport::sing_shadowtls::Service> service = *transport::sing_shadowtls::NewService(std::move(config));
  return [service](net::ConnPtr c) { return ShadowTLSUnwrap(service, std::move(c)); };
}

// v2ray-plugin over TLS with ech-opts: the list from the options reaches the
// hello, with a browser hello (the engine-wide fingerprint: the plug-in has
// none of its own) and with the plain one, and the front (our
// server holding the ECH key) sees the inner name.
TEST(ShadowSocks, V2rayPluginWithEch) {
  if (!sstest::Installed("/usr/bin/ss-server", "shadowsocks-libev")) return;
  if (!sstest::Installed("/usr/bin/ss-v2ray-plugin", "shadowsocks-v2ray-plugin")) return;
  zentra::testing::TempDir dir;
  const auto made = zentra::testing::RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ws.example.test "
      "-keyout " + dir.path + "/key.pem -out " + dir.path + "/cert.pem 2>&1 && cat " + dir.path + "/cert.pem && cat " +
      dir.path + "/key.pem");
  ASSERT_EQ(made.status, 0) << made.output;
  const auto cert_at = made.output.find("-----BEGIN CERTIFICATE-----");
  const auto key_at = made.output.find("-----BEGIN PRIVATE KEY-----");
  auto ech_server = fronttest::MakeEchServer(made.output.substr(cert_at, key_at - cert_at), made.output.substr(key_at),
                                             "public.example.test");
  ech_server.server.next_protos = {"http/1.1"};
  const auto port = sstest::FreePort();
  auto server = sstest::SsServer(port, "aes-256-gcm", "adapter-password",
                                 {"--plugin", "/usr/bin/ss-v2ray-plugin", "--plugin-opts", "server;host=ws.example.test"});
  ASSERT_TRUE(server->Ready());
  EchNames seen;
  RelayFront front([&](net::ConnPtr c) { return EchUnwrap(&ech_server.server, &seen, std::move(c)); }, port);
  const Bytes payload = sstest::Payload(200000, 5);
  std::size_t expected = 0;
  for (const char* fingerprint : {"chrome", ""}) {
    SCOPED_TRACE(fingerprint);
    component::tls::SetGlobalFingerprint(fingerprint);
    auto o = ShadowsocksOpts(front.Port(), "aes-256-gcm");
    o.Plugin = "v2ray-plugin";
    common::value::Map ech;
    ech.Set("enable", true);
    ech.Set("config", ech_server.config_list);
    common::value::Map opts;
    opts.Set("mode", "websocket");
    opts.Set("host", "ws.example.test");
    opts.Set("tls", true);
    opts.Set("skip-cert-verify", true);
    opts.Set("mux", true);
    opts.Set("ech-opts", std::move(ech));
    o.PluginOpts = std::move(opts);
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Text();
    const auto back = EchoThrough(**a, payload);
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes back";
    std::vector<std::string> names;
    {
      std::lock_guard lock(seen.mu);
      names = seen.names;
    }
    EXPECT_GT(names.size(), expected);
    for (const auto& n : names) EXPECT_EQ(n, "ws.example.test");
    expected = names.size();
  }
  component::tls::SetGlobalFingerprint("");
}

// ss node with plug-in "shadow-tls" → our ShadowTLS server (handshake server
// openssl s_server, TLS 1.2 for version 1) → ss-server → the echo and
// download servers.
TEST(ShadowSocks, StreamsThroughShadowTLS) {
  if (!sstest::Installed("/usr/bin/ss-server", "shadowsocks-libev")) return;
  zentra::testing::TempDir dir;
  const auto made = zentra::testing::RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=example.com "
      "-keyout " + dir.path + "/key.pem -out " + dir.path + "/cert.pem 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const Bytes payload = sstest::Payload(200000, 9);
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    const auto hs_port = sstest::FreePort();
    zentra::testing::Peer hs({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(hs_port), "-cert",
                              dir.path + "/cert.pem", "-key", dir.path + "/key.pem", "-www",
                              version == 1 ? "-tls1_2" : "-tls1_3"},
                             hs_port);
    ASSERT_TRUE(hs.Ready());
    const auto ss_port = sstest::FreePort();
    auto server = sstest::SsServer(ss_port, "aes-128-gcm", "adapter-password", {});
    ASSERT_TRUE(server->Ready());
    transport::sing_shadowtls::ServiceConfig sc;
    sc.version = version;
    sc.password = "shadow-password";
    sc.users = {{"user", "shadow-password"}};
    sc.handshake.address = "127.0.0.1:" + std::to_string(hs_port);
    RelayFront front(ShadowTLSFront(sc), ss_port);
    auto o = ShadowsocksOpts(front.Port(), "aes-128-gcm");
    o.Plugin = "shadow-tls";
    o.ClientFingerprint = "chrome";
    common::value::Map opts;
    opts.Set("password", "shadow-password");
    opts.Set("host", "example.com");
    opts.Set("skip-cert-verify", true);
    opts.Set("version", version);
    o.PluginOpts = std::move(opts);
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Text();
    const auto back = EchoThrough(**a, payload);
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes back";
    const auto download = DownloadThrough(**a, 500'000);
    EXPECT_TRUE(download == sstest::Payload(500'000, 3)) << "got " << download.size() << " bytes";
  }
}

// A plain TLS server in place of a Restls server fails the dial with the
// adapter's text around the client's error.
TEST(ShadowSocks, RestlsAgainstAPlainServerFails) {
  zentra::testing::TempDir dir;
  const auto made = zentra::testing::RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=example.com "
      "-keyout " + dir.path + "/key.pem -out " + dir.path + "/cert.pem 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const auto port = sstest::FreePort();
  zentra::testing::Peer hs({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            dir.path + "/cert.pem", "-key", dir.path + "/key.pem", "-www", "-tls1_3"},
                           port);
  ASSERT_TRUE(hs.Ready());
  auto o = ShadowsocksOpts(port, "aes-128-gcm");
  o.Plugin = "restls";
  common::value::Map opts;
  opts.Set("password", "p");
  opts.Set("host", "example.com");
  opts.Set("version-hint", "tls13");
  o.PluginOpts = std::move(opts);
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().Text();
  std::string err;
  RunTask([&](auto) -> Task<void> {
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = 9;
    auto c = co_await (*a)->DialContext(context::Context::Background(), m);
    if (!c) err = c.error().Text();
  });
  EXPECT_EQ(err, "127.0.0.1:" + std::to_string(port) +
                     " (restls) connect error: restls: the server did not prove it knows the password");
}

TEST(ShadowSocks, LongHostNameFailsTheDial) {
  RunTask([&](auto ex) -> Task<void> {
    // A listener that takes the connection; nothing needs to answer.
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = net::socket::TcpListener::Listen(ex, any);
    auto o = ShadowsocksOpts(l->LocalAddr().port, "aes-128-gcm");
    auto b = *NewShadowSocks(o);
    constant::Metadata m;
    m.Host = std::string(256, 'a');
    m.DstPort = 80;
    const auto ctx = context::Context::Background();
    auto c = co_await b->DialContext(ctx, m);
    EXPECT_EQ(c ? "" : c.error().Text(), "host name too long");
    l->Close();
  });
}

TEST(ShadowSocks, DatagramsThroughSsServer) {
  if (!sstest::Installed("/usr/bin/ss-server", "shadowsocks-libev")) return;
  const auto port = sstest::FreePort();
  auto server = sstest::SsServer(port, "aes-256-gcm", "adapter-password", {"-u"});
  ASSERT_TRUE(server->Ready());
  auto a = *NewShadowSocks(ShadowsocksOpts(port, "aes-256-gcm"));
  Bytes back;
  std::string from;
  bool wait_read = false;
  RunTask([&](auto ex) -> Task<void> {
    sstest::UdpEchoServer echo(ex);
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto pc = co_await a->ListenPacketContext(ctx, m);
    EXPECT_TRUE(pc) << pc.error().Text();
    if (pc) {
      const Bytes p = sstest::Payload(1000, 9);
      const net::Addr dest{"udp", "127.0.0.1", echo.Port()};
      std::vector<std::byte> buf(65536);
      for (int attempt = 0; attempt < 5 && back.empty(); ++attempt) {
        EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(p)), dest));
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
        auto got = co_await (*pc)->ReadFrom(buf);
        if (!got) continue;
        back.assign(reinterpret_cast<std::uint8_t*>(buf.data()),
                    reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
        from = got->from.String();
      }
      // The zero-copy read gives the same, also while it waits before the
      // datagram goes out (as the tunnel's reply loop does).
      using namespace asio::experimental::awaitable_operators;
      auto send = [](constant::PacketConn& c, const Bytes& p, const net::Addr& to) -> Task<void> {
        co_await c.WriteTo(std::as_bytes(std::span(p)), to);
      };
      for (int attempt = 0; attempt < 5; ++attempt) {
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
        auto w = co_await ((*pc)->WaitReadFrom() && send(**pc, p, dest));
        if (w.err) continue;
        EXPECT_EQ(Bytes(reinterpret_cast<std::uint8_t*>(w.data.data()),
                        reinterpret_cast<std::uint8_t*>(w.data.data()) + w.data.size()),
                  p);
        EXPECT_EQ(w.addr.String(), from);
        wait_read = true;
        break;
      }
      (void)(*pc)->Close();
    }
    // The echo server saw the plain payload: the datagrams went through ss-server.
    EXPECT_EQ(echo.LastSeen(), sstest::Payload(1000, 9));
    echo.Stop();
  });
  EXPECT_EQ(back, sstest::Payload(1000, 9));
  EXPECT_TRUE(from.starts_with("127.0.0.1:")) << from;
  EXPECT_TRUE(wait_read);
}

}  // namespace
}  // namespace zentra::adapter::outbound
