/*
 * Checks the wire functions against fixed vectors, the refusals of both factories, and whole
 * sessions over loopback sockets. In a session the client and server coroutines share one
 * io_context, and an openssl s_server process plays the handshake server. The server side echoes
 * exactly two messages and the client side sends two, so a change to one side's count of reads and
 * writes needs the same change on the other. Results go through references into objects that
 * outlive io.run() and are checked after it returns.
 */
#include "transport/sing-shadowtls/shadowtls.h"

#include <gtest/gtest.h>

#include "common/net/socket/tcp_conn.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"
#include "transport/sing-shadowtls/option.h"
#include "transport/sing-shadowtls/wire.h"
#include "testing/peer.h"

namespace zentra::transport::sing_shadowtls {
namespace {

using common::net::socket::TcpConn;
using common::net::socket::TcpListener;
namespace tls = component::tls;

// Turns hex digits into bytes, skipping spaces between pairs; a single digit left at the end is
// ignored.
std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Stepping back one before the loop adds two moves just past the space: in "01 02" the index
      // goes from 2 to 1 and then to 3. At index 0 the unsigned value wraps and still lands on 1.
      --i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Both ends are included, so Range(0x20, 0x3f) gives 32 bytes, the length of a TLS random.
std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The protocol notes' vectors (password "password", HMAC-SHA1).
TEST(ShadowTLSWire, Vectors) {
  const std::string pw = "password";
  // The length field 0x4b is 75, and with the 4-byte handshake header that makes the 79 bytes
  // asserted below. The session ID is 28 counting bytes followed by 4 zero bytes that hold the
  // tag's place.
  std::string hello = Unhex("0100004b0303") + std::string(32, '\0') + "\x20" + Range(0, 0x1b) + std::string(4, '\0') +
                      Unhex("000213010100") + std::string(2, '\0');
  ASSERT_EQ(hello.size(), 79u);
  EXPECT_EQ(HelloTag(pw, hello), Unhex("82940ec2"));
  std::string signed_hello = hello;
  // The session ID starts at offset 39, so its last 4 bytes start at 39 + 28 = 67.
  signed_hello.replace(67, 4, Unhex("82940ec2"));
  EXPECT_TRUE(HelloAuthentic(pw, signed_hello));
  EXPECT_FALSE(HelloAuthentic("other", signed_hello));

  const std::string sr = Range(0x20, 0x3f);
  EXPECT_EQ(XorKey(pw, sr), Unhex("734642578fb0a21e9cf8fc0d41e819170a003b9834cdce230b7058a8fb37056b"));
  // At 40 bytes the fragment is longer than the 32-byte key, so the last 8 bytes test that the key
  // repeats. The record length is 0x2c, or 44: the 4-byte tag and the fragment.
  std::string fragment = Range(0, 0x27);
  XorInPlace(fragment, XorKey(pw, sr));
  RunningHmac sr_mac(pw);
  sr_mac.Update(sr);
  sr_mac.Update(fragment);
  EXPECT_EQ(AppDataRecord(sr_mac.Tag() + fragment),
            Unhex("170303002c15225ebc734740548bb5a41994f1f6064de517181a11298b20d8d834136942b3e72a1b7453676074ab958439"));

  RunningHmac c(pw), s(pw);
  c.Update(sr + "C");
  s.Update(sr + "S");
  // Copied before anything is sealed, because sealing advances `c` and the reader has to start
  // from the same state as the sender.
  RunningHmac c_reader = c;
  EXPECT_EQ(SealFrame(c, "hello"), Unhex("1703030009b01529a568656c6c6f"));
  EXPECT_EQ(SealFrame(c, "world"), Unhex("1703030009d0051842776f726c64"));
  EXPECT_EQ(SealFrame(s, "hi"), Unhex("17030300067576ca6b6869"));
  // The receiver mirrors the sender; a frame out of order fails and leaves
  // the state alone.
  std::string data;
  EXPECT_FALSE(OpenFrame(c_reader, Unhex("d0051842776f726c64"), data));
  EXPECT_TRUE(OpenFrame(c_reader, Unhex("b01529a568656c6c6f"), data));
  EXPECT_EQ(data, "hello");
  EXPECT_TRUE(OpenFrame(c_reader, Unhex("d0051842776f726c64"), data));

  RunningHmac v2(pw);
  // Version 2 tags whole records, so the 5-byte record header is part of the input along with its
  // 4-byte body.
  v2.Update(Unhex("160303000402000000"));
  EXPECT_EQ(v2.Tag(kV2TagSize), Unhex("fa3c87ba54a58529"));
}

TEST(ShadowTLSService, Refusals) {
  struct Case {
    ServiceConfig config;
    const char* want;
  };
  auto base = [](int v) {
    ServiceConfig c;
    c.version = v;
    c.password = "p";
    c.handshake.address = "example.com:443";
    return c;
  };
  // No case from base() has users, but only version 3 asks for them, so versions 4 and 0 get as
  // far as the range check.
  ServiceConfig no_users = base(3);
  ServiceConfig bad_version = base(4);
  ServiceConfig zero_version = base(0);
  ServiceConfig no_handshake = base(2);
  no_handshake.handshake.address = "";
  // The empty address that is refused for version 2 passes here, because a version 3 service with
  // a wildcard can take the address from the client's server name.
  ServiceConfig wildcard = base(3);
  wildcard.users = {{"u", "p"}};
  wildcard.handshake.address = "";
  wildcard.wildcard_sni = WildcardSNI::kAll;
  EXPECT_EQ(NewService(no_users).error().Text(), "missing users");
  EXPECT_EQ(NewService(bad_version).error().Text(), "unknown protocol version: 4");
  EXPECT_EQ(NewService(zero_version).error().Text(), "unknown protocol version: 0");
  EXPECT_EQ(NewService(no_handshake).error().Text(), "missing default handshake information");
  EXPECT_TRUE(NewService(wildcard));
  ClientConfig five;
  five.version = 5;
  EXPECT_EQ(NewClient(five).error().Text(), "unknown protocol version: 5");
}

// Writes a fresh certificate and key to files for openssl and keeps the DER form to compare with
// what a client receives. It has to outlive the peer process that is given the paths.
struct PeerKeys {
  PeerKeys() {
    auto pem = component::ca::NewRandomTLSKeyPair("p256");
    cert = dir.Write("cert.pem", pem->certificate_pem);
    key = dir.Write("key.pem", pem->private_key_pem);
    der = tls::CertificateDER(tls::ParseCertificatesPEM(pem->certificate_pem).front().get());
  }
  testing::TempDir dir;
  std::string cert, key, der;
};

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Our server: each accepted stream that authenticates is echoed back.
Task<void> ServeShadow(TcpListener& listener, std::shared_ptr<Service> service, int connections, std::string& user) {
  for (int i = 0; i < connections; ++i) {
    auto accepted = co_await listener.Accept();
    if (!accepted) co_return;
    auto got = co_await service->Handle(context::Context::Background(), std::move(*accepted));
    // A connection that was only relayed has no stream, so nothing is echoed and `user` keeps its
    // earlier value. The probing test relies on this.
    if (!got || !got->conn) continue;
    user = got->user;
    std::array<std::byte, 4096> buf;
    auto n = co_await got->conn->Read(buf);
    if (n) co_await got->conn->Write(std::span(buf.data(), *n));
    // The second read goes through the data phase of the stream, after the first message has been
    // delivered.
    auto more = co_await got->conn->Read(buf);
    if (more) co_await got->conn->Write(std::span(buf.data(), *more));
    (void)got->conn->Close();
  }
}

struct ShadowRun {
  Result<void> dial;
  std::string echoed;
  std::string user;
  std::string hello;  // the client's first write: its hello record
};

// Keeps the first write that passes through.
class FirstWrite final : public net::ForwardConn<net::Conn> {
 public:
  FirstWrite(net::ConnPtr inner, std::string& first) : ForwardConn(std::move(inner)), first_(first) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    // Only the first write is kept, since `first_` is no longer empty afterwards. The string
    // belongs to the caller and must outlive this connection.
    if (first_.empty()) first_.assign(reinterpret_cast<const char*>(from.data()), from.size());
    return inner_->Write(from);
  }

