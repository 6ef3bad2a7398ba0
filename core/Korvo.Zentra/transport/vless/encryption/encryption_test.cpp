// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <openssl/evp.h>

#include "common/base64/base64.h"
#include "common/crypto/mlkem.h"
#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"

namespace zentra::transport::vless::encryption {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;

// Raw URL base64 has neither padding nor dots, so a key can sit between the dots that separate the
// fields of the configuration text.
std::string B64(const Bytes& b) {
  return common::base64::Encode(std::string(b.begin(), b.end()), common::base64::Encoding::RawURL);
}

// A server X25519 private key and its public key.
std::pair<Bytes, Bytes> XKeys(std::uint8_t fill) {
  Bytes priv(32, fill);
  // The public half is derived from the raw private bytes, so the two always match. n goes in as
  // the buffer's capacity and comes back as the length written, hence it starts at 32.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  Bytes pub(32);
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return {priv, pub};
}
// An ML-KEM-768 seed and its encapsulation key.
std::pair<Bytes, Bytes> MKeys(std::uint8_t fill) {
  // The 64-byte seed is the two 32-byte key generation inputs side by side. Both get the same
  // fill, so handing the halves to the generator yields the encapsulation key that belongs to this
  // seed.
  Bytes seed(64, fill);
  auto kp = common::crypto::MlKem768KeyGen(std::string(32, char(fill)), std::string(32, char(fill)));
  return {seed, Bytes(kp.encapsulation_key.begin(), kp.encapsulation_key.end())};
}

// Checks client text parsing by exact error string. A text without a key field fails, as does a
// key field of 64 bytes, since 32 bytes make an X25519 key and 1184 an ML-KEM-768 one. Padding
// errors carry a different prefix from errors about the whole value.
TEST(VlessEncryption, ClientText) {
  const auto [priv, pub] = XKeys(7);
  const auto [seed, ek] = MKeys(9);
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  };
  const std::string base = "mlkem768x25519plus.native.0rtt";
  const std::vector<Case> cases{
      {base, "invaild vless encryption value: " + base},
      {base + "." + B64(pub), ""},
      {base + "." + B64(Bytes(64, 1)), "invaild vless encryption value: " + base + "." + B64(Bytes(64, 1))},
      {"mlkem768x25519plus.other.0rtt." + B64(pub), "invaild vless encryption value: mlkem768x25519plus.other.0rtt." + B64(pub)},
      {"x.native.0rtt." + B64(pub), "invaild vless encryption value: x.native.0rtt." + B64(pub)},
      {base + ".100-34-100." + B64(pub), "failed to use encryption: first padding length must not be smaller than 35"},
      {base + ".100-50." + B64(pub), "failed to use encryption: invalid padding lenth/gap parameter: 100-50"},
  };
  for (const auto& k : cases) {
    // The result has three outcomes: an error, an instance, or success with a null pointer. The
    // pointer therefore needs its own check in the accepted cases.
    auto c = NewClient(k.text);
    if (k.err.empty()) {
      ASSERT_TRUE(c) << k.text << ": " << c.error().Text();
      EXPECT_NE(*c, nullptr);
    } else {
      ASSERT_FALSE(c) << k.text;
      EXPECT_EQ(fmt::format("{}", c.error()), k.err);
    }
  }
  // An empty text and "none" both succeed without an instance, so a caller has to test the pointer
  // as well as the result.
  EXPECT_EQ(*NewClient(""), nullptr);
  EXPECT_EQ(*NewClient("none"), nullptr);
  // Two key fields, X25519 first and ML-KEM second, must both be counted in relays_length.
  // ServerText expects the same 1152 for the matching private keys, so both ends agree on the
  // size.
  auto two = *NewClient("mlkem768x25519plus.random.1rtt." + B64(pub) + "." + B64(ek));
  EXPECT_EQ(two->relays_length, 1152);
  EXPECT_EQ(two->xor_mode, 2u);
  EXPECT_EQ(two->seconds, 0u);
}

