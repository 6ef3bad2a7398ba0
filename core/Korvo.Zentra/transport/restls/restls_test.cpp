#include "transport/restls/restls.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/coro/semaphore.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "component/ca/ca.h"
#include "component/tls/hello.h"
#include "component/tls/wire.h"
#include "testing/bytes.h"
#include "testing/peer.h"
#include "testing/read.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::restls {
namespace {

using common::net::socket::TcpConn;
using common::net::socket::TcpListener;
namespace core = tls::core;

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The protocol notes' vectors (HMAC-SHA256 keyed with the password).
TEST(RestlsWire, Vectors) {
  core::ClientHello h;
  h.random = std::string(32, '\0');
  h.session_id = std::string(32, '\0');
  h.suites = {0x1301};
  core::wire::Writer ks;
  const auto l = ks.Open(2);
  ks.U16(0x001d).Vec(2, Range(0x40, 0x5f));
  ks.Close(l);
  h.extensions = {{core::kExtKeyShare, ks.Take()}};
  h.Marshal();
  EXPECT_EQ(Tls13SessionProof("password", h.raw), Unhex("c7d4b15baaa7c3a289d61eb638d32eb2"));
  const std::string mask = ServerProofMask("password", Range(0x20, 0x3f));
  EXPECT_EQ(mask, Unhex("1eca56fa069752a44895eaf055cd475b"));
  std::string fragment = Range(0xa0, 0xaf);
  for (std::size_t i = 0; i < 16; ++i) fragment[i] ^= mask[i];
  EXPECT_EQ(fragment, Unhex("be6bf459a232f403e03c405bf960e9f4"));
}

TEST(RestlsConfig, ScriptsAndHints) {
  auto def = NewConfig("example.com", "pw", "TLS13", "", "");
  ASSERT_TRUE(def);
  ASSERT_EQ(def->script.size(), 5u);
  EXPECT_GE(def->script[0].base, 250);
  EXPECT_LE(def->script[0].base, 350);
  EXPECT_FALSE(def->script[0].per_connection);
  EXPECT_EQ(def->script[0].response, 1);
  EXPECT_TRUE(def->script[1].per_connection);
  EXPECT_EQ(def->script[1].base, 350);
  EXPECT_EQ(def->script[1].range, 100);
  EXPECT_EQ(def->script[2].response, 0);
  EXPECT_EQ(def->hello->client, "Chrome");
  auto example = ParseScript("200?10,300~50,70<2,100~1000<1");
  ASSERT_TRUE(example);
  EXPECT_EQ(example->size(), 4u);
  EXPECT_EQ((*example)[2].base, 70);
  EXPECT_EQ((*example)[2].response, 2);
  EXPECT_EQ((*example)[3].range, 1000);
  EXPECT_EQ(NewConfig("h", "pw", "tls14", "", "").error().Text(),
            "invalid version hint: should be either tls12 or tls13");
  EXPECT_FALSE(NewConfig("h", "pw", "tls12", "100!", ""));
  EXPECT_EQ(NewConfig("h", "pw", "tls12", "", "safari")->hello->client, "Safari");
  EXPECT_EQ(NewConfig("h", "pw", "tls12", "", "nonsense")->hello->client, "Chrome");
}

TEST(RestlsWire, RecordsRoundTripAndRefuseTampering) {
  Direction a{"pw", "sr", kToServerMagic}, b{"pw", "sr", kToServerMagic};
  const std::string rec = SealRecord(a, "hello", 20, kResponseCommand | 2, "fin");
  auto opened = OpenRecord(b, std::string_view(rec).substr(5), "fin");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->data, "hello");
  EXPECT_EQ(opened->command, kResponseCommand | 2);
  const std::string next = SealRecord(a, "x", 0, 0);
  std::string tampered = next;
  tampered.back() ^= 1;
  EXPECT_FALSE(OpenRecord(b, std::string_view(tampered).substr(5)));
  EXPECT_TRUE(OpenRecord(b, std::string_view(next).substr(5)));
  // A replayed record no longer matches the counter.
  EXPECT_FALSE(OpenRecord(b, std::string_view(next).substr(5)));
}