 private:
  std::string& first_;
};

// Whether a hello record's first cipher suite is a GREASE value, as a
// browser's hello has and a plain library hello has not.
bool FirstSuiteIsGrease(const std::string& record) {
  // Adds up the record header (5), handshake header (4), version (2) and random (32), which puts
  // the session ID's length byte at offset 43. With a 32-byte session ID the first suite is at 43
  // + 1 + 32 + 2 = 78, the last 2 being the length of the suite list.
  const std::size_t sid = 5 + 4 + 2 + 32;
  if (record.size() < sid + 1) return false;
  const std::size_t suites = sid + 1 + static_cast<std::uint8_t>(record[sid]) + 2;
  if (record.size() < suites + 2) return false;
  // GREASE suites have two equal bytes that end in the digit a, such as 0x1a1a; 0x1301 fails on
  // both counts.
  return (static_cast<std::uint8_t>(record[suites]) & 0x0f) == 0x0a && record[suites] == record[suites + 1];
}

ShadowRun RunShadow(const ServiceConfig& service_config, const ShadowTLSOption& option) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client coroutine gets through LocalAddr().
  auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  auto service = NewService(service_config);
  EXPECT_TRUE(service) << service.error().Text();
  ShadowRun out;
  asio::co_spawn(io, ServeShadow(*listener, *service, 1, out.user), asio::detached);
  asio::co_spawn(
      io,
      [](net::Addr at, ShadowTLSOption opt, ShadowRun& o) -> Task<void> {
        auto dialed = co_await TcpConn::Dial(at);
        auto recorded = std::make_unique<FirstWrite>(std::move(*dialed), o.hello);
        auto conn = co_await NewShadowTLS(context::Context::Background(), std::move(recorded), opt);
        if (!conn) {
          o.dial = Fail(conn.error());
          co_return;
        }
        // Two writes: the first frame switches, the second rides the data phase.
        co_await (*conn)->Write(AsBytes("ping "));
        std::array<std::byte, 64> buf;
        // Waiting for the echo before the second write keeps the messages apart; sent together,
        // they could arrive in a single read on the other side.
        auto n = co_await (*conn)->Read(buf);
        if (n) o.echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
        co_await (*conn)->Write(AsBytes("pong"));
        n = co_await (*conn)->Read(buf);
        if (n) o.echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
        (void)(*conn)->Close();
      }(listener->LocalAddr(), option, out),
      asio::detached);
  // Returns when both coroutines have finished, so `out` is complete and the references into this
  // frame are no longer used.
  io.run();
  return out;
}