// Checks that the server's text yields the lifetime bounds and the public keys. A range such as
// 600-900s fills both bounds, and the public keys are recomputed from the private fields rather
// than configured.
TEST(VlessEncryption, ServerText) {
  const auto [priv, pub] = XKeys(7);
  auto s = NewServer("mlkem768x25519plus.random.600-900s." + B64(priv));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->xor_mode, 2u);
  EXPECT_EQ((*s)->seconds_from, 600);
  EXPECT_EQ((*s)->seconds_to, 900);
  EXPECT_EQ((*s)->public_keys[0], pub);
  auto off = *NewServer("mlkem768x25519plus.native.0s." + B64(priv));
  EXPECT_EQ(off->seconds_from, 0);
  EXPECT_EQ(off->seconds_to, 0);
  // The bad part is the lifetime field x; the padding field after it is well formed and stays in
  // the message, while the private key is dropped.
  auto bad = NewServer("mlkem768x25519plus.native.x.100-35-35." + B64(priv));
  ASSERT_FALSE(bad);
  // The key fields are left out of the message.
  EXPECT_EQ(bad.error().Text(), "invaild vless decryption value: mlkem768x25519plus.native.x.100-35-35");
  const auto [seed, ek] = MKeys(1);
  // The server wants the 64-byte seed in this position, so the 1184-byte encapsulation key is
  // refused.
  EXPECT_FALSE(NewServer("mlkem768x25519plus.native.0s." + B64(ek)));
  auto both = *NewServer("mlkem768x25519plus.native.0s." + B64(priv) + "." + B64(seed));
  EXPECT_EQ(both->public_keys[1], ek);
  EXPECT_EQ(both->relays_length, 1152);
}

// Checks the padding grammar and its limits. Dot-separated triples alternate between lengths and
// gaps, starting with a length. The first triple needs 100 as its first number and at least 35 as
// its second, and a total of 65553 is the largest accepted.
TEST(VlessEncryption, Padding) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::vector<Case> cases{
      {"100-35-35", ""},
      {"99-35-35", "first padding length must not be smaller than 35"},
      {"100-34-100", "first padding length must not be smaller than 35"},
      {"100-35-65553", ""},
      {"100-35-65554", "total padding length must not be larger than 65553"},
      {"100-50", "invalid padding lenth/gap parameter: 100-50"},
      {"100-35-40.75-0-111.50-0-3333", ""},
      {"100-35-40-9", ""},
  };
  for (const auto& k : cases) {
    std::vector<Triple> lens, gaps;
    auto r = ParsePadding(k.text, lens, gaps);
    // Success is mapped to an empty string, so one comparison covers accepted and refused texts.
    EXPECT_EQ(r ? std::string() : r.error().Text(), k.err) << k.text;
  }
  std::vector<Triple> lens, gaps;
  ASSERT_TRUE(ParsePadding("100-35-40.75-0-111.50-0-3333", lens, gaps));
  // The second triple goes to the gaps and the others to the lengths. A first number below 100,
  // here 50, is fine once past the opening triple.
  EXPECT_EQ(lens, (std::vector<Triple>{{100, 35, 40}, {50, 0, 3333}}));
  EXPECT_EQ(gaps, (std::vector<Triple>{{75, 0, 111}}));
  // With empty lists the plan falls back to built-in triples. The draws are random, so the bounds
  // are checked over 200 plans instead of one.
  for (int i = 0; i < 200; ++i) {
    auto plan = CreatPadding({}, {});
    ASSERT_EQ(plan.lens.size(), 2u);
    ASSERT_EQ(plan.gaps.size(), 1u);
    EXPECT_GE(plan.lens[0], 111);
    EXPECT_LT(plan.lens[0], 1111);
    EXPECT_EQ(plan.total, plan.lens[0] + plan.lens[1]);
    EXPECT_LT(plan.gaps[0].count(), 111);
  }
  // Equal bounds return that bound, which lets a triple such as 100-40-40 pin a length exactly.
  EXPECT_EQ(RandBetween(5, 5), 5);
  for (int i = 0; i < 100; ++i) {
    // The bounds may come in either order. The smaller is inclusive and the larger exclusive, so 9
    // and 3 give 3 to 8.
    auto v = RandBetween(9, 3);
    EXPECT_GE(v, 3);
    EXPECT_LT(v, 9);
  }
}

