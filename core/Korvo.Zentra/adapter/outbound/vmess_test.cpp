// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapter/outbound/echo_testing.h"
#include "adapter/outbound/register.h"
#include "adapter/registry/registry.h"
#include "common/base64/base64.h"
#include "common/http2/session.h"
#include "common/net/buffered_conn.h"
#include "common/net/relay.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "component/tls/conn.h"
#include "transport/ws/websocket.h"
#include "testing/peer.h"
#include "testing/shell.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using net::socket::RunTask;
using sstest::Bytes;

// The v2ray inbound lists this id as its client, and the entries that have to get through carry
// the same one, so both sides share one constant.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Parses, decodes and builds in turn, and returns the first error of the three steps, so a failed
// result alone does not tell which step refused the entry. The text must be a YAML mapping.
// Decoding starts from a plain VmessOption, without the presets that the registry puts in.
Result<std::shared_ptr<Vmess>> VmessFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  VmessOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewVmess(o);
}

// Nothing is dialed here: these checks look at what NewVmess accepts and at the options it leaves
// behind, so port 1 needs no listener.
TEST(Vmess, EntryChecks) {
  const std::string head = "{name: v, server: 127.0.0.1, port: 1, alterId: 0, ";
  // Neither a user id that is not in UUID form nor a cipher in capitals may be refused.
  auto named = VmessFromYAML(head + "uuid: quarn-user, cipher: AUTO}");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ((*named)->Type(), constant::AdapterType::Vmess);
  // The id is well formed here, which leaves the cipher as the one thing to refuse.
  auto bad = VmessFromYAML(head + "uuid: " + kUUID + ", cipher: rc4}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown security type: rc4");
  // The entry lacks alterId. The id "x" is not the cause, as entries below use it and build.
  auto missing = VmessFromYAML("{name: v, server: 127.0.0.1, port: 1, uuid: x, cipher: auto}");
  EXPECT_FALSE(missing);
  // gun calls: the host is the server with its port, the TLS name the server alone.
  auto grpc = VmessFromYAML(head + "uuid: x, cipher: auto, network: grpc, tls: true, grpc-opts: {grpc-service-name: s}}");
  ASSERT_TRUE(grpc) << grpc.error().Text();
  ASSERT_TRUE((*grpc)->gun_config());
  EXPECT_EQ((*grpc)->gun_config()->Host, "127.0.0.1:1");
  EXPECT_EQ((*grpc)->gun_config()->ServiceName, "s");
  ASSERT_TRUE((*grpc)->gun_tls());
  EXPECT_EQ((*grpc)->gun_tls()->server_name, "127.0.0.1");
  // Close has to succeed even though no gun call was ever made on this adapter.
  EXPECT_TRUE((*grpc)->Close());
  auto named_grpc = VmessFromYAML(head + "uuid: x, cipher: auto, network: grpc, servername: vm.example.test}");
  ASSERT_TRUE(named_grpc);
  EXPECT_EQ((*named_grpc)->gun_config()->Host, "vm.example.test");
  EXPECT_FALSE((*named_grpc)->gun_tls());  // HTTP/2 without TLS
  auto h2 = VmessFromYAML(head + "uuid: x, cipher: auto, network: h2}");
  ASSERT_TRUE(h2);
  // The entry has no h2-opts, so this host list is a default and not something the decoder read.
  EXPECT_EQ((*h2)->option().HTTP2Opts.Host, std::vector<std::string>{"www.example.com"});
  EXPECT_FALSE((*h2)->gun_config());
  auto other = VmessFromYAML(head + "uuid: x, cipher: auto, network: quic}");
  ASSERT_TRUE(other);  // plain TCP
  // XUDP wins over packet-addr.
  auto x = VmessFromYAML(head + "uuid: x, cipher: auto, packet-encoding: xudp, packet-addr: true}");
  ASSERT_TRUE(x);
  // The entry sets packet-addr itself, so choosing XUDP has to clear a flag that was true, and not
  // merely leave it unset.
  EXPECT_TRUE((*x)->option().XUDP);
  EXPECT_FALSE((*x)->option().PacketAddr);
  EXPECT_TRUE((*x)->GetProxyInfo().xudp);
  auto pa = VmessFromYAML(head + "uuid: x, cipher: auto, packet-encoding: packet}");
  ASSERT_TRUE(pa);
  EXPECT_TRUE((*pa)->option().PacketAddr);
  EXPECT_FALSE((*pa)->GetProxyInfo().xudp);
}