Task<Result<net::ConnPtr>> DialLoopback(const context::Context&, std::string address) {
  const auto colon = address.rfind(':');
  const net::Addr at{"tcp", address.substr(0, colon), static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
  auto c = co_await TcpConn::Dial(at);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(std::move(*c));
}

HandshakeDialer LoopbackDialer() { return &DialLoopback; }

// Our client and our server in each version, with openssl s_server as the
// handshake server (TLS 1.2 for version 1, TLS 1.3 for version 3).
TEST(ShadowTLS, EachVersionThroughOpensslHandshakeServer) {
  PeerKeys keys;
  struct Case {
    int version;
    const char* tls_flag;
    const char* fingerprint;
  };
  // Version 1 is paired with TLS 1.2 because its server waits for a handshake record after
  // change_cipher_spec. TLS 1.3 sends its Finished in records of type 0x17, which would not end
  // that wait.
  const Case cases[] = {
      {1, "-tls1_2", "chrome"}, {2, "-tls1_2", "chrome"}, {2, "-tls1_3", "firefox"},
      {3, "-tls1_3", "chrome"}, {3, "-tls1_3", ""},
  };
  for (const auto& tc : cases) {
    const auto port = testing::FreePort();
    testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", keys.cert,
                        "-key", keys.key, "-www", tc.tls_flag},
                       port);
    ASSERT_TRUE(peer.Ready());
    ServiceConfig sc;
    sc.version = tc.version;
    sc.password = "secret";
    // Version 3 looks clients up in `users` while version 2 reads `password`, so the same secret
    // is set in both and one configuration serves each case.
    sc.users = {{"alice", "secret"}};
    sc.handshake.address = "127.0.0.1:" + std::to_string(port);
    sc.dialer = LoopbackDialer();
    ShadowTLSOption opt;
    opt.Password = "secret";
    // The server has neither an entry for this name nor a wildcard, so it dials the loopback
    // address set above.
    opt.Host = "example.com";
    opt.SkipCertVerify = true;
    opt.Version = tc.version;
    opt.ClientFingerprint = tc.fingerprint;
    opt.ALPN = {"h2", "http/1.1"};
    auto run = RunShadow(sc, opt);
    ASSERT_TRUE(run.dial) << tc.version << " " << tc.tls_flag << ": " << run.dial.error().Text();
    EXPECT_EQ(run.echoed, "ping pong") << tc.version << " " << tc.tls_flag;
    if (tc.version == 3) {
      EXPECT_EQ(run.user, "alice");
    }
    // A browser's hello when one is named (version 1 always runs the plain
    // handshake), the plain one otherwise.
    EXPECT_EQ(FirstSuiteIsGrease(run.hello), tc.version != 1 && std::string(tc.fingerprint) == "chrome")
        << tc.version << tc.fingerprint;
  }
}

