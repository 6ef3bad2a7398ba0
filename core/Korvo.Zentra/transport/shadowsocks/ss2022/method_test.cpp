// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/shadowsocks/ss2022/method.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/net/packet_conn.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/shell.h"

#include "testing/bytes.h"

namespace zentra::transport::shadowsocks::ss2022 {
namespace {

namespace net = common::net;
using net::socket::RunTask;

// Counts up from the given byte and wraps after 255, so long sequences repeat every 256 bytes.
Bytes Seq(std::size_t n, std::uint8_t from) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Takes the first argument by value, so it appends to its own copy and the caller's bytes stay
// unchanged.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::int64_t kTs = 1700000000;
// Returns the same instant on each call, which makes timestamps reproducible and lets client and
// server disagree by an exact number of seconds.
Clock FixedClock(std::int64_t unix = kTs) {
  return [unix] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); };
}
// The real clock, for tests where both ends run together and timestamps only need to be close.
Clock Wall() {
  return [] { return std::chrono::system_clock::now(); };
}

const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";                      // 00..0f
const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 00..1f
const char* kIdentity16 = "ICEiIyQlJicoKSorLC0uLw==";                 // 20..2f

// Known answers computed outside this code: BLAKE3 with @noble/hashes 2.4.0
// (npm; the subkeys also with b3sum below), AES-GCM, AES-CCM, AES-ECB and
// ChaCha20-Poly1305 with node's own crypto (OpenSSL), XChaCha20-Poly1305 and
// ChaCha8-Poly1305 with @noble/ciphers 2.4.0, following the wire format
// notes: salt 10..1f (16-byte keys) or 20..3f (32-byte keys), timestamp
// 1700000000, no padding, target 127.0.0.1:80, payload "GET / HTTP/1.1".
TEST(Ss2022, SessionSubkeys) {
  // The method object supplies just the output length here; key and salt are passed in, so the key
  // given to NewClient does not affect the result. The 16-byte method yields 32 hex digits and the
  // 32-byte one 64.
  auto m16 = *Method::NewClient("2022-blake3-aes-128-gcm", kKey16, FixedClock());
  EXPECT_EQ(zentra::testing::Hex(m16->SessionKey(Seq(16, 0), Seq(16, 0x10))), "bc32fb8d5205f7b84f9691dfb9f04ff3");
  auto m32 = *Method::NewClient("2022-blake3-aes-256-gcm", kKey32, FixedClock());
  EXPECT_EQ(zentra::testing::Hex(m32->SessionKey(Seq(32, 0), Seq(32, 0x20))),
            "374fca03e4dae7f998fd7e59c1edfcc8e3197f4db1c19ca1671be3b66a92ddda");
}