// Entries read through the proxy-type registry start from the preset
// "http-opts": method "GET", path ["/"]; the entry's own keys win.
TEST(Vmess, RegisteredEntriesPresetTheHttpOptions) {
  // Has to run before Find, which otherwise has no "vmess" builder to return.
  RegisterProxyTypes();
  const auto build = registry::Types().Find("vmess");
  ASSERT_TRUE(build);
  struct Case {
    std::string keys;
    std::string method;
    std::vector<std::string> path;
  };
  // A key given in http-opts replaces its preset as a whole and leaves the other one alone. With
  // path [/a, /b] the list is exactly those two, with no "/" kept in front, and the method stays
  // "GET"; with method POST the path stays ["/"].
  const std::vector<Case> cases = {
      {"network: http", "GET", {"/"}},
      {"network: http, http-opts: {path: [/a, /b]}", "GET", {"/a", "/b"}},
      {"network: http, http-opts: {method: POST}", "POST", {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto v = common::value::ParseYAML("{name: v, server: 127.0.0.1, port: 1, uuid: x, alterId: 0, cipher: auto, " +
                                      c.keys + "}");
    ASSERT_TRUE(v);
    // Goes through the registered builder on purpose, since VmessFromYAML skips the presets under
    // test.
    auto a = (*build)(*v->Get<common::value::Map>());
    ASSERT_TRUE(a) << a.error().Text();
    // The builder hands back a more general adapter pointer; option() exists on Vmess alone.
    auto vm = std::dynamic_pointer_cast<Vmess>(*a);
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->option().HTTPOpts.Method, c.method);
    EXPECT_EQ(vm->option().HTTPOpts.Path, c.path);
  }
}

// A v2ray process with one VMess inbound on loopback and a "freedom" outbound, which connects
// straight to the address the client asked for. The port is chosen before the process starts
// because the configuration has to name it. Members are destroyed in reverse order, so `peer` goes
// before the directory that holds its configuration. The default stream settings "{}" leave the
// inbound on plain TCP.
struct V2ray {
  testing::TempDir dir;
  std::uint16_t port = testing::FreePort();
  std::unique_ptr<testing::Peer> peer;
  explicit V2ray(const std::string& stream_settings = "{}") {
    const std::string cfg = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                            std::to_string(port) + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUUID +
                            R"(","alterId":0}]},"streamSettings":)" + stream_settings +
                            R"(}],"outbounds":[{"protocol":"freedom"}]})";
    peer = std::make_unique<testing::Peer>(
        std::vector<std::string>{"v2ray", "-config", dir.Write("config.json", cfg)}, port);
  }
};

// Fills the option struct directly, so no YAML decoding is involved. A failure is recorded here
// and gives null, which the caller has to check before use. The error text is evaluated only when
// the expectation fails, so error() is not called on a good result.
std::shared_ptr<Vmess> Adapter(std::uint16_t port, const std::string& cipher) {
  VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kUUID;
  o.Cipher = cipher;
  o.UDP = true;
  auto a = NewVmess(o);
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : nullptr;
}

