// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/trojan.h"

#include <fstream>

#include <gtest/gtest.h>

#include "adapter/outbound/tls_front_testing.h"
#include "adapter/outbound/v2ray_testing.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "testing/child.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using net::socket::RunTask;
using sstest::Bytes;

// Parses one proxy entry and builds the adapter from it, handing back the error of whichever stage
// fails first, so a test can compare its exact text. The text must be a YAML map, because the
// decoder is given the parsed value as one.
Result<std::shared_ptr<Trojan>> TrojanFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  TrojanOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewTrojan(o);
}

TEST(Trojan, EntryChecks) {
  // The brace stays open: each case's `rest` closes it, either at once with "}" or after adding
  // further keys.
  const std::string head = "{name: t, server: 127.0.0.1, port: 443, password: pw";
  struct Case {
    std::string rest;
    std::string err;
  };
  // An empty `err` means the entry must be accepted. The cases come in pairs where a switch
  // matters: the same bad ECH config or "none" method that fails when its block is enabled passes
  // when the block is disabled, so disabled blocks are not checked.
  const Case cases[] = {
      {"}", ""},
      {", network: ws, ws-opts: {path: /t, headers: {host: a.example}}}", ""},
      {", network: h2}", ""},
      {", fingerprint: chrome}",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {", fingerprint: abcd}", "fingerprint string length error,need sha256 fingerprint"},
      {", network: grpc, grpc-opts: {grpc-service-name: svc}}", ""},
      {", reality-opts: {public-key: abc}}", "invalid REALITY public key"},
      {", ech-opts: {enable: true}}", ""},
      {", network: ws, ech-opts: {enable: true, config: AAAA}}", ""},
      {", ech-opts: {enable: true, config: '@bad'}}",
       "base64 decode ech config string failed: illegal base64 data at input byte 0"},
      {", ech-opts: {enable: false, config: '@bad'}}", ""},
      {", network: grpc, ech-opts: {enable: true}}", ""},
      {", ss-opts: {enabled: true}}", "empty password"},
      {", ss-opts: {enabled: true, password: x}}", ""},
      {", ss-opts: {enabled: true, password: x, method: chacha20-ietf-poly1305}}", ""},
      {", ss-opts: {enabled: true, password: x, method: aes-256-cfb}}", ""},
      {", ss-opts: {enabled: true, password: x, method: none}}", "cipher not supported"},
      {", ss-opts: {enabled: false, password: x, method: none}}", ""},
  };
  // Checks instead of asserting, so one wrong entry does not hide the cases after it; the printed
  // `rest` tells which one failed.
  for (const auto& c : cases) {
    auto a = TrojanFromYAML(head + c.rest);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
  // The Trojan protocol sends the password as the hex of its SHA-224, 28 bytes and so 56 digits.
  // This is the known digest of "password", which pins the hash as well as the lower-case form.
  auto a = TrojanFromYAML("{name: t, server: 127.0.0.1, port: 443, password: password, udp: true}");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string((*a)->HexPassword().begin(), (*a)->HexPassword().end()),
            "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_EQ((*a)->Addr(), "127.0.0.1:443");
}

// A trojan server on a loopback port with a certificate for
// v2test::kHost.

// Trojan over Shadowsocks, read by Python on its own: it ends the TLS,
// derives the AEAD key from the password (EVP_BytesToKey, then HKDF-SHA1
// over the salt), opens the first chunk and prints it. It must be the Trojan
// header with the first payload behind it.
constexpr char kSsTrojanReader[] = R"(import socket, ssl, sys, hashlib
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
cert, key, password, keylen = sys.argv[1], sys.argv[2], sys.argv[3].encode(), int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket()
ls.bind(('127.0.0.1', 0))
ls.listen(1)
print(ls.getsockname()[1], flush=True)
s = ctx.wrap_socket(ls.accept()[0], server_side=True)
data = b''
def need(n):
    global data
    while len(data) < n:
        d = s.recv(65536)
        if not d:
            print('short', flush=True)
            sys.exit(1)
        data += d
k, prev = b'', b''
while len(k) < keylen:
    prev = hashlib.md5(prev + password).digest()
    k += prev
k = k[:keylen]
need(keylen)
salt = data[:keylen]
g = AESGCM(HKDF(hashes.SHA1(), keylen, salt, b'ss-subkey').derive(k))
need(keylen + 18)
n = int.from_bytes(g.decrypt((0).to_bytes(12, 'little'), data[keylen:keylen + 18], None), 'big')
need(keylen + 18 + n + 16)
body = g.decrypt((1).to_bytes(12, 'little'), data[keylen + 18:keylen + 18 + n + 16], None)
print(salt.hex(), body.hex(), flush=True)
sys.stdin.read()
)";

// Two lower-case digits a byte, the form Python's hex() prints, so that results can be compared as
// strings. The cast is needed because std::byte is no integer type that could be formatted with
// "02x".
std::string HexOf(std::span<const std::byte> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", static_cast<unsigned>(c));
  return out;
}

// Runs the trojan program with a fresh certificate. `peer` stays null when no certificate could be
// made, so tests check the pointer before they ask Ready(). It is declared last and therefore
// destroyed first, before the certificate whose directory holds the files the process was given.
struct TrojanServer {
  v2test::Certificate cert;
  std::uint16_t port = 0;
  std::unique_ptr<zentra::testing::Peer> peer;

  explicit TrojanServer(const std::string& password) {
    if (cert.pin.empty()) return;
    port = sstest::FreePort();
    // Where the server sends streams it does not recognise as Trojan. Nothing here listens on this
    // port, which the wrong-password case relies on.
    const auto fallback = sstest::FreePort();
    // Doubled braces are fmt's escape for the JSON's own braces; single pairs take the arguments
    // in order. The server offers both "h2" and "http/1.1", so the client's list decides the
    // outcome in ALPNByOption.
    const auto config = cert.dir.Write("server.json", fmt::format(R"({{
  "run_type": "server", "local_addr": "127.0.0.1", "local_port": {}, "remote_addr": "127.0.0.1",
  "remote_port": {}, "password": ["{}"], "log_level": 3,
  "ssl": {{"cert": "{}", "key": "{}", "alpn": ["h2", "http/1.1"]}},
  "tcp": {{"no_delay": true}}
}})",
                                                                  port, fallback, password, cert.CertFile(),
                                                                  cert.KeyFile()));
    peer = std::make_unique<zentra::testing::Peer>(std::vector<std::string>{"/usr/bin/trojan", "-c", config}, port);
  }
};