// ---- the test-only server ----

struct Wire {
  std::string buf;
};

Task<Result<std::pair<std::uint8_t, std::string>>> NextRecord(net::Conn& c, Wire& w) {
  std::array<std::byte, 16384> chunk;
  for (;;) {
    if (w.buf.size() >= 5) {
      const std::size_t len = (static_cast<std::uint8_t>(w.buf[3]) << 8) | static_cast<std::uint8_t>(w.buf[4]);
      if (w.buf.size() >= 5 + len) {
        std::string raw = w.buf.substr(0, 5 + len);
        w.buf.erase(0, 5 + len);
        co_return std::pair{static_cast<std::uint8_t>(raw[0]), std::move(raw)};
      }
    }
    auto n = co_await c.Read(chunk);
    if (!n) co_return Fail(n.error());
    w.buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

struct ServerSeen {
  bool authenticated = false;
  bool switched = false;
  std::vector<std::size_t> data_record_sizes;
  int close_notify_type = 0;  // the outer type of the client's close-notify
};

struct Shared {
  std::string sr;
  bool authed = false;
  bool switched = false;
  // The client's TLS 1.3 Finished went to the real server: what the real
  // server sends after it (its session tickets) never reaches the client,
  // whose stream holds only Restls records from then on.
  bool client_finished = false;
  common::coro::Semaphore relay_done{0};  // released when RealToClient ends
};

// Relays the real server's handshake to the client, altering the proof
// record. It ends with the real server's part of the handshake: after the
// TLS 1.2 Finished (the proof record), or once the client's TLS 1.3 Finished
// went to the real server.
Task<void> RealToClient(net::Conn& real, net::Conn& client, std::string pw, bool tls13, Shared& s) {
  Wire w;
  bool ccs = false, altered = false;
  for (;;) {
    auto rec = co_await NextRecord(real, w);
    if (!rec || s.switched || s.client_finished) break;
    auto& [type, raw] = *rec;
    if (type == 0x16 && s.sr.empty()) s.sr = raw.substr(5 + 6, 32);
    if (type == 0x14) ccs = true;
    const bool proof_record = !altered && ((tls13 && type == 0x17) || (!tls13 && ccs && type == 0x16));
    if (proof_record) {
      altered = true;
      if (s.authed) {
        const std::string mask = ServerProofMask(pw, s.sr);
        for (std::size_t i = 0; i < 16 && 5 + i < raw.size(); ++i) raw[5 + i] ^= mask[i];
      }
    }
    if (!co_await client.Write(AsBytes(raw))) break;
    if (proof_record && !tls13) break;
  }
  s.relay_done.Release();
}

// The client's side of the test server: relays the client's handshake to
// the real server, checks the client's proof and, at the first valid data
// record, switches and echoes each record's data until the client goes.
Task<void> ClientToReal(net::Conn& client, net::Conn& real, Wire& cw, const std::string& pw, bool tls13,
                        const std::string& sid, Shared& s, ServerSeen& seen) {
  bool ccs = false;
  std::string finished;
  for (;;) {
    auto rec = co_await NextRecord(client, cw);
    if (!rec) co_return;
    auto& [type, raw] = *rec;
    if (!tls13 && type == 0x16 && !ccs && raw.size() > 9 && static_cast<std::uint8_t>(raw[5]) == 0x10) {
      // ClientKeyExchange: the public key proves the first half of the session ID.
      const std::string pub = raw.substr(10, static_cast<std::uint8_t>(raw[9]));
      s.authed = sid == Tls12SessionProof(pw, pub);
    }
    if (type == 0x14) ccs = true;
    if (s.authed && ccs && type == 0x17 && (!tls13 || !finished.empty())) {
      Direction in{pw, s.sr, kToServerMagic};
      auto opened = OpenRecord(in, std::string_view(raw).substr(5), finished);
      if (opened) {
        s.switched = true;
        seen.switched = true;
        (void)real.Close();
        seen.data_record_sizes.push_back(raw.size() - 5);
        Direction out{pw, s.sr, kToClientMagic};
        std::string pending = opened->data;
        std::uint16_t command = opened->command;
        for (;;) {
          std::string reply = SealRecord(out, pending, 0, 0);
          for (int i = 0; i < (command & 0xFF); ++i) reply += SealRecord(out, "", 7, 0);
          // A failed write ends the echo: the client is gone (and a socket
          // that failed a write may never report itself writable again).
          if (!co_await client.Write(AsBytes(reply))) break;
          auto more = co_await NextRecord(client, cw);
          if (!more) break;
          seen.data_record_sizes.push_back(more->second.size() - 5);
          auto o = OpenRecord(in, std::string_view(more->second).substr(5));
          if (!o) break;
          if (o->command == kAlertCommand) {
            if (o->data == kCloseNotify) seen.close_notify_type = more->first;
            break;
          }
          pending = o->data;
          command = o->command;
        }
        seen.authenticated = true;
        co_return;
      }
    }
    if (tls13 && ccs && type == 0x17 && finished.empty()) {
      finished = raw;
      s.client_finished = true;
    }
    if (!co_await real.Write(AsBytes(raw))) co_return;
  }
}

// Relays the client to `real_port` (openssl s_server), checks the client's
// proof, proves itself, switches at the first valid data record and then
// echoes each record's data.
Task<void> ServeRestls(TcpListener& listener, std::string pw, std::uint16_t real_port, bool tls13, ServerSeen& seen) {
  auto accepted = co_await listener.Accept();
  if (!accepted) co_return;
  net::Conn& client = **accepted;
  const net::Addr at{"tcp", "127.0.0.1", real_port};
  auto real = co_await TcpConn::Dial(at);
  if (!real) co_return;
  Wire cw;
  auto ch = co_await NextRecord(client, cw);
  if (!ch) co_return;
  const std::string hello = ch->second.substr(5);
  const std::string sid = hello.substr(39, 32);
  Shared s;
  if (tls13) s.authed = sid.substr(0, 16) == Tls13SessionProof(pw, hello);
  if (!co_await (*real)->Write(AsBytes(ch->second))) co_return;
  // RealToClient uses this frame's connections and `s`: the frame waits for
  // it to end, after closing both connections so that its waits end too.
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, RealToClient(**real, client, pw, tls13, s), asio::detached);
  co_await ClientToReal(client, **real, cw, pw, tls13, sid, s, seen);
  (void)(*real)->Close();
  (void)client.Close();
  co_await s.relay_done.Acquire();
}

struct ClientSeen {
  Result<void> dial;
  std::string echoed;
  Result<void> close_write, again;
  std::string write_after;
  std::string read_after;
};

Task<void> DriveRestls(net::Addr at, Config config, std::string payload, ClientSeen& out) {
  auto dialed = co_await TcpConn::Dial(at);
  if (!dialed) co_return;
  auto conn = co_await NewRestls(context::Context::Background(), std::move(*dialed), config);
  if (!conn) {
    out.dial = Fail(conn.error());
    co_return;
  }
  co_await (*conn)->Write(AsBytes(payload));
  std::array<std::byte, 8192> buf;
  while (out.echoed.size() < payload.size()) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    out.echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Ending our side: the server sees close-notify and goes, we read the end.
  auto& half = dynamic_cast<net::HalfCloser&>(**conn);
  out.close_write = half.CloseWrite();
  out.again = half.CloseWrite();
  auto w = co_await (*conn)->Write(AsBytes("late"));
  out.write_after = w ? "written" : w.error().Text();
  auto r = co_await (*conn)->Read(buf);
  out.read_after = r ? "data" : r.error().Text();
  (void)(*conn)->Close();
}

// Our client through the test server to openssl s_server, TLS 1.3 and 1.2;
// the first records follow the default script.
TEST(Restls, ThroughTestServerToOpenssl) {
  testing::TempDir dir;
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  const auto cert = dir.Write("cert.pem", pem->certificate_pem);
  const auto key = dir.Write("key.pem", pem->private_key_pem);
  for (bool tls13 : {true, false}) {
    SCOPED_TRACE(tls13);
    const auto port = testing::FreePort();
    testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key",
                        key, "-www", tls13 ? "-tls1_3" : "-tls1_2"},
                       port);
    ASSERT_TRUE(peer.Ready());
    auto config = NewConfig("example.com", "restls-password", tls13 ? "tls13" : "tls12", "", "chrome");
    ASSERT_TRUE(config);
    ServerSeen seen;
    ClientSeen client;
    const std::string payload(3000, 'r');
    // Bounded: a wait that never ends fails the test, naming this line.
    common::net::socket::RunTask([&](auto ex) -> Task<void> {
      auto listener = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
      if (!listener) co_return;
      common::coro::Semaphore served{0};
      // The tasks are made outside the co_await expressions: g++ 12
      // mishandles temporaries inside them.
      asio::co_spawn(ex, [&]() -> Task<void> {
        auto serve = ServeRestls(*listener, "restls-password", port, tls13, seen);
        co_await std::move(serve);
        served.Release();
      }, asio::detached);
      auto drive = DriveRestls(listener->LocalAddr(), *config, payload, client);
      co_await std::move(drive);
      listener->Close();  // ends a server still waiting for its client
      co_await served.Acquire();
    });
    ASSERT_TRUE(client.dial) << client.dial.error().Text();
    EXPECT_TRUE(seen.switched);
    EXPECT_EQ(client.echoed, payload);
    ASSERT_GE(seen.data_record_sizes.size(), 3u);
    EXPECT_GE(seen.data_record_sizes[0], 12u + 250u);
    EXPECT_LE(seen.data_record_sizes[0], 12u + 350u);
    EXPECT_GE(seen.data_record_sizes[1], 12u + 350u);
    EXPECT_LE(seen.data_record_sizes[1], 12u + 450u);
    EXPECT_TRUE(client.close_write);
    EXPECT_TRUE(client.again);
    EXPECT_EQ(seen.close_notify_type, tls13 ? 0x17 : 0x15);
    EXPECT_EQ(client.write_after, "tls: protocol is shutdown");
    EXPECT_EQ(client.read_after, "EOF");
  }
}