// Recomputes the session subkey and the identity header with command-line tools, so an error
// shared by our own sealing and opening code would still show up. Skipped where the tools are not
// installed.
TEST(Ss2022, SubkeyAndIdentityHeaderAgreeWithB3sumAndOpenssl) {
  if (std::system("command -v b3sum >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "b3sum or openssl is not installed";
  }
  using zentra::testing::Shell;
  // key ‖ salt as hex through xxd-free printf escapes.
  auto bytes_cmd = [](const Bytes& b) {
    std::string s = "printf '";
    char buf[8];
    for (auto c : b) {
      // Three octal digits are written for each byte, so a following byte cannot be read as part
      // of the escape: 0x20 becomes \040. Octal escapes are also what a POSIX shell printf
      // understands.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      s += buf;
    }
    return s + "'";
  };
  // The identity key comes first and the user key last, which is the order that gives exactly one
  // identity header.
  auto m = *Method::NewClient("2022-blake3-aes-128-gcm", std::string(kIdentity16) + ":" + kKey16, FixedClock());
  const Bytes salt = Seq(16, 0x10);
  const auto sub = Shell(bytes_cmd(Cat(Seq(16, 0), salt)) +
                         " | b3sum --no-names -l 16 --derive-key 'shadowsocks 2022 session subkey'");
  // b3sum ends its output with a newline, hence the one added to our hex.
  EXPECT_EQ(sub, zentra::testing::Hex(m->SessionKey(Seq(16, 0), salt)) + "\n");
  const auto ikey = Shell(bytes_cmd(Cat(Seq(16, 0x20), salt)) +
                          " | b3sum --no-names -l 16 --derive-key 'shadowsocks 2022 identity subkey'");
  const auto user_hash = Shell(bytes_cmd(Seq(16, 0)) + " | b3sum --no-names -l 16");
  // 32 hex digits and the newline. The check comes first because substr below would otherwise pass
  // a short or empty string on to openssl after a failed command.
  ASSERT_EQ(ikey.size(), 33u);
  ASSERT_EQ(user_hash.size(), 33u);
  // The first 16 bytes of the user key's hash are the plaintext and the derived identity subkey is
  // the AES key. substr drops the newline, and tr strips the spaces and line breaks of od, so this
  // output is compared without a trailing newline.
  const auto eih = Shell(bytes_cmd(zentra::testing::Unhex(user_hash.substr(0, 32))) + " | openssl enc -aes-128-ecb -nopad -K " +
                         ikey.substr(0, 32) + " | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(eih, zentra::testing::Hex(m->IdentityHeaders(salt)));
}

// Compares whole requests byte for byte. Salt, padding and timestamp are passed in, so SealRequest
// has no random input and its output can be fixed.
TEST(Ss2022, SealedRequestHeaders) {
  // SOCKS form: type 01 for IPv4, four address bytes, then port 0x0050, which is 80.
  const Bytes addr = zentra::testing::Unhex("017f0000010050");
  const Bytes payload = Str("GET / HTTP/1.1\r\n\r\n");
  struct Case {
    const char* method;
    const char* password;
    Bytes salt;
    const char* wire;
  };
  // The last case uses the same user key and salt as the first. Its wire differs just by the 16
  // identity bytes inserted after the salt; what follows is identical, because the session subkey
  // comes from the user key alone.
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", kKey16, Seq(16, 0x10),
       "101112131415161718191a1b1c1d1e1ff62b42ac395d4aead07a688abc0f78c1c71599f2e971c73eb83f7be3ea6945a0481119574daf"
       "cb020cc8353b68d0fa2ad38ba60c7efe318f7ed0913f6c99ec185a5c8402b0b3"},
      {"2022-blake3-aes-256-ccm", kKey32, Seq(32, 0x20),
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f0c56c083f54680e67c7d3a5aa123bf34bcd46c7a0a7b"
       "608bb28d08e1b319c7a0a3683688df5ab689ed67b2a96b775b05e107cc8cac599ddf75fa88c2dba9aa935b3f26dbe16d"},
      {"2022-blake3-chacha20-poly1305", kKey32, Seq(32, 0x20),
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3faaf3381628f811755309f468e9cdf4f627a56624b544"
       "516f44264aa6aef085f2019f3887eac9901726370199b4aa89bf7984e103ba970fda01cc1779d48bf37915673ddbc47e"},
      {"2022-blake3-chacha8-poly1305", kKey32, Seq(32, 0x20),
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f31759bb0b5471f53560f0c368e2044508aca5f45ca59"
       "9dc0d13a898f4fc0ebf9aa29f37aff9adb9923a1ee673f489d57538aa18e2d9f476111515ecda6ff4f698b747092d2de"},
      // With an identity key: its header right behind the salt.
      {"2022-blake3-aes-128-gcm", "ICEiIyQlJicoKSorLC0uLw==:AAECAwQFBgcICQoLDA0ODw==", Seq(16, 0x10),
       "101112131415161718191a1b1c1d1e1f511ada026508cef315780da25f0a35d5f62b42ac395d4aead07a688abc0f78c1c71599f2e971"
       "c73eb83f7be3ea6945a0481119574dafcb020cc8353b68d0fa2ad38ba60c7efe318f7ed0913f6c99ec185a5c8402b0b3"},
  };
  for (const auto& c : cases) {
    auto m = Method::NewClient(c.method, c.password, FixedClock());
    ASSERT_TRUE(m) << m.error().Text();
    // The null pointer says that no chunks will follow, so the sealing AEAD is not handed back.
    auto wire = (*m)->SealRequest(c.salt, addr, payload, {}, kTs, nullptr);
    ASSERT_TRUE(wire) << wire.error().Text();
    EXPECT_EQ(zentra::testing::Hex(*wire), c.wire) << c.method;
  }
}

