// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/shadowsocks/core/method.h"

#include <gtest/gtest.h>

#include "common/net/packet_conn.h"
#include "common/net/socket/loopback.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::transport::shadowsocks::core {
namespace {

namespace net = common::net;
using net::socket::RunTask;
using sstest::Bytes;

// Runs `Method::New` without any network and compares error texts. The rows cover each branch of
// the name search, names in the wrong case, empty passwords and the key errors of the 2022
// methods.
TEST(ShadowsocksMethod, NamesAndPasswords) {
  struct Case {
    const char* name;
    const char* password;
    const char* err;
  };
  // "AES-128-GCM" fails here although `PickCipher` ignores case, because `Method::New` matches
  // names exactly.
  const Case cases[] = {
      {"aes-128-gcm", "pw", ""},
      {"xchacha20-ietf-poly1305", "pw", ""},
      {"aes-256-ccm", "pw", ""},
      {"rc4-md5", "pw", ""},
      {"none", "", ""},
      {"AES-128-GCM", "pw", "unknown method: AES-128-GCM"},
      {"aes-128-gcm", "", "missing password"},
      {"chacha20", "", "missing password"},
      {"bf-cfb", "pw", "unknown method: bf-cfb"},
      {"aegis-128l", "pw", ""},
      {"aegis-256", "", "missing password"},
      {"aes-256-gcm-siv", "pw", ""},
      {"deoxys-ii-256-128", "pw", ""},
      {"ascon128a", "pw", ""},
      {"lea-128-gcm", "pw", ""},
      {"rabbit128-poly1305", "pw", ""},
      {"lea-192-gcm", "", "missing password"},
      {"aez-384", "pw", ""},
      {"chacha8-ietf-poly1305", "pw", ""},
      {"xchacha8-ietf-poly1305", "pw", ""},
      {"xchacha8-ietf-poly1305", "", "missing password"},
      // The 2022 methods read base64 keys of the method's length.
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", ""},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==:AAECAwQFBgcICQoLDA0ODw==", ""},
      {"2022-blake3-aes-128-gcm", "", "missing password"},
      {"2022-blake3-aes-128-gcm", "not*base64", "decode key: illegal base64 data at input byte 3"},
      {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODw==", "bad key length, required 32, got 16"},
      {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODw==:AAECAwQFBgcICQoLDA0ODw==",
       "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {"2022-blake3-chacha8-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", ""},
  };
  for (const auto& c : cases) {
    auto m = Method::New(c.name, c.password);
    EXPECT_EQ(m ? "" : m.error().Text(), c.err) << c.name;
  }
}

// The text is a valid IPv4 address and port, so the parse result is dereferenced directly.
socks5::Addr Target(std::uint16_t port) { return *socks5::ParseAddr("127.0.0.1:" + std::to_string(port)); }

// A payload goes to a loopback echo server through ss-server and comes back
// whole, for every cipher family and both ways of sending the request.
TEST(ShadowsocksMethod, StreamsThroughSsServer) {
  // Without the program the test returns early and counts as passed.
  if (!sstest::Installed("/usr/bin/ss-server", "shadowsocks-libev")) return;
  const char* methods[] = {"aes-128-gcm",   "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                           "aes-256-cfb",   "aes-128-ctr", "rc4-md5",                "chacha20-ietf",
                           "aes-192-gcm",   "chacha20"};
  // The AEAD stream format holds at most 16383 payload bytes in a chunk, so this payload needs at
  // least 19 chunks and exercises splitting and joining.
  const Bytes payload = sstest::Payload(300000);
  bool early = false;
  for (const char* name : methods) {
    SCOPED_TRACE(name);
    // Flips before use: the first method sends its request early, the second dials at once, and so
    // on. In the present order both AEAD and stream ciphers get both ways; inserting a name shifts
    // the ones after it.
    early = !early;
    const auto port = sstest::FreePort();
    auto server = sstest::SsServer(port, name, "peer-password");
    ASSERT_TRUE(server->Ready());
    auto method = *Method::New(name, "peer-password");
    // Declared outside the coroutine so the result can be checked after `RunTask` returns.
    Bytes back;
    // Inside the coroutine only `EXPECT_` macros are used: the `ASSERT_` ones contain a plain
    // `return`, which a coroutine does not allow.
    RunTask([&](auto ex) -> Task<void> {
      sstest::EchoServer echo(ex);
      // Temporaries stay out of co_await expressions: g++ 12 mishandles them.
      const net::Addr server_addr{"tcp", "127.0.0.1", port};
      const auto target = Target(echo.Port());
      auto tcp = co_await net::socket::TcpConn::Dial(server_addr);
      EXPECT_TRUE(tcp);
      if (tcp) {
        net::ConnPtr c;
        if (early) {
          // Nothing is sent to the server yet; the request leaves with the first write of
          // `RoundTrip`.
          c = method->DialEarlyConn(std::move(*tcp), target);
        } else {
          auto dialed = co_await method->DialConn(std::move(*tcp), target);
          EXPECT_TRUE(dialed);
          if (dialed) c = std::move(*dialed);
        }
        // `c` is empty when dialing failed. `back` then stays empty and the comparison after the
        // task fails.
        if (c) {
          back = co_await sstest::RoundTrip(*c, payload);
          (void)c->Close();
        }
      }
      // Reached after a failed dial too, since failures fall through the nested conditions instead
      // of leaving the coroutine.
      echo.Stop();
    });
    // Compares inside `EXPECT_TRUE` so a mismatch prints two sizes rather than both payloads.
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes back";
  }
}

TEST(ShadowsocksMethod, DatagramsThroughSsServer) {
  if (!sstest::Installed("/usr/bin/ss-server", "shadowsocks-libev")) return;
  for (const char* name : {"aes-128-gcm", "chacha20-ietf-poly1305", "chacha20-ietf", "aes-256-cfb"}) {
    SCOPED_TRACE(name);
    const auto port = sstest::FreePort();
    // `-u` turns on UDP relaying in ss-server, which otherwise handles TCP only.
    auto server = sstest::SsServer(port, name, "udp-password", {"-u"});
    ASSERT_TRUE(server->Ready());
    auto method = *Method::New(name, "udp-password");
    std::vector<Bytes> back;
    Bytes last_seen;
    net::Addr from;
    RunTask([&](auto ex) -> Task<void> {
      sstest::UdpEchoServer echo(ex);
      // Port 0 lets the system choose a free local port.
      auto sock = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
      // Two addresses are in play: the relay's port is fixed here for the whole connection, while
      // `dest` below is the echo server and travels inside each datagram.
      auto pc = method->DialPacketConn(net::NewEnhancePacketConn(std::move(*sock)), net::Addr{"udp", "127.0.0.1", port});
      const net::Addr dest{"udp", "127.0.0.1", echo.Port()};
      // Larger than any UDP payload, so a reply fits together with the address that precedes it
      // until `ReadFrom` strips it.
      std::vector<std::byte> buf(65536);
      for (std::size_t size : {1, 700, 1400}) {
        // The size doubles as the generator's second argument, so the checks below can rebuild the
        // same bytes from the size alone.
        const Bytes p = sstest::Payload(size, static_cast<unsigned>(size));
        // UDP may drop a datagram: try a few times with a read deadline.
        for (int attempt = 0; attempt < 5; ++attempt) {
          EXPECT_TRUE(co_await pc->WriteTo(std::as_bytes(std::span(p)), dest));
          (void)pc->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
          auto got = co_await pc->ReadFrom(buf);
          // A timeout leads to another send, as the datagram may be lost in either direction.
          // After five failures nothing is added to `back`, and the count check below fails.
          if (!got) continue;
          from = got->from;
          back.emplace_back(reinterpret_cast<std::uint8_t*>(buf.data()),
                            reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
          break;
        }
      }
      (void)pc->Close();
      // Read after the loop, so it should hold the payload of the last size, 1400.
      last_seen = echo.LastSeen();
      echo.Stop();
    });
    // The echo server saw the plain payloads: the datagrams went through ss-server.
    EXPECT_EQ(last_seen, sstest::Payload(1400, 1400));
    // `ASSERT_EQ` stops here on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0], sstest::Payload(1, 1));
    EXPECT_EQ(back[1], sstest::Payload(700, 700));
    EXPECT_EQ(back[2], sstest::Payload(1400, 1400));
    // `from` comes from the address at the front of the last reply, not from the packet's sender.
    EXPECT_EQ(from.host, "127.0.0.1");
  }
}

}  // namespace
}  // namespace zentra::transport::shadowsocks::core