TEST(Vmess, StreamsAndDatagramsThroughV2ray) {
  // Without v2ray on the machine the test fails instead of being skipped.
  ASSERT_FALSE(testing::FindProgram("v2ray").empty()) << "v2ray missing: run scripts/install-deps.sh";
  V2ray v2;
  ASSERT_TRUE(v2.peer->Ready());
  // One v2ray process serves all five ciphers: its configuration names none, as a VMess client
  // announces the cipher in its request.
  for (const char* cipher : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"}) {
    SCOPED_TRACE(cipher);
    auto a = Adapter(v2.port, cipher);
    ASSERT_TRUE(a);
    const Bytes payload = sstest::Payload(50000, 5);
    const Bytes back = echotest::EchoThrough(*a, payload);
    // Compared through a bool so that a mismatch prints the received size and not two 50000-byte
    // arrays.
    EXPECT_TRUE(back == payload) << back.size();
    Bytes dgram;
    // ASSERT macros contain a plain return, which a coroutine does not allow. Inside these lambdas
    // the checks are therefore EXPECT followed by an if, and results that matter are kept in
    // variables outside and compared after RunTask.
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
        // Differs from the session's destination in the port alone. Should the echo port be 65535,
        // the cast wraps to 0, which is still a mismatch.
        const net::Addr other{"udp", "127.0.0.1", static_cast<std::uint16_t>(echo.Port() + 1)};
        // A VMess UDP stream is opened toward one destination, so a datagram for another has to be
        // refused locally. The refusal comes before the real exchange, which also shows that it
        // leaves the session usable.
        auto refused = co_await (*pc)->WriteTo(std::as_bytes(std::span(p)), other);
        EXPECT_FALSE(refused);
        if (!refused) {
          EXPECT_EQ(refused.error().Text(), "udp packet dropped due to mismatched remote address");
        }
        // Large enough for the biggest UDP payload over IPv4, 65507 bytes, so a reply is not cut
        // short.
        std::vector<std::byte> buf(65536);
        // UDP gives no delivery guarantee, so the datagram is sent again when no reply comes: at
        // most five rounds of two seconds, about ten seconds in all. The deadline is absolute and
        // has to be set anew in each round. The first reply ends the loop.
        for (int attempt = 0; attempt < 5 && dgram.empty(); ++attempt) {
          EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(p)), dest));
          (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
          auto got = co_await (*pc)->ReadFrom(buf);
          if (!got) continue;
          dgram.assign(reinterpret_cast<std::uint8_t*>(buf.data()),
                       reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
        }
        (void)(*pc)->Close();
      }
      // Outside the if, so the echo server is stopped even when the session could not be opened.
      echo.Stop();
    });
    // Payload gives the same bytes for the same arguments, so the expected datagram can be made
    // again here. No reply in five rounds leaves `dgram` empty and fails this check.
    EXPECT_EQ(dgram, sstest::Payload(1000, 9));
  }
}

// v2ray 4.34 serves the VMess mux command as a Mux.Cool session: XUDP's
// framing reaches the first destination (it sends every datagram there).
TEST(Vmess, XudpSessionThroughV2ray) {
  ASSERT_FALSE(testing::FindProgram("v2ray").empty()) << "v2ray missing: run scripts/install-deps.sh";
  V2ray v2;
  ASSERT_TRUE(v2.peer->Ready());
  VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = v2.port;
  o.UUID = kUUID;
  o.Cipher = "aes-128-gcm";
  o.UDP = true;
  o.XUDP = true;
  auto a = NewVmess(o);
  ASSERT_TRUE(a);
  std::vector<std::string> seen;
  // Outcomes are gathered in `seen` as text, errors included, so the single comparison at the end
  // shows how far the session got.
  RunTask([&](auto ex) -> Task<void> {
    sstest::UdpEchoServer echo(ex);
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.SrcIP = *common::netip::ParseAddr("127.0.0.1");
    m.SrcPort = 40000;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    auto pc = co_await (*a)->ListenPacketContext(context::Context::Background(), m);
    EXPECT_TRUE(pc) << pc.error().Text();
    if (pc) {
      const net::Addr dest{"udp", "127.0.0.1", echo.Port()};
      std::vector<std::byte> buf(2048);
      // The second datagram goes out once the first is answered, which fixes the order of the
      // replies and shows that the session lasts beyond one exchange. Each string is a named
      // object, so the span into it stays valid across co_await. There is no resend here: a lost
      // datagram ends the loop with the read error.
      for (const std::string q : {"one", "two"}) {
        EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), dest));
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
        auto got = co_await (*pc)->ReadFrom(buf);
        if (!got) {
          seen.push_back(got.error().Text());
          break;
        }
        // The comparison becomes "1" or "0", so a reply to "one" from the echo port reads "one@1"
        // and one from any other port "one@0".
        seen.push_back(std::string(reinterpret_cast<const char*>(buf.data()), got->size) + "@" +
                       std::to_string(got->from.port == echo.Port()));
      }
      (void)(*pc)->Close();
    }
    echo.Stop();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"one@1", "two@1"}));
}