// Checks the record header's limits: lengths 17 to 17000 pass, both ends included. 0x4268 is 17000
// and 0x4269 is one too many.
TEST(VlessEncryption, Header) {
  struct Case {
    Bytes h;
    int len;
    bool ok;
  };
  const std::vector<Case> cases{
      {{0x17, 3, 3, 0x00, 0x10}, 16, false},
      {{0x17, 3, 3, 0x00, 0x11}, 17, true},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, true},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, false},
      {{0x16, 3, 3, 0x00, 0x20}, 0, false},
  };
  for (const auto& k : cases) {
    auto d = DecodeHeader(k.h);
    // A length out of range is still reported next to the error, as with 16 and 17001, while a
    // wrong type byte leaves the length at 0.
    EXPECT_EQ(d.length, k.len);
    EXPECT_EQ(!d.error, k.ok);
  }
  auto d = DecodeHeader(Bytes{0x16, 3, 3, 0, 0x20});
  EXPECT_TRUE(d.error->Is(ErrInvalidHeader));
  // The message prints the header bytes in decimal, so 0x16 appears as 22 and 0x20 as 32.
  EXPECT_EQ(fmt::format("{}", *d.error), "invalid header: [22 3 3 0 32]");
}

// Shows that the implicit counter is advanced before it is used. Two ciphers share a key; sealing
// with no nonce must equal sealing with an explicit nonce of one, and the count sits big-endian in
// the last byte.
TEST(VlessEncryption, CounterNonce) {
  AEAD a(Bytes(32, 1), true), b(Bytes(32, 1), true);
  const Bytes plain{1, 2, 3};
  // Three bytes of plaintext plus the 16-byte tag.
  Bytes s1(19), s2(19);
  a.Seal(s1.data(), nullptr, plain, {});
  Nonce one{};
  one[11] = 1;
  b.Seal(s2.data(), &one, plain, {});
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(a.CurrentNonce(), one);
  EXPECT_EQ(b.CurrentNonce(), Nonce{});  // an explicit nonce leaves the counter alone
}

// A client and a server instance over loopback: the request goes through,
// both ways, whatever the sizes.
struct Pair {
  std::shared_ptr<ClientInstance> client;
  std::shared_ptr<ServerInstance> server;
};

// Builds both ends from texts that mirror each other: the client gets the public keys, the server
// the private ones, in the same order and with the same mode and padding. Keys come from fixed
// fills, so two calls give servers with the same X25519 key.
Pair MakePair(const std::string& mode, const std::string& rtt, const std::string& life, bool mlkem,
              const std::string& padding = "") {
  const auto [priv, pub] = XKeys(7);
  std::string ckeys = "." + B64(pub), skeys = "." + B64(priv);
  if (mlkem) {
    const auto [seed, ek] = MKeys(3);
    ckeys += "." + B64(ek);
    skeys += "." + B64(seed);
  }
  const std::string pad = padding.empty() ? "" : "." + padding;
  auto c = NewClient("mlkem768x25519plus." + mode + "." + rtt + pad + ckeys);
  auto s = NewServer("mlkem768x25519plus." + mode + "." + life + pad + skeys);
  // These are EXPECT checks because the function returns a value, and the ASSERT macros need a
  // void function.
  EXPECT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(s) << s.error().Text();
  return {*c, *s};
}

// This is a view without ownership. A temporary may be passed inside a co_await expression,
// because it lives until that full expression ends.
std::span<const std::byte> AsB(const Bytes& b) { return std::as_bytes(std::span(b)); }