// Options that work against the servers of these tests; each test then changes only what it is
// about. The name "tj" comes back as the connection chain, and the SNI is set because the server
// is given as an IP. The password has to equal the one the server was started with.
TrojanOption TrojanOpts(std::uint16_t port, const std::string& pin) {
  TrojanOption o;
  o.Name = "tj";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = v2test::kTrojanPassword;
  o.SNI = v2test::kHost;
  o.Fingerprint = pin;
  o.UDP = true;
  return o;
}
TrojanOption TrojanOpts(const TrojanServer& s) { return TrojanOpts(s.port, s.cert.pin); }

// Checks the bytes on the wire against an independent reader instead of our own code. The child
// first prints its port, then, after one connection, a line with the salt and the opened first
// chunk, both in hex.
TEST(Trojan, ShadowsocksLayerSealsTheHeaderWithTheFirstPayload) {
  struct Case {
    std::string method;
    std::size_t key_len;
  };
  // An empty method is AES-128-GCM.
  const Case cases[] = {{"", 16}, {"AES-256-GCM", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    v2test::Certificate cert;
    auto args = zentra::testing::Python(kSsTrojanReader);
    // The order is that of sys.argv[1] to sys.argv[4] in the script. "layer-pw" keys only the
    // Shadowsocks layer and differs from the Trojan password, so mixing up the two would show.
    args.insert(args.end(), {cert.CertFile(), cert.KeyFile(), "layer-pw", std::to_string(c.key_len)});
    zentra::testing::Child reader(args);
    // The script prints the port only after listen(), so once this line has arrived the dial below
    // cannot come too early.
    const std::string port = reader.Line();
    ASSERT_FALSE(port.empty()) << "python3 with its cryptography module";
    TrojanOption o = TrojanOpts(static_cast<std::uint16_t>(std::stoi(port)), cert.pin);
    o.SSOpts = {true, c.method, "layer-pw"};
    auto a = NewTrojan(o);
    ASSERT_TRUE(a) << a.error().Text();
    // Inside a coroutine the tests use EXPECT and co_return: gtest's ASSERT macros leave with a
    // plain `return`, which a coroutine may not contain.
    RunTask([&](asio::any_io_executor) -> Task<void> {
      constant::Metadata m;
      m.NetWork = constant::NetWork::TCP;
      m.Host = "example.test";
      m.DstPort = 443;
      auto conn = co_await (*a)->DialContext(context::Context::Background(), m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Text());
      if (!conn) co_return;
      const std::string hello = "hello";
      // The header has to leave together with these bytes: the reader opens only the first chunk,
      // and the comparison below wants both in it.
      auto w = co_await (*conn)->Write(std::as_bytes(std::span(hello)));
      EXPECT_TRUE(w);
      (void)(*conn)->Close();
    });
    // The script prints this line before it waits on its stdin, so the result can be read while
    // the child is still running.
    const std::string line = reader.Line();
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    // An AEAD salt is as long as the key: 16 bytes give 32 hex digits and 32 bytes give 64.
    EXPECT_EQ(space, c.key_len * 2) << "salt";
    const auto key = transport::trojan::Key(v2test::kTrojanPassword);
    // The address in SOCKS form: type 03 for a name, length 0c (the 12 bytes of "example.test"),
    // the name itself, then port 443 as 01bb in network order.
    const std::string addr = "030c" + HexOf(std::as_bytes(std::span(std::string_view("example.test")))) + "01bb";
    // Header and payload in wire order: 56 bytes of password hash, CRLF, command 01, the 16
    // address bytes, CRLF, "hello". That makes 56 + 2 + 1 + 16 + 2 + 5 = 82 bytes. The hash is
    // text on the wire, so its digits are turned into hex once more here.
    EXPECT_EQ(line.substr(space + 1), HexOf(std::as_bytes(std::span(key))) + "0d0a" + "01" + addr + "0d0a" +
                                          HexOf(std::as_bytes(std::span(std::string_view("hello")))));
  }
}

// Sends the payload through the adapter and returns what came back. The chain is checked unless
// the caller passed `err` and an error was stored there, since a failed dial leaves no chain to
// look at. A caller without `err` thus also expects the dial to succeed.
Bytes TrojanEchoThrough(Trojan& a, const Bytes& payload, std::string* err = nullptr) {
  std::string chain;
  auto back = v2test::EchoThrough(a, payload, err, &chain);
  if (err == nullptr || err->empty()) {
    EXPECT_EQ(chain, "tj");
  }
  return back;
}

// 300 kB both ways at once: reads meet TLS records of writes still going out.
TEST(Trojan, LargeStreamThroughTrojanServer) {
  if (!sstest::Installed("/usr/bin/trojan", "trojan")) return;
  TrojanServer server("trojan-password");
  ASSERT_TRUE(server.peer && server.peer->Ready());
  const Bytes payload = sstest::Payload(300000, 5);
  auto a = NewTrojan(TrojanOpts(server));
  ASSERT_TRUE(a) << a.error().Text();
  const auto back = TrojanEchoThrough(**a, payload);
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of 300000 bytes.
  EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
}

TEST(Trojan, StreamsThroughTrojanServer) {
  if (!sstest::Installed("/usr/bin/trojan", "trojan")) return;
  TrojanServer server("trojan-password");
  ASSERT_TRUE(server.peer && server.peer->Ready());
  const Bytes payload = sstest::Payload(8000, 5);  // the 300 kB case is above
  // The pinned certificate.
  {
    auto a = NewTrojan(TrojanOpts(server));
    ASSERT_TRUE(a) << a.error().Text();
    std::string err;
    const auto back = TrojanEchoThrough(**a, payload, &err);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
  }
  // skip-cert-verify without a pin.
  {
    auto o = TrojanOpts(server);
    o.Fingerprint.clear();
    o.SkipCertVerify = true;
    auto a = NewTrojan(o);
    const auto back = TrojanEchoThrough(**a, payload);
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
  }
  // Another certificate's pin, and no pin and no skip (an unknown issuer).
  for (const std::string& pin : {std::string(64, 'a'), std::string()}) {
    // 64 times 'a' is a well-formed SHA-256 pin, so NewTrojan accepts it and the mismatch shows up
    // only in the handshake. The empty pin leaves ordinary verification in force, which does not
    // know the issuer.
    auto o = TrojanOpts(server);
    o.Fingerprint = pin;
    auto a = NewTrojan(o);
    std::string err;
    TrojanEchoThrough(**a, payload, &err);
    if (!pin.empty())
      EXPECT_NE(err.find("certificate fingerprints do not match"), std::string::npos) << err;
    else
      EXPECT_NE(err.find("connect error"), std::string::npos) << err;
  }
  // A wrong password: the server treats the stream as foreign and hands it to
  // its fallback, which is closed, so nothing echoes.
  {
    // Trojan has no reply to its header, so the client cannot see the refusal: the dial still
    // succeeds, and only the missing echo tells.
    auto o = TrojanOpts(server);
    o.Password = "wrong";
    auto a = NewTrojan(o);
    const auto back = TrojanEchoThrough(**a, Bytes(100, 1));
    EXPECT_TRUE(back.empty());
  }
}

TEST(Trojan, ALPNByOption) {
  if (!sstest::Installed("/usr/bin/trojan", "trojan")) return;
  TrojanServer server("trojan-password");
  ASSERT_TRUE(server.peer && server.peer->Ready());
  struct Case {
    std::optional<std::vector<std::string>> alpn;
    std::string negotiated;
  };
  // Unset keeps the carrier's default, which leads to "h2"; a list of one forces that protocol; an
  // empty list offers nothing, so nothing is negotiated. The optional is what keeps the first and
  // the last case apart.
  const std::vector<Case> cases{
      {std::nullopt, "h2"},
      {std::vector<std::string>{"http/1.1"}, "http/1.1"},
      {std::vector<std::string>{}, ""},
  };
  for (const auto& c : cases) {
    auto o = TrojanOpts(server);
    o.ALPN = c.alpn;
    auto a = NewTrojan(o);
    RunTask([&](auto) -> Task<void> {
      // The test dials TCP itself and calls StreamConnContext, because that returns the carried
      // stream whose negotiated protocol can be asked for. The destination in `m` only fills the
      // header and no payload is sent to it.
      const net::Addr at{"tcp", "127.0.0.1", server.port};
      auto tcp = co_await net::socket::TcpConn::Dial(at);
      EXPECT_TRUE(tcp);
      if (!tcp) co_return;
      constant::Metadata m;
      m.Host = "example.test";
      m.DstPort = 80;
      const auto ctx = context::Context::Background();
      auto up = co_await (*a)->StreamConnContext(ctx, std::move(*tcp), m);
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(up) << up.error().Text();
      if (!up) co_return;
      EXPECT_EQ(transport::stream_tls::NegotiatedProtocol(**up), c.negotiated);
      (void)(*up)->Close();
    });
  }
}

TEST(Trojan, DatagramsThroughTrojanServer) {
  if (!sstest::Installed("/usr/bin/trojan", "trojan")) return;
  TrojanServer server("trojan-password");
  ASSERT_TRUE(server.peer && server.peer->Ready());
  auto a = *NewTrojan(TrojanOpts(server));
  std::vector<Bytes> back;
  RunTask([&](auto ex) -> Task<void> {
    sstest::UdpEchoServer echo(ex);
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto pc = co_await a->ListenPacketContext(ctx, m);
    EXPECT_TRUE(pc) << pc.error().Text();
    if (!pc) co_return;
    const net::Addr dest{"udp", "127.0.0.1", echo.Port()};
    // 8193 bytes leave as two frames, so two datagrams of 8192 and 1 bytes.
    const Bytes big = sstest::Payload(8193, 4);
    EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(big)), dest));
    std::vector<std::byte> buf(65536);
    // One read for each expected datagram. The deadline is set anew before each, so a lost
    // datagram ends the loop after five seconds instead of hanging the test.
    for (int i = 0; i < 2; ++i) {
      (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
      auto got = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(got) << got.error().Text();
      if (!got) break;
      EXPECT_EQ(got->from.String(), dest.String());
      // Copied out, since the next read overwrites `buf`.
      back.emplace_back(reinterpret_cast<std::uint8_t*>(buf.data()),
                        reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
    }
    (void)(*pc)->Close();
    echo.Stop();
  });
  // Built again because the coroutine's own copy is gone; the same size and seed must give the
  // same bytes.
  const Bytes big = sstest::Payload(8193, 4);
  // Asserted, because the two lines below index into `back`.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], Bytes(big.begin(), big.begin() + 8192));
  EXPECT_EQ(back[1], Bytes(big.begin() + 8192, big.end()));
}