// A certificate for vm.example.test, and its SHA-256 pin.
struct TestCert {
  testing::TempDir dir;
  std::string pin;
  TestCert() {
    // The shell binds the pipe tighter than "&&", so the digest is taken only once the certificate
    // has been made, and its line comes last in the output, after whatever the first command
    // printed.
    const auto made = testing::RunShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=vm.example.test "
        "-addext subjectAltName=DNS:vm.example.test -keyout " + dir.path + "/key.pem -out " + dir.path +
        "/cert.pem 2>&1 && openssl x509 -in " + dir.path + "/cert.pem -outform der | sha256sum");
    EXPECT_EQ(made.status, 0) << made.output;
    // For standard input sha256sum prints 64 hex digits, two spaces, "-" and a newline, 68
    // characters in all. The digest therefore starts 68 from the end, whatever openssl printed
    // before it. Shorter output leaves the pin empty.
    if (made.output.size() >= 68) pin = made.output.substr(made.output.size() - 64 - 4, 64);
  }
  std::string Key() const { return dir.path + "/key.pem"; }
  std::string Cert() const { return dir.path + "/cert.pem"; }
  // The "security" part of a v2ray inbound's streamSettings.
  std::string V2rayTLS() const {
    // Has no outer braces, so a case can wrap it alone or join it to other settings with a comma.
    return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + Cert() +
           R"(","keyFile":")" + Key() + R"("}]})";
  }
};

// TLS (server name, skip-cert-verify, pin), WebSocket (path, headers, with
// and without TLS), HTTP/2 and HTTP obfuscation (with and without TLS), each
// against a v2ray inbound with that carrier.
TEST(Vmess, CarriersThroughV2ray) {
  ASSERT_FALSE(testing::FindProgram("v2ray").empty()) << "v2ray missing: run scripts/install-deps.sh";
  TestCert cert;
  // An empty pin would make the pinned cases meaningless, so the test stops here.
  ASSERT_FALSE(cert.pin.empty());
  const std::string tls = cert.V2rayTLS();
  // Like the TLS part, a fragment without outer braces; the "http tls" case joins the two.
  const std::string obfs =
      R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/obfs"],)"
      R"("headers":{"Host":["vm.example.test"]}}}})";
  struct Case {
    std::string name;
    std::string stream;  // the inbound's streamSettings
    std::string entry;   // keys added to the proxy entry
    // Whether the echo has to work. The adapter must build in either case, so a refusal has to
    // come from the connection and not from the entry.
    bool ok;
  };
  // The certificate is self-signed, so "tls unverified" has to fail although the name matches,
  // while the right pin is enough without skip-cert-verify. The wrong pin has the proper length of
  // 64 hex digits: it passes the entry checks and fails against the certificate itself.
  const std::vector<Case> cases = {
      {"tls skip-verify", "{" + tls + "}", "tls: true, servername: vm.example.test, skip-cert-verify: true", true},
      {"tls pinned", "{" + tls + "}", "tls: true, servername: vm.example.test, fingerprint: " + cert.pin, true},
      {"tls wrong pin", "{" + tls + "}", "tls: true, servername: vm.example.test, fingerprint: " + std::string(64, 'a'),
       false},
      {"tls unverified", "{" + tls + "}", "tls: true, servername: vm.example.test", false},
      {"ws", R"({"network":"ws","wsSettings":{"path":"/vm"}})",
       "network: ws, ws-opts: {path: /vm, headers: {host: vm.example.test}}", true},
      {"ws tls", R"({"network":"ws",)" + tls + R"(,"wsSettings":{"path":"/vm"}})",
       "network: ws, tls: true, skip-cert-verify: true, ws-opts: {path: /vm}", true},
      // TLS although "tls" is off, with "h2" whatever "alpn" says.
      {"h2", R"({"network":"http",)" + tls + R"(,"httpSettings":{"host":["vm.example.test"],"path":"/h2"}})",
       "network: h2, servername: vm.example.test, fingerprint: " + cert.pin +
           ", alpn: [http/1.1], h2-opts: {host: [vm.example.test], path: /h2}",
       true},
      {"h2 wrong path", R"({"network":"http",)" + tls + R"(,"httpSettings":{"host":["vm.example.test"],"path":"/h2"}})",
       "network: h2, servername: vm.example.test, skip-cert-verify: true, h2-opts: {host: [vm.example.test], path: /x}",
       false},
      {"http", "{" + obfs + "}", "network: http, http-opts: {path: [/obfs], headers: {Host: [vm.example.test]}}", true},
      {"http tls", "{" + obfs + "," + tls + "}",
       "network: http, tls: true, skip-cert-verify: true, http-opts: {method: POST, path: [/obfs]}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The carrier belongs to the inbound's configuration, so each case starts a v2ray of its own
    // on a newly chosen port.
    V2ray v2(c.stream);
    ASSERT_TRUE(v2.peer->Ready());
    auto a = VmessFromYAML("{name: vm, server: 127.0.0.1, port: " + std::to_string(v2.port) + ", uuid: " + kUUID +
                      ", alterId: 0, cipher: auto, " + c.entry + "}");
    ASSERT_TRUE(a) << a.error().Text();
    std::string err;
    const Bytes payload = sstest::Payload(20000, 3);
    const Bytes back = echotest::EchoThrough(**a, payload, &err);
    if (c.ok) {
      // Checked ahead of the bytes so that the cause of a failure is printed first.
      EXPECT_EQ(err, "");
      EXPECT_TRUE(back == payload) << back.size();
    } else {
      // For a refused carrier it counts that nothing came back; the wording of the error is left
      // open.
      EXPECT_TRUE(back.empty());
    }
  }
}

// A loopback server of the test that hands each accepted connection to
// `serve`.
struct Front {
  using Serve = std::function<Task<void>(net::ConnPtr)>;
  // Listens on port 0, so the system picks a free port that Port() then reports. The accept loop
  // is spawned in the body, after the members are set up, and works on this object through a plain
  // pointer, so a Front must stay in place while the loop runs.
  Front(const asio::any_io_executor& ex, Serve s)
      : l(*net::socket::TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0})), serve(std::move(s)) {
    asio::co_spawn(ex, Accept(this), asio::detached);
  }
  static Task<void> Accept(Front* self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await self->l.Accept();
      // Closing `l` makes the pending accept fail, which is how the tests end this loop.
      if (!c) co_return;
      // Counted before `serve` runs, so a connection counts even if its handshake or request fails
      // later. The gun test uses the number to tell shared connections from new ones.
      ++self->accepted;
      // Spawned and not awaited, so a long relay does not keep the next connection from being
      // accepted.
      asio::co_spawn(ex, self->serve(std::move(*c)), asio::detached);
    }
  }
  std::uint16_t Port() const { return l.LocalAddr().port; }
  net::socket::TcpListener l;
  Serve serve;
  int accepted = 0;
};