// The server side of one exchange (parameters, not captures: the frame
// outlives the spawning expression).
Task<void> ServeOne(std::shared_ptr<ServerInstance> server, common::net::ConnPtr sc, const Bytes* up,
                    const Bytes* down, std::string* server_err, bool* server_done) {
  // The raw pointers lead into the frame of Exchange, which may finish as soon as server_done is
  // set. Nothing may go through them after that point.
  auto conn = co_await server->Handshake(std::move(sc));
  if (!conn) {
    *server_err = conn.error().Text();
    *server_done = true;
    co_return;
  }
  Bytes got(up->size());
  auto r = co_await common::net::ReadFull(**conn, std::as_writable_bytes(std::span(got)));
  // ASSERT macros cannot be used in these coroutines, since they expand to a plain return, which a
  // coroutine does not allow.
  EXPECT_TRUE(r);
  EXPECT_EQ(got, *up);
  auto w = co_await (*conn)->Write(AsB(*down));
  EXPECT_TRUE(w);
  *server_done = true;
  // Hold the connection until the client read everything.
  std::array<std::byte, 1> one;
  (void)co_await (*conn)->Read(one);
}

// One exchange: the client writes `up`, the server answers `down`; returns
// the server's error text (empty on success).
Task<std::string> Exchange(Pair* pp, Bytes up, Bytes down, std::string* client_err = nullptr) {
  Pair& p = *pp;
  auto pair = co_await LoopbackPair();
  EXPECT_TRUE(pair);
  common::net::ConnPtr cc = std::move(pair->first), sc = std::move(pair->second);
  auto ex = co_await asio::this_coro::executor;
  std::string server_err;
  bool server_done = false;
  // The server runs as a detached task before the client starts its handshake, because a 1-RTT
  // client waits for the reply and would otherwise never get one.
  asio::co_spawn(ex, ServeOne(p.server, std::move(sc), &up, &down, &server_err, &server_done), asio::detached);
  auto conn = co_await p.client->Handshake(std::move(cc));
  if (!conn) {
    // A caller that passes client_err expects the failure and gets its text; without it, the
    // failure is recorded against the test below.
    if (client_err) *client_err = conn.error().Text();
  } else {
    auto w = co_await (*conn)->Write(AsB(up));
    EXPECT_TRUE(w);
    Bytes got(down.size());
    auto r = co_await common::net::ReadFull(**conn, std::as_writable_bytes(std::span(got)));
    // A refused 0-RTT request shows up here rather than in the handshake, because the client's
    // handshake returns before the server has answered.
    if (!r) {
      if (client_err) *client_err = r.error().Text();
      else ADD_FAILURE() << r.error().Text();
    } else {
      EXPECT_EQ(got, down);
    }
    (void)(*conn)->Close();
  }
  if (!client_err && !conn) ADD_FAILURE() << conn.error().Text();
  // The server task uses locals of this frame, so the frame has to stay until it reports done.
  // Waiting on a timer instead of spinning gives the executor room to run that task.
  while (!server_done) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return server_err;
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Neighbouring bytes differ, so lost, repeated or shifted data shows up in a comparison. Values
  // wrap at 256: with seed 1 the bytes run 1, 32, 63, and index 9 gives 280, stored as 24.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// Runs three exchanges for each mode and key combination. A record carries at most 8192 payload
// bytes, so 20000 bytes up and 9000 down both span several records, and the size changes a little
// each round.
TEST(VlessEncryption, RoundTrips) {
  struct Case {
    std::string mode, rtt, life;
    bool mlkem;
  };
  const std::vector<Case> cases{
      {"native", "1rtt", "0s", false}, {"xorpub", "1rtt", "0s", false}, {"random", "1rtt", "0s", false},
      {"native", "1rtt", "0s", true},  {"random", "0rtt", "600s", true}, {"xorpub", "0rtt", "600-900s", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode + " " + k.rtt + " " + k.life + (k.mlkem ? " +mlkem" : ""));
    auto p = MakePair(k.mode, k.rtt, k.life, k.mlkem, "100-35-60.100-1-5.100-0-40");
    RunTask([&](auto) -> Task<void> {
      // 0-RTT: the first connection stores a ticket, the next ones use it.
      for (int round = 0; round < 3; ++round) {
        auto err = co_await Exchange(&p, Pattern(20000 + round, 1), Pattern(9000, 2));
        EXPECT_EQ(err, "");
      }
      (void)p.server->Close();
    });
    // Three rounds leaving one session behind means the later rounds reused the first ticket; a
    // full handshake each time would have stored more.
    if (k.rtt == "0rtt") {
      EXPECT_GT(p.client->expire, std::chrono::system_clock::now());
      EXPECT_EQ(p.server->sessions.size(), 1u);
    }
  }
}

// Follows a client whose ticket the server no longer knows: the attempt fails on both ends, the
// client drops the ticket, and the next attempt does a full handshake.
TEST(VlessEncryption, ExpiredTicketFallsBackTo1RTT) {
  auto p = MakePair("random", "0rtt", "600s", false);
  RunTask([&](auto) -> Task<void> {
    {
      auto e1 = co_await Exchange(&p, Pattern(10, 1), Pattern(10, 2));
      EXPECT_EQ(e1, "");
    }
    // The server forgets its tickets.
    {
      // mu guards the session table, which the handshakes use too. The inner block releases it
      // before the next exchange needs it.
      std::unique_lock lock(p.server->mu);
      p.server->sessions.clear();
    }
    std::string client_err;
    {
      // The client still believes in its ticket and sends 0-RTT, so this exchange must fail.
      // Passing client_err keeps that from counting as a test failure.
      auto e2 = co_await Exchange(&p, Pattern(10, 1), Pattern(10, 2), &client_err);
      EXPECT_EQ(e2, "expired ticket");
    }
    EXPECT_EQ(client_err, "new handshake needed");
    // The failed read has pulled the expiry back, and that is what sends the next connection
    // through a full handshake.
    EXPECT_LE(p.client->expire, std::chrono::system_clock::now());
    // The next connection runs 1-RTT and gets a new ticket.
    {
      auto e3 = co_await Exchange(&p, Pattern(10, 1), Pattern(10, 2));
      EXPECT_EQ(e3, "");
    }
    EXPECT_EQ(p.server->sessions.size(), 1u);
    (void)p.server->Close();
  });
}

// The raw bytes of a client's first flight, replayed on a second connection.
TEST(VlessEncryption, ReplayDetected) {
  auto p = MakePair("native", "0rtt", "600s", false);
  RunTask([&](auto) -> Task<void> {
    {
      // A normal exchange comes first so that the client holds a ticket; without one its next
      // handshake would wait for a server reply.
      auto e4 = co_await Exchange(&p, Pattern(10, 1), Pattern(10, 2));
      EXPECT_EQ(e4, "");
    }
    // Capture a 0-RTT flight.
    Bytes flight;
    {
      auto pair = co_await LoopbackPair();
      common::net::ConnPtr cc = std::move(pair->first), sc = std::move(pair->second);
      // Nobody serves the other end, yet the handshake completes, because a 0-RTT client does not
      // wait for an answer. The server instance has not seen this flight so far.
      auto conn = co_await p.client->Handshake(std::move(cc));
      EXPECT_TRUE(conn);
      {
        auto e7 = co_await (*conn)->Write(AsB(Pattern(10, 1)));
        EXPECT_TRUE(e7);
      }
      // The last three terms are the data record: a 5-byte header, the 10-byte payload and a
      // 16-byte tag. The sum, 129, must be exact, since a larger buffer would leave ReadFull
      // waiting.
      flight.resize(16 + 32 + 50 + 5 + 10 + 16);
      {
        auto e8 = co_await common::net::ReadFull(*sc, std::as_writable_bytes(std::span(flight)));
        EXPECT_TRUE(e8);
      }
    }
    // The first delivery is new to the server and is accepted; the same bytes on a second
    // connection must be refused.
    for (int i = 0; i < 2; ++i) {
      auto pair = co_await LoopbackPair();
      common::net::ConnPtr cc = std::move(pair->first), sc = std::move(pair->second);
      {
        auto e9 = co_await cc->Write(AsB(flight));
        EXPECT_TRUE(e9);
      }
      auto conn = co_await p.server->Handshake(std::move(sc));
      if (i == 0) {
        EXPECT_TRUE(conn);
      } else {
        EXPECT_FALSE(conn);
        if (!conn) {
          EXPECT_EQ(conn.error().Text(), "replay detected");
        }
      }
    }
    (void)p.server->Close();
  });
}

TEST(VlessEncryption, ServerRefusals) {
  auto p = MakePair("native", "1rtt", "0s", false);
  RunTask([&](auto) -> Task<void> {
    // A 0-RTT request to a server without tickets.
    {
      auto q = MakePair("native", "0rtt", "600s", false);
      {
        auto e5 = co_await Exchange(&q, Pattern(10, 1), Pattern(10, 2));
        EXPECT_EQ(e5, "");
      }
      (void)q.server->Close();
      // Both servers come from the same X25519 fill and mode, so p's server can read this client's
      // request. The refusal then comes from its 0s lifetime and not from a key mismatch.
      q.server = p.server;
      std::string ce;
      {
        auto e6 = co_await Exchange(&q, Pattern(10, 1), Pattern(10, 2), &ce);
        EXPECT_EQ(e6, "0-RTT is not allowed");
      }
    }
    (void)p.server->Close();
  });
}

}  // namespace
}  // namespace zentra::transport::vless::encryption