// A connection without a completed handshake has no session to end.
TEST(Restls, CloseWriteBeforeHandshake) {
  auto config = NewConfig("example.com", "pw", "tls13", "", "");
  Result<void> got;
  common::net::socket::RunTask([&](auto ex) -> Task<void> {
    auto listener = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    if (!listener) co_return;
    auto dialed = co_await TcpConn::Dial(listener->LocalAddr());
    if (!dialed) co_return;
    Conn c(ex, std::move(*dialed), "", *config, "", "", true);
    got = c.CloseWrite();
    (void)c.Close();
    listener->Close();
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "tls: CloseWrite called before handshake complete");
}

// A real TLS server without Restls in front proves nothing: the client fails.
TEST(Restls, PlainServerIsRefused) {
  testing::TempDir dir;
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  const auto cert = dir.Write("cert.pem", pem->certificate_pem);
  const auto key = dir.Write("key.pem", pem->private_key_pem);
  const auto port = testing::FreePort();
  testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
                      "-www", "-tls1_3"},
                     port);
  ASSERT_TRUE(peer.Ready());
  auto config = NewConfig("example.com", "pw", "tls13", "", "");
  ClientSeen client;
  common::net::socket::RunTask([&](auto) -> Task<void> {
    auto drive = DriveRestls({"tcp", "127.0.0.1", port}, *config, "x", client);
    co_await std::move(drive);
  });
  ASSERT_FALSE(client.dial);
  EXPECT_EQ(client.dial.error().Text(), "restls: the server did not prove it knows the password");
}