// Relays `c` to the v2ray inbound at `port`, sending `first` ahead.
Task<void> RelayTo(std::uint16_t port, net::ConnPtr c, std::string first = {}) {
  // Named: no temporaries inside a co_await (g++ 12).
  const net::Addr at{"tcp", "127.0.0.1", port};
  auto up = co_await net::socket::TcpConn::Dial(at);
  if (!up) co_return;
  // `first` is taken by value and so lives in the coroutine frame, which keeps this view valid
  // during the write. These bytes are the start of the VMess stream and have to reach v2ray before
  // anything read from `c`.
  const auto bytes = std::as_bytes(std::span(first));
  if (!first.empty() && !co_await (*up)->Write(bytes)) co_return;
  co_await net::Relay(*c, **up);
}

// A TLS server that notes the server name and protocol of the handshake,
// then closes.
Task<void> NoteHandshake(std::shared_ptr<component::tls::Config> cfg,
                         std::shared_ptr<std::pair<std::string, std::string>> out, net::ConnPtr conn) {
  auto t = component::tls::Server(std::move(conn), *cfg);
  // Written only after a complete handshake. Otherwise both strings stay empty and the comparison
  // in the test fails.
  if (co_await t->Handshake()) *out = {t->State().server_name, t->State().negotiated_protocol};
  (void)t->Close();
}