// Without the password a client is relayed to the handshake server: it sees
// that server's certificate and its pages.
TEST(ShadowTLS, ProberSeesTheHandshakeServer) {
  PeerKeys keys;
  const auto port = testing::FreePort();
  testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", keys.cert,
                      "-key", keys.key, "-www", "-tls1_3"},
                     port);
  ASSERT_TRUE(peer.Ready());
  ServiceConfig sc;
  sc.version = 3;
  sc.users = {{"alice", "secret"}};
  sc.handshake.address = "127.0.0.1:" + std::to_string(port);
  sc.dialer = LoopbackDialer();
  asio::io_context io;
  auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  std::string user;
  asio::co_spawn(io, ServeShadow(*listener, *NewService(sc), 1, user), asio::detached);
  std::string page;
  std::string leaf;
  asio::co_spawn(
      io,
      [](net::Addr at, std::string& page, std::string& leaf) -> Task<void> {
        auto dialed = co_await TcpConn::Dial(at);
        tls::Config c;
        c.insecure_skip_verify = true;
        // This is an ordinary TLS client with no ShadowTLS step, so its session ID carries no tag
        // that fits alice's password.
        auto conn = tls::UClient(std::move(*dialed), c, tls::GetFingerprint("chrome").first);
        if (!co_await conn->Handshake()) co_return;
        leaf = conn->State().peer_certificates.front();
        co_await conn->Write(AsBytes("GET / HTTP/1.0\r\n\r\n"));
        std::array<std::byte, 4096> buf;
        // Reads on until a read fails, because the page may come in several pieces.
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n) break;
          page.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (void)conn->Close();
      }(listener->LocalAddr(), page, leaf),
      asio::detached);
  io.run();
  // Equal certificates show that the handshake ran with the openssl peer through our server; the
  // empty user below shows that no stream was handed over.
  EXPECT_EQ(leaf, keys.der);
  EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
  EXPECT_TRUE(user.empty());
}

}  // namespace
}  // namespace zentra::transport::sing_shadowtls