// v2ray's trojan inbound over WebSocket on TLS; and gun calls on TLS to our
// gun front, which hands each call's stream to v2ray's plain trojan inbound.
std::string ReadAll(const std::string& file) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ECH on the tls network (no client fingerprint: our plain hello) and the ws
// one (a Chrome hello): our TLS 1.3 server with the ECH key in front of a
// v2ray trojan server without TLS; the front sees the inner name.
TEST(Trojan, EchThroughOurServerToV2ray) {
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  const Bytes payload = sstest::Payload(100000, 4);
  for (const std::string network : {"tls", "ws"}) {
    SCOPED_TRACE(network);
    // The v2ray side runs without TLS, as the front in between ends it.
    v2test::V2rayServer server("trojan", network == "ws" ? "plain-ws" : "plain");
    ASSERT_TRUE(server.Ready());
    // The front presents the v2ray server's certificate, so the pin in the options fits it.
    // "public.example.test" is the outer name, the one an observer of the hello would see.
    auto ech = fronttest::MakeEchServer(ReadAll(server.cert.CertFile()), ReadAll(server.cert.KeyFile()),
                                        "public.example.test");
    fronttest::EchNames seen;
    // The front's callback refers to `ech` and `seen`; both are declared before it and so outlive
    // it.
    fronttest::RelayFront front(
        [&](net::ConnPtr c) { return fronttest::EchUnwrap(&ech.server, &seen, std::move(c)); }, server.port);
    auto o = TrojanOpts(front.Port(), server.cert.pin);
    o.Network = network;
    o.ClientFingerprint = network == "ws" ? "chrome" : "";
    o.ECHOpts = {true, ech.config_list};
    if (network == "ws") o.WSOpts.Path = "/v2";
    auto a = NewTrojan(o);
    ASSERT_TRUE(a) << a.error().Text();
    std::string err, chain;
    // The closing callback holds its own reference to the adapter, so the adapter is still there
    // when Close() runs.
    const auto back = v2test::EchoThrough(**a, payload, &err, &chain, [a = *a] { (void)a->Close(); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
    // The front's callback fills the names, so they are read under the same mutex.
    std::lock_guard lock(seen.mu);
    ASSERT_FALSE(seen.names.empty());
    // Seeing the real host here, and not the public name, proves that the inner hello was
    // decrypted.
    EXPECT_EQ(seen.names.front(), v2test::kHost);
  }
}

TEST(Trojan, StreamsAndDatagramsThroughV2ray) {
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  const Bytes payload = sstest::Payload(300000, 8);
  // The three sizes differ, down to a single byte, so merged, split or reordered datagrams would
  // not compare equal.
  const std::vector<Bytes> datagrams{sstest::Payload(1000, 1), sstest::Payload(1, 2), sstest::Payload(1400, 3)};
  for (const std::string network : {"ws", "grpc"}) {
    SCOPED_TRACE(network);
    v2test::V2rayServer server("trojan", network == "ws" ? "ws" : "plain");
    ASSERT_TRUE(server.Ready());
    std::unique_ptr<v2test::GunFront> front;
    auto o = TrojanOpts(server.port, server.cert.pin);
    o.Network = network;
    if (network == "ws") {
      o.WSOpts.Path = "/v2";
    } else {
      front = std::make_unique<v2test::GunFront>(server.cert, server.port, "tj.tunnel");
      // The client now dials the front, which uses the server's certificate, so the pin set above
      // still holds. The service name must be the same on both sides.
      o.Port = front->Port();
      o.GrpcOpts.GrpcServiceName = "tj.tunnel";
    }
    // Pooled gun connections would keep a round's loop going: each round has
    // an adapter of its own, closed at its end.
    auto round = [&](const std::function<void(Trojan&, const v2test::Done&)>& run) {
      // An ASSERT in this lambda ends only the round, not the test.
      auto a = NewTrojan(o);
      ASSERT_TRUE(a) << a.error().Text();
      run(**a, [a = *a] { (void)a->Close(); });
    };
    round([&](Trojan& a, const v2test::Done& done) {
      std::string err, chain;
      const auto back = v2test::EchoThrough(a, payload, &err, &chain, done);
      EXPECT_EQ(err, "");
      EXPECT_EQ(chain, "tj");
      EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
    });
    round([&](Trojan& a, const v2test::Done& done) {
      EXPECT_EQ(v2test::DatagramsThrough(a, datagrams, done), datagrams);
    });
    if (front) {
      // Streams open at the same time share one HTTP/2 connection.
      const int before = front->Accepted();
      const std::vector<Bytes> each{sstest::Payload(5000, 1), sstest::Payload(70000, 2)};
      round([&](Trojan& a, const v2test::Done& done) { EXPECT_EQ(v2test::EchoEachThrough(a, each, done), each); });
      EXPECT_EQ(front->Accepted() - before, 1);
    }
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