// One client packet of each family: session id 0102030405060708, packet id
// 1, body type 0, the timestamp, no padding, target 127.0.0.1:53, "dns?";
// the ChaCha forms with the nonce 40..57.
TEST(Ss2022, UdpPacketsOfEachFamily) {
  // Eleven bytes of type, timestamp and zero padding length, seven of address and four of payload
  // make a 22-byte body. An AES packet is then 16 + 22 + 16 = 54 bytes, and a ChaCha packet 24 +
  // 16 + 22 + 16 = 78.
  const Bytes body = Cat(Cat(zentra::testing::Unhex("00000000006553f1000000"), zentra::testing::Unhex("017f0000010035")), Str("dns?"));
  // Checks the hand-written hex: 1700000000 is 0x6553f100, stored big-endian in the eight bytes
  // after the type.
  ASSERT_EQ(zentra::testing::Hex(std::span(body).subspan(1, 8)), "000000006553f100");
  struct Case {
    const char* method;
    const char* password;
    const char* packet;
  };
  // In the identity case the header block differs from the first case, since the identity key
  // encrypts it, and one more block follows. The sealed body is the same in both.
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", kKey16,
       "cf91ad9eddf9ce645b515e2382d1c8ccb6fe3ffcfbe0522b29bf8cc27ae7c389ee4a0e3d81bf5031174f989b8ebdb8207697a4c924a6"},
      {"2022-blake3-aes-256-ccm", kKey32,
       "e4a143bc51277a003d85d6825ad10fb279b554c1aa9d0b7704cfa6c4cf40bd3b2fbeb7e0fbe3217f47ad3988f4f03bd2621695294bf5"},
      {"2022-blake3-chacha20-poly1305", kKey32,
       "404142434445464748494a4b4c4d4e4f5051525354555657d53b0674d5e67e1e8ff487beaf9c659392baadc4133c006b6a31fd447604"
       "239116cc660026ad9688c3668eae7a32874101168401be0b"},
      {"2022-blake3-chacha8-poly1305", kKey32,
       "404142434445464748494a4b4c4d4e4f5051525354555657db996624705a0f5170d6f539a15b36afa6d787ddf1f0fa10d4f351336c7f"
       "444d8e2fa92a201b5c3f44cc2da61b9f39f47040cc5f6466"},
      {"2022-blake3-aes-128-gcm", "ICEiIyQlJicoKSorLC0uLw==:AAECAwQFBgcICQoLDA0ODw==",
       "2d84e4c1ff1ff6c3fcdecc4d885eb79865bb80af5e58429e90f5f665e723039db6fe3ffcfbe0522b29bf8cc27ae7c389ee4a0e3d81bf"
       "5031174f989b8ebdb8207697a4c924a6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto m = *Method::NewClient(c.method, c.password, FixedClock());
    // The nonce is read by the ChaCha methods only. With a null AEAD, SealPacket derives one from
    // the session id for the AES methods.
    auto pkt = m->SealPacket(0x0102030405060708, 1, body, true, Seq(24, 0x40), nullptr);
    ASSERT_TRUE(pkt) << pkt.error().Text();
    EXPECT_EQ(zentra::testing::Hex(*pkt), c.packet);
    // The server side (one key, so only packets without identity headers)
    // opens it again.
    if (std::string_view(c.password).find(':') != std::string_view::npos) continue;
    auto s = *Method::NewServer(c.method, c.password, FixedClock());
    // OpenPacket decrypts in place, so it needs a writable copy of the expected bytes.
    Bytes raw = zentra::testing::Unhex(c.packet);
    // Declared outside the callback because OpenPacket receives a bare pointer; an AEAD owned by
    // the callback itself would be gone before it is used.
    shadowaead::AEADPtr a;
    auto opened = s->OpenPacket(raw, [&](std::uint64_t sid) -> shadowaead::AEAD* {
      std::uint8_t b[8];
      PutU64(b, sid);
      // Repeats the derivation of SealPacket: the big-endian session id takes the place of the
      // salt. The ChaCha methods do not call this.
      a = std::move(*s->StreamAEAD(s->SessionKey(s->UserKey(), b)));
      return a.get();
    });
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->session_id, 0x0102030405060708u);
    EXPECT_EQ(opened->packet_id, 1u);
    EXPECT_EQ(Bytes(opened->body.begin(), opened->body.end()), body);
  }
}