// A server that answers a client's Response request from its reader while
// its own writer holds the connection, as a plain implementation does:
// each record it sends asks for one answer, and it reads what the client
// sent. It gives what it read.
Task<std::vector<std::byte>> ServeBulk(net::Conn& conn, const std::string& sr, const std::vector<std::byte>& out,
                                       std::size_t want) {
  using namespace boost::asio::experimental::awaitable_operators;
  Direction send{"pw", sr, kToClientMagic}, recv{"pw", sr, kToServerMagic};
  common::coro::Semaphore mu{1};
  auto write = [&]() -> Task<void> {
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t n = std::min<std::size_t>(16000, out.size() - at);
      co_await mu.Acquire();
      const std::string rec = SealRecord(
          send, std::string_view(reinterpret_cast<const char*>(out.data()) + at, n), 0, kResponseCommand | 1);
      auto w = co_await conn.Write(AsBytes(rec));
      mu.Release();
      EXPECT_TRUE(w) << w.error().Text();
      if (!w) co_return;
      at += n;
    }
  };
  auto read = [&]() -> Task<std::vector<std::byte>> {
    std::vector<std::byte> got;
    Wire wire;
    while (got.size() < want) {
      auto rec = co_await NextRecord(conn, wire);
      if (!rec) break;
      auto opened = OpenRecord(recv, std::string_view(rec->second).substr(5));
      EXPECT_TRUE(opened);
      if (!opened) break;
      if ((opened->command & 0xFF00) == kResponseCommand) {
        co_await mu.Acquire();
        std::string answer;
        for (int i = 0; i < (opened->command & 0xFF); ++i) answer += SealRecord(send, "", 3, 0);
        auto w = co_await conn.Write(AsBytes(answer));
        mu.Release();
        if (!w) break;
      }
      const auto* data = reinterpret_cast<const std::byte*>(opened->data.data());
      got.insert(got.end(), data, data + opened->data.size());
    }
    co_return got;
  };
  co_return co_await (write() && read());
}