namespace zentra::transport::vless::encryption {
namespace {

// Reads pairs of a name and a hex string separated by whitespace. A lone # skips the rest of its
// line. A missing file yields an empty map, and the at() lookups in the test then throw.
std::map<std::string, Bytes> Vectors() {
  std::ifstream in(std::filesystem::path(QUARN_TEST_SOURCE_DIR) / "testdata" / "vectors.txt");
  std::map<std::string, Bytes> v;
  std::string key, hex;
  while (in >> key) {
    if (key == "#") {
      std::getline(in, hex);
      continue;
    }
    in >> hex;
    Bytes b;
    // Two digits make one byte, so 0a1f becomes 0x0a, 0x1f. An odd digit at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    v[key] = b;
  }
  return v;
}

// Fixed draws, in the order the handshake makes them.
RandomSource Fixed(std::vector<Bytes> draws) {
  // The queue is shared, so copies of the returned function keep drawing from the same list
  // instead of each starting over.
  auto left = std::make_shared<std::vector<Bytes>>(std::move(draws));
  return [left](std::span<std::uint8_t> out) {
    ASSERT_FALSE(left->empty());
    // The size check ties each draw to its place: a handshake that asks for different amounts or
    // in another order of sizes fails here, before the bytes are compared.
    ASSERT_EQ(left->front().size(), out.size());
    std::copy(left->front().begin(), left->front().end(), out.begin());
    left->erase(left->begin());
  };
}

// The 1-RTT request and the reply's key message against vectors computed
// from the wire format outside this code.
TEST(VlessEncryption, KnownAnswers1RTT) {
  if (!HasAESGCMHardware()) GTEST_SKIP() << "the vectors use AES-256-GCM";
  const auto v = Vectors();
  const Bytes server_priv = v.at("server_priv");
  const auto [unused, server_pub] = XKeys(0x07);
  // The public key is derived from the fill, so this makes sure the vector file was built for the
  // same private key.
  ASSERT_EQ(server_priv, Bytes(32, 0x07));
  for (const std::string mode : {"native", "xorpub", "random"}) {
    SCOPED_TRACE(mode);
    // Equal bounds in 100-40-40 fix the padding at 40 bytes, which keeps the message lengths
    // constant.
    auto client = *NewClient("mlkem768x25519plus." + mode + ".1rtt.100-40-40." + B64(server_pub));
    Bytes seeds(32, 0x00);
    seeds.insert(seeds.end(), 32, 0x11);
    client->random = Fixed({Bytes(16, 0x41), Bytes(32, 0x02), seeds, Bytes(32, 0x03)});
    auto server = *NewServer("mlkem768x25519plus." + mode + ".0s.100-40-40." + B64(server_priv));
    server->random = Fixed({Bytes(32, 0x22), Bytes(32, 0x04), Bytes(16, 0x05)});
    const Bytes want_request = v.at(mode + "_request");
    const Bytes want_reply = v.at(mode + "_reply1136");
    RunTask([&](auto) -> Task<void> {
      {
        auto pair = co_await LoopbackPair();
        common::net::ConnPtr cc = std::move(pair->first), sc = std::move(pair->second);
        auto ex = co_await asio::this_coro::executor;
        // The lambda captures nothing and takes its state as parameters. These are moved into the
        // coroutine frame, while captures would die with the temporary closure.
        asio::co_spawn(
            ex,
            [](std::shared_ptr<ClientInstance> c, common::net::ConnPtr conn) -> Task<void> {
              (void)co_await c->Handshake(std::move(conn));
            }(client, std::move(cc)),
            asio::detached);
        // The test plays the server by hand and only collects the request, so the client is judged
        // against the vector alone.
        Bytes got(want_request.size());
        auto r = co_await common::net::ReadFull(*sc, std::as_writable_bytes(std::span(got)));
        EXPECT_TRUE(r);
        EXPECT_EQ(got, want_request);
        (void)sc->Close();
      }
      {
        // The second half feeds the server the stored request instead of the client's output, so
        // matching mistakes on both ends cannot cancel out.
        auto pair = co_await LoopbackPair();
        common::net::ConnPtr cc = std::move(pair->first), sc = std::move(pair->second);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [](std::shared_ptr<ServerInstance> s, common::net::ConnPtr conn) -> Task<void> {
              (void)co_await s->Handshake(std::move(conn));
            }(server, std::move(sc)),
            asio::detached);
        auto w = co_await cc->Write(AsB(want_request));
        EXPECT_TRUE(w);
        // Only this many bytes of the reply are read and compared; whatever follows them is left
        // unread.
        Bytes got(want_reply.size());
        auto r = co_await common::net::ReadFull(*cc, std::as_writable_bytes(std::span(got)));
        EXPECT_TRUE(r);
        EXPECT_EQ(got, want_reply);
        (void)cc->Close();
      }
    });
  }
}

}  // namespace
}  // namespace zentra::transport::vless::encryption