// Pins the exact error texts of both factories, and with them which check speaks first.
TEST(Ss2022, KeyErrors) {
  struct Case {
    const char* method;
    const char* password;
    bool server;
    const char* err;
  };
  // An empty err means the method must be created. Both keys of the ChaCha case are valid on their
  // own, so the refusal comes from the colon and not from decoding. A 16-byte key for a 32-byte
  // method shows that the method name, not the key, decides the length.
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", "", false, "missing password"},
      {"2022-blake3-aes-128-gcm", "%%%", false, "decode key: illegal base64 data at input byte 0"},
      {"2022-blake3-aes-256-gcm", kKey16, false, "bad key length, required 32, got 16"},
      {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       false, "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {"2022-blake3-aes-128-gcm", "", true, "missing psk"},
      {"2022-blake3-aes-128-gcm", "%%%", true, "decode psk: illegal base64 data at input byte 0"},
      {"2022-blake3-aes-128-ccm", kKey16, true, ""},
      {"2022-blake3-aes-128-gcm", kKey16, false, ""},
  };
  for (const auto& c : cases) {
    // The same "%%%" reports "decode key" from the client factory and "decode psk" from the server
    // one, so the server flag matters for the text.
    auto m = c.server ? Method::NewServer(c.method, c.password, Wall()) : Method::NewClient(c.method, c.password, Wall());
    EXPECT_EQ(m ? "" : m.error().Text(), c.err) << c.method << " " << c.password;
  }
}

// Our client and our server over loopback TCP, for every method: the target
// and payload arrive, a large reply comes back in chunks.
TEST(Ss2022, StreamsBetweenClientAndServer) {
  const char* methods[][2] = {
      {"2022-blake3-aes-128-gcm", kKey16},       {"2022-blake3-aes-256-gcm", kKey32},
      {"2022-blake3-aes-128-ccm", kKey16},       {"2022-blake3-aes-256-ccm", kKey32},
      {"2022-blake3-chacha20-poly1305", kKey32}, {"2022-blake3-chacha8-poly1305", kKey32},
  };
  for (const auto& [name, key] : methods) {
    SCOPED_TRACE(name);
    auto client = *Method::NewClient(name, key, Wall());
    auto server = *Method::NewServer(name, key, Wall());
    Bytes got_head, got_back;
    // More than three full chunks of 65535 bytes, so the reply needs at least four.
    const Bytes big = Seq(200000, 3);
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await net::socket::LoopbackPair();
      auto c = client->ClientConn(std::move(pair->first));
      auto s = server->ServerConn(std::move(pair->second));
      const Bytes first = Cat(zentra::testing::Unhex("017f0000010050"), Str("hello"));
      // EXPECT is used inside these coroutines because the ASSERT macros contain a plain return,
      // which a coroutine does not allow.
      EXPECT_TRUE(co_await c->Write(std::as_bytes(std::span(first))));
      std::vector<std::byte> buf(70000);
      // One read has to deliver the address and first payload together, 7 + 5 = 12 bytes.
      auto n = co_await s->Read(buf);
      EXPECT_TRUE(n);
      if (n) got_head.assign(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
      EXPECT_TRUE(co_await s->Write(std::as_bytes(std::span(big))));
      while (got_back.size() < big.size()) {
        // Read sizes change between 1000 and 3999 bytes, so reads end in the middle of chunks and
        // the connection must keep the rest for the next call.
        auto r = co_await c->Read(std::span(buf).first(1000 + got_back.size() % 3000));
        // An early error just ends the loop; the comparison with big after the task then fails.
        if (!r) break;
        got_back.insert(got_back.end(), reinterpret_cast<std::uint8_t*>(buf.data()),
                        reinterpret_cast<std::uint8_t*>(buf.data()) + *r);
      }
      (void)c->Close();
      (void)s->Close();
    });
    EXPECT_EQ(zentra::testing::Hex(got_head), "017f0000010050" + zentra::testing::Hex(Str("hello")));
    // Compared as a bool so that a failure prints the received size and not 200000 bytes.
    EXPECT_TRUE(got_back == big) << got_back.size();
  }
}