// Both ends write and read bulk at once over sockets that fill up, every
// record of both asking for an answer: the client's read answers behind the
// records its writer sealed, without waiting for that writer, which waits
// for the server to read. The counters check the order: a record out of
// place fails to open.
TEST(Restls, BulkBothWaysAtOnceOverFullSockets) {
  const std::string sr(32, 's');
  std::string script;
  for (int i = 0; i < 400; ++i) script += (i ? "," : "") + std::string("16000<1");
  auto config = NewConfig("example.com", "pw", "tls13", script, "");
  ASSERT_TRUE(config);
  const auto to_server = testing::Pattern(3 << 20, 1);
  const auto to_client = testing::Pattern(3 << 20, 2);
  std::vector<std::byte> client_got, server_got;
  common::net::socket::RunTask([&](auto ex) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [dialled, accepted] = co_await common::net::socket::SmallBufferPair();
    Conn client(ex, std::move(dialled), "", *config, sr, "", true);
    auto send = [&]() -> Task<void> {
      for (std::size_t at = 0; at < to_server.size();) {
        const std::size_t n = std::min<std::size_t>(100000, to_server.size() - at);
        auto w = co_await client.Write(std::span(to_server).subspan(at, n));
        EXPECT_TRUE(w) << w.error().Text();
        if (!w) co_return;
        at += n;
      }
    };
    auto serve = ServeBulk(*accepted, sr, to_client, to_server.size());
    auto receive = testing::ReadUpTo<std::vector<std::byte>>(client, to_client.size());
    auto [got_by_server, got_by_client] = co_await (std::move(serve) && send() && std::move(receive));
    server_got = std::move(got_by_server);
    client_got = std::move(got_by_client);
    (void)client.Close();
    (void)accepted->Close();
  });
  EXPECT_EQ(server_got.size(), to_server.size());
  EXPECT_TRUE(server_got == to_server);
  EXPECT_EQ(client_got.size(), to_client.size());
  EXPECT_TRUE(client_got == to_client);
}

}  // namespace
}  // namespace zentra::transport::restls