namespace zentra::transport::vless::encryption {
namespace {

// A CommonConn pair over loopback with the same key both ways.
struct RecordPair {
  std::unique_ptr<CommonConn> a;
  common::net::ConnPtr raw;  // the other end, unwrapped
};

Task<RecordPair> MakeRecordPair() {
  auto pair = co_await LoopbackPair();
  RecordPair p;
  p.a = std::make_unique<CommonConn>(std::move(pair->first), true);
  // The handshake is skipped and the keys are set by hand. Both directions use the same key and
  // context, so a record sealed at either end opens at the other.
  p.a->united_key = Bytes(96, 9);
  p.a->aead = NewAEAD(Bytes(16, 1), p.a->united_key, true);
  p.a->peer_aead = NewAEAD(Bytes(16, 1), p.a->united_key, true);
  p.raw = std::move(pair->second);
  co_return p;
}

TEST(VlessEncryption, RecordSizes) {
  RunTask([](auto) -> Task<void> {
    auto p = co_await MakeRecordPair();
    // One byte over the 8192-byte record payload, so the write must split into 8192 and 1.
    const Bytes data(8193, 3);
    auto w = co_await p.a->Write(AsB(data));
    EXPECT_TRUE(w);
    // Each record is a 5-byte header, the payload and a 16-byte tag: 8192 + 16 = 8208, which is
    // 0x2010 in the header, and 1 + 16 = 17, or 0x11.
    Bytes got(5 + 8208 + 5 + 17);
    auto r = co_await common::net::ReadFull(*p.raw, std::as_writable_bytes(std::span(got)));
    EXPECT_TRUE(r);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{0x17, 3, 3, 0x20, 0x10}));
    EXPECT_EQ(Bytes(got.begin() + 5 + 8208, got.begin() + 5 + 8208 + 5), (Bytes{0x17, 3, 3, 0x00, 0x11}));
    // Sent back, a 1000-byte record is read 100 bytes at a time.
    auto echo = std::make_unique<CommonConn>(std::move(p.raw), true);
    echo->united_key = Bytes(96, 9);
    // Fresh ciphers start counting from the beginning, which matches p.a's peer_aead, as that has
    // not opened a record yet.
    echo->aead = NewAEAD(Bytes(16, 1), echo->united_key, true);
    echo->peer_aead = NewAEAD(Bytes(16, 1), echo->united_key, true);
    const Bytes thousand = Pattern(1000, 4);
    auto w2 = co_await echo->Write(AsB(thousand));
    EXPECT_TRUE(w2);
    Bytes back;
    for (int i = 0; i < 10; ++i) {
      // The buffer is smaller than the record, so the connection must keep the decrypted rest and
      // serve it over ten reads of exactly 100 bytes.
      std::array<std::byte, 100> buf;
      auto n = co_await p.a->Read(buf);
      EXPECT_TRUE(n);
      if (!n) break;
      EXPECT_EQ(*n, 100u);
      back.insert(back.end(), reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
    }
    EXPECT_EQ(back, thousand);
  });
}

// A masked header that arrives in two pieces is unmasked and its body skipped.
TEST(VlessEncryption, XorConnSplitHeader) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    const Bytes key(96, 5), iv(16, 6);
    XorConn writer(std::move(pair->first));
    // Each end gets its own counter stream with equal key and IV. Data flows one way, so only the
    // writer's ctr and the reader's peer_ctr are set.
    writer.ctr = NewCTR(key, iv);
    XorConn reader(std::move(pair->second));
    reader.peer_ctr = NewCTR(key, iv);
    // Two records of 5 + 20 and 5 + 17 bytes. The second header comes out right only if the first
    // body was skipped by exactly 20 bytes and the mask stream stayed in step.
    const Bytes record = [] {
      Bytes r{0x17, 3, 3, 0x00, 0x14};
      r.resize(5 + 20, 0xAB);
      r.insert(r.end(), {0x17, 3, 3, 0x00, 0x11});
      r.resize(r.size() + 17, 0xCD);
      return r;
    }();
    // Written as 2 + 3 + the rest, read back byte by byte.
    const std::size_t cuts[] = {0, 2, 5, record.size()};
    for (int i = 0; i < 3; ++i) {
      Bytes piece(record.begin() + cuts[i], record.begin() + cuts[i + 1]);
      auto w = co_await writer.Write(AsB(piece));
      EXPECT_TRUE(w);
    }
    Bytes got;
    // Single-byte reads also split each header on the receiving side, so its progress has to carry
    // over from one read to the next.
    while (got.size() < record.size()) {
      std::array<std::byte, 1> one;
      auto n = co_await reader.Read(one);
      EXPECT_TRUE(n);
      if (!n) break;
      got.push_back(static_cast<std::uint8_t>(one[0]));
    }
    EXPECT_EQ(got, record);
  });
}