// A recorded request sent again is refused, and so is one whose clock is
// 31 s off (30 s still passes); a refused stream yields nothing.
TEST(Ss2022, ReplayedSaltAndStaleTimestampAreRefused) {
  const char* name = "2022-blake3-aes-128-gcm";
  struct Case {
    std::int64_t client_clock;
    bool replay;
    const char* err;
  };
  const Case cases[] = {
      {kTs, false, ""},
      {kTs - 30, false, ""},
      {kTs + 30, false, ""},
      {kTs - 31, false, "bad timestamp"},
      {kTs + 31, false, "bad timestamp"},
      {kTs, true, "salt not unique"},
  };
  // Each case gets its own server and therefore an empty salt pool, so no case can be refused
  // because of a salt from an earlier one.
  for (const auto& c : cases) {
    auto client = *Method::NewClient(name, kKey16, FixedClock(c.client_clock));
    auto server = *Method::NewServer(name, kKey16, FixedClock());
    // A value that matches no expectation, so a task that ends before reading cannot pass as a
    // success.
    std::string err = "unset";
    RunTask([&](auto) -> Task<void> {
      // The client's bytes as they go over the wire.
      auto rec = co_await net::socket::LoopbackPair();
      // The client writes into a loopback pair whose other end is merely read, which captures the
      // request without a server seeing it.
      auto cc = client->ClientConn(std::move(rec->first));
      const Bytes first = Cat(zentra::testing::Unhex("017f0000010050"), Str("hi"));
      (void)co_await cc->Write(std::as_bytes(std::span(first)));
      std::vector<std::byte> wire(4096);
      auto n = co_await rec->second->Read(wire);
      wire.resize(*n);
      // A replay sends the same bytes twice to one server. The first round puts the salt in its
      // pool, the second must find it there; err keeps the result of the last round.
      for (int round = 0; round < (c.replay ? 2 : 1); ++round) {
        // Each round uses a new connection, as a replay would. Closing the write side after
        // sending gives the server an end of stream, so draining a refused request can finish.
        auto pair = co_await net::socket::LoopbackPair();
        auto s = server->ServerConn(std::move(pair->second));
        (void)co_await pair->first->Write(wire);
        (void)pair->first->CloseWrite();
        std::vector<std::byte> buf(4096);
        auto r = co_await s->Read(buf);
        err = r ? "" : r.error().Text();
      }
    });
    EXPECT_EQ(err, c.err) << c.client_clock - kTs << " " << c.replay;
  }
}