// What a TLS server sees of each carrier's handshake: the server name and
// the protocol agreed on.
TEST(Vmess, TLSNamesAndProtocolsOfTheCarriers) {
  TestCert cert;
  // An unreadable file gives an empty string, which the check on the key pair then catches.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto pair = component::tls::X509KeyPair(slurp(cert.Cert()), slurp(cert.Key()));
  ASSERT_TRUE(pair);
  auto server_tls = std::make_shared<component::tls::Config>();
  server_tls->certificates = {*pair};
  // The server accepts both protocols, so what is agreed on shows what the carrier offered: a
  // client offering "h2" alone gets "h2", one offering "http/1.1" alone gets that.
  server_tls->next_protos = {"h2", "http/1.1"};
  struct Case {
    std::string entry;
    std::string sni, alpn;
  };
  // Plain TLS and "http" pass the entry's "alpn" on, while "h2" and "ws" set their own: "ws" with
  // alpn [h2] still ends on "http/1.1". For "ws" the name comes from the Host header, in either
  // spelling, unless a servername is given, which wins: "w.test" in the first such row, "s.test"
  // in the second.
  const std::vector<Case> cases = {
      {"tls: true, servername: a.test, alpn: [http/1.1]", "a.test", "http/1.1"},
      // "h2" is TLS although "tls" is off, and offers only "h2".
      {"network: h2, servername: h2.test, alpn: [http/1.1]", "h2.test", "h2"},
      {"network: ws, tls: true, ws-opts: {headers: {host: w.test}}", "w.test", "http/1.1"},
      {"network: ws, tls: true, servername: s.test, alpn: [h2], ws-opts: {headers: {Host: w.test}}", "s.test",
       "http/1.1"},
      {"network: http, tls: true, servername: o.test, alpn: [h2]", "o.test", "h2"},
      {"network: grpc, tls: true, servername: g.test", "g.test", "h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto seen = std::make_shared<std::pair<std::string, std::string>>();
    RunTask([&](auto ex) -> Task<void> {
      // The lambda is no coroutine itself. It passes its captures by value to NoteHandshake, whose
      // frame then owns them for as long as the handshake takes.
      Front front(ex, [server_tls, seen](net::ConnPtr conn) { return NoteHandshake(server_tls, seen, std::move(conn)); });
      // None of the names in the table is in the certificate, so verification has to be off.
      auto a = VmessFromYAML("{name: vm, server: 127.0.0.1, port: " + std::to_string(front.Port()) + ", uuid: " + kUUID +
                        ", alterId: 0, cipher: auto, skip-cert-verify: true, " + c.entry + "}");
      EXPECT_TRUE(a) << a.error().Text();
      if (!a) co_return;
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = 9;
      // Success is not expected: the server closes right after the handshake, which may already
      // make the dial fail. What counts is what the server noted.
      auto conn = co_await (*a)->DialContext(context::Context::Background(), m);
      if (conn) {
        // The early or lazy carriers meet the server at the first exchange.
        (void)(*conn)->SetDeadline(net::Clock::now() + std::chrono::seconds(5));
        const std::string hello = "hello";
        const auto bytes = std::as_bytes(std::span(hello));
        (void)co_await (*conn)->Write(bytes);
        // The read ends when the server closes or after the five seconds, which gives a late
        // handshake the time to finish before the listener is closed.
        std::byte buf[16];
        (void)co_await (*conn)->Read(buf);
        (void)(*conn)->Close();
      }
      (void)(*a)->Close();
      front.l.Close();
    });
    EXPECT_EQ(seen->first, c.sni);
    EXPECT_EQ(seen->second, c.alpn);
  }
}

// The HTTP/2 server of a gun front, TLS first when `tls` is set.
struct GunFront {
  common::http2::Session::Handler handler;
  std::optional<component::tls::Config> tls;
  // ServeGun returns as soon as a session is started, so the sessions are kept here for the test
  // to close.
  std::vector<std::shared_ptr<common::http2::Session>> sessions;
};

Task<void> ServeGun(std::shared_ptr<GunFront> state, net::ConnPtr c) {
  if (state->tls) {
    auto t = component::tls::Server(std::move(c), *state->tls);
    if (!co_await t->Handshake()) co_return;
    // From here on `c` is the decrypted stream, so the HTTP/2 session is set up the same way with
    // and without TLS.
    c = std::move(t);
  }
  auto ex = co_await asio::this_coro::executor;
  auto s = common::http2::Session::Server(ex, std::move(c), state->handler);
  if (s) state->sessions.push_back(*s);
}

// The server side of a WebSocket upgrade whose stream goes on to v2ray; early
// data behind the path (base64url without padding) goes first. Records the
// request targets.
Task<void> ServeWebsocket(std::shared_ptr<std::vector<std::string>> targets, std::uint16_t port, net::ConnPtr conn) {
  // The reader works on *conn, so the connection may be handed on only after the head is parsed
  // and the read-ahead bytes are taken out.
  common::http::Reader reader(*conn);
  auto head = co_await reader.ReadHead();
  if (!head) co_return;
  auto req = common::http::ParseRequestHead(*head);
  if (!req) co_return;
  // Noted before the upgrade or the decoding can fail, so the test sees the target of a refused
  // request too.
  targets->push_back(req->target);
  std::string first;
  // Finds the configured path that the early data was appended to. For "/vm?k=vQUJD" that is
  // "/vm?k=v", leaving "QUJD", which decodes to "ABC"; for "/vmQUJD" it is "/vm" with the same
  // rest.
  const std::string base = req->target.starts_with("/vm?k=v") ? "/vm?k=v" : "/vm";
  // A target equal to the path has no early data in it. One that starts with "/vm?ed" carries a
  // query, which must not be decoded as base64.
  if (req->target.size() > base.size() && !req->target.starts_with("/vm?ed")) {
    auto d = common::base64::Decode(req->target.substr(base.size()), common::base64::Encoding::RawURL);
    if (!d) co_return;
    first = *d;
  }
  // Reading the head may take in bytes that follow it. They are put back in front of the
  // connection, or the WebSocket layer would lose the start of its first frames.
  auto ahead = reader.TakeAhead();
  net::ConnPtr rest = std::move(conn);
  if (!ahead.empty()) {
    std::vector<std::byte> bytes(ahead.size());
    std::memcpy(bytes.data(), ahead.data(), ahead.size());
    rest = std::make_unique<net::CachedConn>(std::move(rest), std::move(bytes));
  }
  auto s = co_await transport::ws::StreamUpgradedWebsocketConn(*req, std::move(rest));
  if (!s) co_return;
  // Only early data from the path is in `first`; it is empty for the header forms.
  co_await RelayTo(port, std::move(*s), std::move(first));
}

// gun calls, with and without TLS, and WebSocket early data: our own server
// side of the carrier in front of v2ray's plain VMess inbound, so that what
// the VMess stream carries is still judged by v2ray (4.34 knows neither
// gun nor WebSocket early data).
TEST(Vmess, GunAndEarlyDataThroughOurFrontToV2ray) {
  ASSERT_FALSE(testing::FindProgram("v2ray").empty()) << "v2ray missing: run scripts/install-deps.sh";
  TestCert cert;
  V2ray v2;
  ASSERT_TRUE(v2.peer->Ready());
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto pair = component::tls::X509KeyPair(slurp(cert.Cert()), slurp(cert.Key()));
  ASSERT_TRUE(pair);
  component::tls::Config server_tls;
  server_tls.certificates = {*pair};
  server_tls.next_protos = {"h2"};
  // A plain number that the lambdas can capture by value.
  const std::uint16_t v2port = v2.port;
  // Left open without its brace: each use appends the port, the carrier keys and the closing "}".
  const std::string entry = "{name: vm, server: 127.0.0.1, uuid: " + std::string(kUUID) + ", alterId: 0, cipher: auto, ";

  for (const bool with_tls : {false, true}) {
    SCOPED_TRACE(with_tls ? "grpc tls" : "grpc");
    RunTask([&](auto ex) -> Task<void> {
      auto state = std::make_shared<GunFront>();
      // The service name has to equal the entry's grpc-service-name, as it is part of the path a
      // gun call asks for.
      state->handler = transport::gun::NewServerHandler(
          "vm.Svc", [v2port](net::ConnPtr c) { return RelayTo(v2port, std::move(c)); });
      if (with_tls) state->tls = server_tls;
      Front front(ex, [state](net::ConnPtr c) { return ServeGun(state, std::move(c)); });
      auto a = VmessFromYAML(entry + "port: " + std::to_string(front.Port()) +
                        ", network: grpc, udp: true, grpc-opts: {grpc-service-name: vm.Svc}" +
                        (with_tls ? ", tls: true, servername: vm.example.test, fingerprint: " + cert.pin : "") + "}");
      EXPECT_TRUE(a) << a.error().Text();
      if (!a) co_return;
      const auto ctx = context::Context::Background();
      sstest::EchoServer echo(ex);
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      // Two streams of DialContext share one HTTP/2 connection.
      for (int i = 0; i < 2; ++i) {
        // The first stream is closed before the second is opened, so the HTTP/2 connection also
        // has to outlive a finished stream.
        auto conn = co_await (*a)->DialContext(ctx, m);
        EXPECT_TRUE(conn) << conn.error().Text();
        if (!conn) break;
        (void)(*conn)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
        const Bytes payload = sstest::Payload(30000, i);
        EXPECT_TRUE(co_await sstest::RoundTrip(**conn, payload) == payload);
        (void)(*conn)->Close();
      }
      EXPECT_EQ(front.accepted, 1);
      // DialContextWithDialer dials its own connection.
      auto d = component::dialer::NewDialer((*a)->DialOptions());
      auto own = co_await (*a)->DialContextWithDialer(ctx, d, m);
      EXPECT_TRUE(own) << own.error().Text();
      if (own) {
        (void)(*own)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
        const Bytes payload = sstest::Payload(5000, 7);
        EXPECT_TRUE(co_await sstest::RoundTrip(**own, payload) == payload);
        (void)(*own)->Close();
      }
      // The count goes from 1 to 2: the call with its own dialer did not reuse the connection that
      // DialContext keeps.
      EXPECT_EQ(front.accepted, 2);
      // A datagram over a gun call.
      sstest::UdpEchoServer uecho(ex);
      constant::Metadata um;
      um.NetWork = constant::NetWork::UDP;
      um.DstIP = *common::netip::ParseAddr("127.0.0.1");
      um.DstPort = uecho.Port();
      auto pc = co_await (*a)->ListenPacketContext(ctx, um);
      EXPECT_TRUE(pc) << pc.error().Text();
      if (pc) {
        const Bytes p = sstest::Payload(700, 4);
        std::vector<std::byte> buf(65536);
        Bytes got;
        const net::Addr to{"udp", "127.0.0.1", uecho.Port()};
        const auto bytes = std::as_bytes(std::span(p));
        // Resent as in the plain UDP test, since the hop between v2ray and the echo server is
        // still UDP.
        for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
          EXPECT_TRUE(co_await (*pc)->WriteTo(bytes, to));
          (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
          auto r = co_await (*pc)->ReadFrom(buf);
          if (r) got.assign(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + r->size);
        }
        EXPECT_EQ(got, p);
        (void)(*pc)->Close();
      }
      // The adapter goes first, ending its shared HTTP/2 connection, and the server side is taken
      // down after it.
      EXPECT_TRUE((*a)->Close());
      uecho.Stop();
      echo.Stop();
      front.l.Close();
      for (auto& s : state->sessions) s->Close();
    });
  }

  // Early data in the protocol header (the "ed" form of the path and a named
  // header) and behind the path.
  struct EarlyCase {
    std::string name;
    std::string ws_opts;
  };
  // The first two cases keep the path bare: "ed=2048" is read as the limit and removed from the
  // target, and a named header carries the data itself. The last two name no header, so the data
  // goes behind the path.
  const std::vector<EarlyCase> early = {
      {"ed query", "{path: \"/vm?ed=2048\"}"},
      {"header", "{path: /vm, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}"},
      {"path", "{path: /vm, max-early-data: 2048}"},
      {"path with query", "{path: \"/vm?k=v\", max-early-data: 100}"},
  };
  for (const auto& c : early) {
    SCOPED_TRACE(c.name);
    auto targets = std::make_shared<std::vector<std::string>>();
    RunTask([&](auto ex) -> Task<void> {
      Front front(ex, [targets, v2port](net::ConnPtr c) { return ServeWebsocket(targets, v2port, std::move(c)); });
      auto a = VmessFromYAML(entry + "port: " + std::to_string(front.Port()) + ", network: ws, ws-opts: " + c.ws_opts + "}");
      EXPECT_TRUE(a) << a.error().Text();
      if (!a) co_return;
      sstest::EchoServer echo(ex);
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      auto conn = co_await (*a)->DialContext(context::Context::Background(), m);
      EXPECT_TRUE(conn) << conn.error().Text();
      if (conn) {
        // No request has gone out before the first write.
        EXPECT_TRUE(targets->empty());
        (void)(*conn)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
        // Far more than any of the limits, so the larger part has to follow as frames and join the
        // early bytes without a gap or a repeat.
        const Bytes payload = sstest::Payload(20000, 1);
        EXPECT_TRUE(co_await sstest::RoundTrip(**conn, payload) == payload);
        (void)(*conn)->Close();
      }
      echo.Stop();
      front.l.Close();
    });
    // Exactly one upgrade may be sent, early data or not. The assertion also guards front() below
    // against an empty list.
    ASSERT_EQ(targets->size(), 1u);
    const std::string& target = targets->front();
    if (c.name == "path with query") {
      // The early data follows the whole configured path, query included.
      EXPECT_TRUE(target.starts_with("/vm?k=v")) << target;
      // A full 100 bytes of early data make 134 base64 characters without padding, 141 with the 7
      // of the path. The bare path would stay far below the bound.
      EXPECT_GT(target.size(), 100u);
    } else if (c.name != "path") {
      EXPECT_EQ(target, "/vm");
    }
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