// Tickets are kept in order of issue, and lasts names the final ticket of a minute. Expiring
// minute 10 thus drops tickets 1 and 2 with their sessions, and minute 11 drops 3 and 4.
TEST(VlessEncryption, ExpiryForgetsUpToTheMinutesLastTicket) {
  ServerInstance s;
  const auto t = [](std::uint8_t b) {
    std::array<std::uint8_t, 16> x{};
    x.fill(b);
    return x;
  };
  for (std::uint8_t i = 1; i <= 4; ++i) {
    s.tickets.push_back(t(i));
    s.sessions[t(i)] = std::make_shared<ServerSession>();
  }
  s.lasts[10] = t(2);
  s.lasts[11] = t(4);
  // A minute without an entry must leave the tickets and sessions alone.
  s.ExpireMinute(9);  // nothing stored for minute 9
  EXPECT_EQ(s.sessions.size(), 4u);
  s.ExpireMinute(10);
  EXPECT_EQ(s.sessions.size(), 2u);
  EXPECT_EQ(s.tickets, (std::vector<std::array<std::uint8_t, 16>>{t(3), t(4)}));
  EXPECT_EQ(s.lasts.count(10), 0u);
  s.ExpireMinute(11);
  EXPECT_TRUE(s.sessions.empty());
  EXPECT_TRUE(s.tickets.empty());
}

}  // namespace
}  // namespace zentra::transport::vless::encryption