TEST(Ss2022, SaltPoolForgetsAfterItsLifetimeAndWindowRefusesRepeats) {
  SaltPool pool;
  const Bytes salt = Seq(16, 1);
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(kTs));
  EXPECT_TRUE(pool.CheckAndAdd(salt, t0));
  // Refused, and the attempt must not extend the lifetime, which still counts from t0.
  EXPECT_FALSE(pool.CheckAndAdd(salt, t0 + std::chrono::seconds(59)));
  // t0 + 60 s now lies in the past, so the entry is dropped and the salt accepted. Had the refusal
  // at 59 s renewed it, this would fail.
  EXPECT_TRUE(pool.CheckAndAdd(salt, t0 + std::chrono::seconds(61)));

  ReplayWindow w;
  // The 3 arrives after 5, so it is a late id inside the window and must still pass.
  for (std::uint64_t id : {0u, 1u, 5u, 3u}) {
    EXPECT_TRUE(w.Check(id)) << id;
    w.Add(id);
  }
  for (std::uint64_t id : {0u, 1u, 5u, 3u}) EXPECT_FALSE(w.Check(id)) << id;
  // The 4 was skipped when the window moved from 1 to 5, and its slot stayed clear when 3 was
  // added.
  EXPECT_TRUE(w.Check(4));
  // A jump of 4995 is wider than the window, so the whole bitmap is cleared before 5000 is marked.
  w.Add(5000);
  EXPECT_FALSE(w.Check(4));  // far behind the window
  // One behind the highest id and not yet seen, so it passes.
  EXPECT_TRUE(w.Check(4999));
}

// Datagrams between our client and our server over loopback UDP.
TEST(Ss2022, DatagramsBetweenClientAndServer) {
  // One AES method and both ChaCha methods, which covers the two packet layouts.
  for (const auto& [name, key] : std::initializer_list<std::pair<const char*, const char*>>{
           {"2022-blake3-aes-128-gcm", kKey16},
           {"2022-blake3-chacha20-poly1305", kKey32},
           {"2022-blake3-chacha8-poly1305", kKey32}}) {
    SCOPED_TRACE(name);
    auto client = *Method::NewClient(name, key, Wall());
    auto server = *Method::NewServer(name, key, Wall());
    Bytes at_server, at_client;
    RunTask([&](auto ex) -> Task<void> {
      // Port 0 lets the system choose a free port, so the address has to be read back before the
      // socket is moved into the server connection.
      auto ssock = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
      const net::Addr saddr = (*ssock)->LocalAddr();
      auto s = server->ServerPacketConn(net::NewEnhancePacketConn(std::move(*ssock)));
      auto csock = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
      auto c = client->ClientPacketConn(net::NewEnhancePacketConn(std::move(*csock)));
      const Bytes out = Cat(zentra::testing::Unhex("017f0000010035"), Str("query"));
      // The second round reuses the same connections, so it runs on the session state that the
      // first round left at both ends.
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(co_await c->WriteTo(std::as_bytes(std::span(out)), saddr));
        auto r = co_await s->WaitReadFrom();
        // Here a set err means failure, unlike the Result values elsewhere, which are true on
        // success.
        EXPECT_FALSE(r.err);
        if (r.err) co_return;
        at_server.assign(reinterpret_cast<std::uint8_t*>(r.data.data()),
                         reinterpret_cast<std::uint8_t*>(r.data.data()) + r.data.size());
        // Replies carry a SOCKS address in front of the payload as well, and the client hands it
        // on unchanged.
        const Bytes reply = Cat(zentra::testing::Unhex("017f0000010035"), Str("answer"));
        // Sent to the address the query came from, by which the server finds the client's session.
        EXPECT_TRUE(co_await s->WriteTo(std::as_bytes(std::span(reply)), r.addr));
        std::vector<std::byte> buf(2048);
        auto got = co_await c->ReadFrom(buf);
        EXPECT_TRUE(got);
        if (got) at_client.assign(reinterpret_cast<std::uint8_t*>(buf.data()),
                                  reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
      }
      (void)c->Close();
      (void)s->Close();
    });
    // Both buffers are overwritten in each round, so these lines check the second exchange.
    EXPECT_EQ(zentra::testing::Hex(at_server), "017f0000010035" + zentra::testing::Hex(Str("query")));
    EXPECT_EQ(zentra::testing::Hex(at_client), "017f0000010035" + zentra::testing::Hex(Str("answer")));
  }
}

}  // namespace
}  // namespace zentra::transport::shadowsocks::ss2022
