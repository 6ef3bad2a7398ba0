// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/vmess/vmess.h"

#include <gtest/gtest.h>

#include <string>

#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "common/utils/hex.h"
#include "common/utils/uuid.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/read.h"

namespace zentra::transport::vmess {
namespace {

namespace utils = common::utils;
using net::socket::RunTask;
using net::socket::TcpConn;
using net::socket::TcpListener;
using ::zentra::testing::ReadUpTo;

// Lower case, high half of a byte first, so the expected strings in this file have to be written
// in lower case as well.
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}
// A view over the characters without a copy: the text has to outlive the span. String literals and
// named strings do.
std::span<const std::uint8_t> T(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The expected values in KnownAnswers and AlterIdsFollowTheChain derive from this id, and the
// recorded requests were made for it. Changing it invalidates them all.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Values computed apart from this code, from the protocol's description.
TEST(Keys, KnownAnswers) {
  const auto id = *utils::ParseUUID(kUUID);
  const Key16 cmd = CmdKey(id);
  EXPECT_EQ(Hex(cmd), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(Hex(KDF(cmd, {T("AES Auth ID Encryption")})),
            "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7");
  EXPECT_EQ(Hex(KDF(cmd, {T("VMess Header AEAD Key"), T("0123456789abcdef"), T("nonce123")})),
            "1110e46db2482d93ed3e913b0f3851248200a2cfb5e3fb333e06507ee85c0cbc");
  // Time and random word are arguments rather than drawn inside, which is what lets the encrypted
  // id have a fixed expected value.
  EXPECT_EQ(Hex(SealEAuID(cmd, 1700000000, 0x01020304)), "4774fe5cc901ea4f81f2159909767a36");
  // The seed is the bytes 0x10 to 0x1f, the same as the body iv in SealedChunkOfEachSecurity, so
  // the two values drawn below reappear there as the masks of the chunk lengths.
  Shake128 sh(T(std::string_view("\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", 16)));
  EXPECT_EQ(sh.Next16(), 0xfc91);
  EXPECT_EQ(sh.Next16(), 0x8e43);
}

// A text that is no UUID is accepted as a user id and mapped to a name-based UUID, visible in the
// version digit 5 of "53dd". An unknown security name is refused instead, with the name in the
// error text.
TEST(Keys, NameBasedIdAndSecurities) {
  auto c = Client::New("quarn-user", "auto", 0, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(utils::UUIDString((*c)->id()), "94369af5-b172-53dd-a7ee-42a55b9db150");
  EXPECT_EQ((*c)->security(), Security::AES128GCM);
  auto bad = Client::New(kUUID, "aes-256-gcm", 0, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown security type: aes-256-gcm");
}

TEST(Chunks, SealedChunkOfEachSecurity) {
  BodyKeys k{};
  for (int i = 0; i < 16; ++i) k.key[i] = static_cast<std::uint8_t>(i), k.iv[i] = static_cast<std::uint8_t>(16 + i);
  struct Case {
    Security sec;
    std::uint8_t options;
    std::string wire;
  };
  const std::uint8_t masked = kOptChunkStream | kOptChunkMasking;
  // The length is XORed with the first mask, 0xfc91. With a 16-byte tag the sealed size is 11 + 16
  // = 27, and 0xfc91 ^ 0x001b = 0xfc8a; without a tag it is 11, giving 0xfc9a. The unmasked legacy
  // row shows 0x000f, which is 4 hash bytes + 11. The authenticated length takes 18 bytes (2 and a
  // tag) and leaves the sealed payload as in the first row.
  const Case cases[] = {
      {Security::AES128GCM, masked, "fc8aa316c4d58691c61329677886f4d282fb4d667d6e28f57e24e8a782"},
      {Security::ChaCha20Poly1305, masked, "fc8ad7f66656047cf5d51d132460f675e3261918d10cb4fa56b7bad567"},
      {Security::None, masked, "fc9a68656c6c6f20766d657373"},
      // The legacy security: FNV-1a of the payload first (the stream cipher
      // over the whole body is the connection's).
      {Security::AES128CFB, kOptChunkStream, "000fbe4420fd68656c6c6f20766d657373"},
      {Security::AES128GCM, masked | kOptAuthenticatedLength,
       "1892615a2be34f13a11173859fe0e052b4c0a316c4d58691c61329677886f4d282fb4d667d6e28f57e24e8a782"},
  };
  for (const auto& c : cases) {
    // Two codecs with the same keys, one per role, because the mask stream moves on with each
    // length field. Both start at 0xfc91; one codec doing both jobs would have used that mask up
    // while sealing.
    ChunkCodec enc(c.sec, c.options, k), dec(c.sec, c.options, k);
    Bytes out;
    ASSERT_TRUE(enc.Seal(T("hello vmess"), out));
    EXPECT_EQ(Hex(out), c.wire);
    auto f = dec.OpenLength(std::span(out.data(), dec.LengthSize()));
    ASSERT_TRUE(f);
    // Opening works in place and must leave the payload at the front of the sealed part whatever
    // the security put there, so the text is read back from the same position for each row.
    auto n = dec.Open(std::span(out.data() + dec.LengthSize(), f->sealed));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + dec.LengthSize()), *n), "hello vmess");
  }
  // Global padding: 17 random bytes follow the sealed payload (drawn before the mask).
  ChunkCodec enc(Security::AES128GCM, masked | kOptGlobalPadding, k);
  Bytes out;
  ASSERT_TRUE(enc.Seal(T("hello vmess"), out));
  // The first value of the stream now picks the padding: 0xfc91 % 64 = 17. The second masks the
  // length, which counts the padding too: 0x8e43 ^ (27 + 17) = 0x8e6f.
  ASSERT_EQ(out.size(), 2 + 27 + 17u);
  // Compares the 2 length bytes and the 27 sealed ones; the 17 bytes after them are random and
  // have no expected value.
  EXPECT_EQ(Hex(std::span(out.data(), 29)), "8e6fa316c4d58691c61329677886f4d282fb4d667d6e28f57e24e8a782");
}

TEST(Chunks, LengthsOverTheLimitAreRefused) {
  BodyKeys k{};
  // Without masking the field is the plain big-endian length, so the test can write it by hand.
  ChunkCodec dec(Security::None, kOptChunkStream, k);
  const std::uint8_t big[2] = {0x40, 0x01};  // 2^14 + 1
  auto f = dec.OpenLength(big);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrChunkTooLarge));
  ChunkCodec gcm(Security::AES128GCM, kOptChunkStream, k);
  const std::uint8_t tiny[2] = {0x00, 0x05};  // shorter than a tag
  EXPECT_FALSE(gcm.OpenLength(tiny));
  Bytes out;
  // The limit holds on the sending side too: one byte more than a chunk may carry is refused by
  // Seal rather than split.
  Bytes huge(kMaxChunkPayload + 1);
  EXPECT_FALSE(gcm.Seal(huge, out));
}

// A response that is wrong in one way ends the read with its error; nothing
// is allocated by the bad length.
TEST(Response, BadHeadersAndChunksEndTheConnection) {
  struct Case {
    const char* name;
    int alter_id;
    int fault;  // 0 auth byte, 1 header length, 2 chunk length
    // A reference to one of the namespace-scope errors, which outlive the table.
    const Error& want;
  };
  const Case cases[] = {
      {"aead auth byte", 0, 0, ErrResponseAuth},
      {"legacy auth byte", 1, 0, ErrResponseAuth},
      {"header length", 0, 1, ErrHeaderLength},
      {"chunk over the limit", 0, 2, ErrChunkTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(kUUID, "aes-128-gcm", c.alter_id, {});
    ASSERT_TRUE(client);
    const Session s = (*client)->NewSession();
    Bytes reply;
    // XOR with a nonzero constant changes the byte whatever random value the session holds, so the
    // mismatch is certain.
    if (c.fault == 0) reply = SealResponseHeader(s, c.alter_id == 0, s.auth ^ 0x5a, 0);
    // The false length is sealed like a true one, so the field itself authenticates and the
    // refusal has to come from the range check on its value.
    if (c.fault == 1) reply = SealResponseHeader(s, true, s.auth, 600);
    if (c.fault == 2) {
      reply = SealResponseHeader(s, true, s.auth, 0);
      Shake128 mask(s.response.iv);
      // Written by hand, since Seal refuses such a payload. 16384 + 17 is a 16385-byte payload
      // with its 16-byte tag, one over the limit. The first mask of the response iv fits because
      // the client was made without global padding, which would take that first value for itself.
      const std::uint16_t v = static_cast<std::uint16_t>((kMaxChunkPayload + 17) ^ mask.Next16());
      reply.push_back(static_cast<std::uint8_t>(v >> 8));
      reply.push_back(static_cast<std::uint8_t>(v));
    }
    std::optional<Error> got;
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await net::socket::LoopbackPair();
      // The ASSERT macros leave with a plain return, which a coroutine may not contain. Hence the
      // pattern in these tests: EXPECT, then co_return on failure, with the final assertions
      // outside the coroutine.
      EXPECT_TRUE(pair);
      if (!pair) co_return;
      net::ConnPtr raw = std::move(pair->first);
      Destination dst{kCommandTCP, "example.com", 80};
      auto conn = co_await (*client)->StreamConnWith(std::move(raw), s, dst, false);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      const auto bytes = std::as_bytes(std::span(reply));
      (void)co_await pair->second->Write(bytes);
      std::byte buf[64];
      (void)(*conn)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
      // The bad header or chunk surfaces here, on the first read. If it went unnoticed, the
      // deadline would end the wait with another error and the comparison below would fail instead
      // of hanging.
      auto r = co_await (*conn)->Read(buf);
      if (!r) got = r.error();
      (void)(*conn)->Close();
    });
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Is(c.want)) << got->Text();
  }
}

// Chunks of a response that are all whole in the buffer: a UDP request's
// reads give one chunk each, since every chunk is a datagram; a TCP
// request's reads may join them.
TEST(Response, AUdpRequestReadsOneDatagramPerChunk) {
  const std::vector<std::string> chunks{"first", std::string(1400, 'x'), "third"};
  for (const std::uint8_t command : {kCommandUDP, kCommandTCP}) {
    SCOPED_TRACE(command == kCommandUDP ? "udp" : "tcp");
    auto client = Client::New(kUUID, "aes-128-gcm", 0, {});
    ASSERT_TRUE(client);
    const Session s = (*client)->NewSession();
    Bytes reply = SealResponseHeader(s, true, s.auth, 0);
    // Seals with the response keys of the session, playing the server; the client opens what it
    // reads with the same half of the session.
    ChunkCodec enc(s.security, s.options, s.response);
    for (const auto& c : chunks) ASSERT_TRUE(enc.Seal(T(c), reply));
    std::vector<std::string> got;
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await net::socket::LoopbackPair();
      EXPECT_TRUE(pair);
      if (!pair) co_return;
      // The whole response is there before the first read.
      (void)co_await pair->second->Write(std::as_bytes(std::span(reply)));
      net::ConnPtr raw = std::move(pair->first);
      Destination dst{command, "127.0.0.1", 53};
      auto conn = co_await (*client)->StreamConnWith(std::move(raw), s, dst, false);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      (void)(*conn)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
      std::size_t total = 0;
      // Larger than all three chunks together (5 + 1400 + 5 = 1410), so the buffer size cannot be
      // what separates the datagrams.
      std::vector<std::byte> buf(4096);
      while (total < 1410) {
        auto r = co_await (*conn)->Read(buf);
        if (!r) break;
        got.emplace_back(reinterpret_cast<const char*>(buf.data()), *r);
        total += *r;
      }
      (void)(*conn)->Close();
    });
    if (command == kCommandUDP) {
      // Compares the reads one by one for UDP. For TCP the order and content of the bytes count,
      // but not where one read ends and the next begins.
      EXPECT_EQ(got, chunks);
    } else {
      std::string joined;
      for (const auto& g : got) joined += g;
      EXPECT_EQ(joined, chunks[0] + chunks[1] + chunks[2]);
    }
  }
}

// A datagram is one chunk either way: one too large for a chunk is dropped
// whole, and those around it arrive unchanged; before, it went on as two
// chunks, each read as a datagram of its own.
TEST(Response, ADatagramTooLargeForAChunkIsDroppedWhole) {
  // 16320 bytes fit in one chunk; 19384 would need two.
  const std::string fits(kMaxChunkPayload - 64, 'f'), too_large(kMaxChunkPayload + 3000, 'x');
  auto client = Client::New(kUUID, "aes-128-gcm", 0, {});
  ASSERT_TRUE(client);
  auto server = Server::New({{"alice", kUUID, 0}}, {});
  ASSERT_TRUE(server);
  std::vector<std::string> asked, answered;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    net::ConnPtr raw = std::move(pair->first), theirs = std::move(pair->second);
    Destination dst{kCommandUDP, "127.0.0.1", 53};
    auto conn = co_await (*client)->StreamConnWith(std::move(raw), (*client)->NewSession(), dst, false);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // A dropped datagram still counts as a successful write. Nobody reads yet, so what is sent
    // here has to fit in the socket buffers; much more data would need a concurrent reader.
    for (const std::string* d : {&fits, &too_large})
      EXPECT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(*d))));
    // The count of 4 leaves out the literal's terminating zero.
    EXPECT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span("last", 4))));
    auto req = co_await (*server)->ReadRequest(*theirs);
    EXPECT_TRUE(req);
    if (!req) co_return;
    // The request must be read before the connection is moved into the body. ReadRequest takes no
    // byte beyond the header, so the body starts exactly at the first chunk.
    auto body = (*server)->BodyConn(std::move(theirs), *req, true);
    (void)body->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    // Big enough for the oversized datagram as well: were it sent after all, it would show up in
    // the list instead of being cut by the buffer.
    std::vector<std::byte> buf(1 << 17);
    while (asked.empty() || asked.back() != "last") {
      auto r = co_await body->Read(buf);
      if (!r) break;
      asked.emplace_back(reinterpret_cast<const char*>(buf.data()), *r);
    }
    // The answers: the response header goes with the dropped datagram.
    EXPECT_TRUE(co_await body->Write(std::as_bytes(std::span(too_large))));
    EXPECT_TRUE(co_await body->Write(std::as_bytes(std::span("answer", 6))));
    (void)(*conn)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    // A single read is enough: the first datagram the client sees has to be the answer, with no
    // trace of the dropped one before it.
    if (auto r = co_await (*conn)->Read(buf)) answered.emplace_back(reinterpret_cast<const char*>(buf.data()), *r);
    (void)(*conn)->Close();
    (void)body->Close();
  });
  EXPECT_EQ(asked, (std::vector<std::string>{fits, "last"}));
  EXPECT_EQ(answered, std::vector<std::string>{"answer"});
}

// --- Against the v2ray peer ---
// The authenticated length is checked by known answers only: the 4.34 peer
// does not take it.

struct V2ray {
  testing::TempDir dir;
  std::uint16_t port = testing::FreePort();
  std::unique_ptr<testing::Peer> peer;
  explicit V2ray(int alter_id) {
    const std::string cfg = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                            std::to_string(port) + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUUID +
                            R"(","alterId":)" + std::to_string(alter_id) +
                            R"(}]}}],"outbounds":[{"protocol":"freedom"}]})";
    const std::string path = dir.Write("config.json", cfg);
    peer = std::make_unique<testing::Peer>(std::vector<std::string>{"v2ray", "-config", path}, port);
  }
};

// Echoes every connection it accepts until its listener goes.
Task<void> Echo(TcpListener& l, int conns) {
  for (int i = 0; i < conns; ++i) {
    auto c = co_await l.Accept();
    if (!c) co_return;
    std::byte buf[65536];
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
      std::size_t off = 0;
      // A write may take part of the bytes, so the rest is offered again from the new offset.
      while (off < *n) {
        auto w = co_await (*c)->Write(std::span(buf + off, *n - off));
        if (!w) break;
        off += *w;
      }
    }
  }
}

struct PeerCase {
  const char* security;
  int alter_id;
  bool padding;
  bool auth_len;
};

class AgainstV2ray : public ::testing::TestWithParam<PeerCase> {};

// The data goes from the client through v2ray, whose "freedom" outbound connects to the requested
// destination, to the echo listener and back the same way. A missing v2ray fails the test rather
// than skipping it.
TEST_P(AgainstV2ray, TCPEcho) {
  ASSERT_FALSE(testing::FindProgram("v2ray").empty()) << "v2ray missing: run scripts/install-deps.sh";
  const auto p = GetParam();
  V2ray v2(p.alter_id);
  ASSERT_TRUE(v2.peer->Ready());
  auto client = Client::New(kUUID, p.security, p.alter_id, {.global_padding = p.padding, .authenticated_length = p.auth_len});
  ASSERT_TRUE(client);
  RunTask([&](auto ex) -> Task<void> {
    const net::Addr any{"tcp", "127.0.0.1", 0};
    // Port 0 lets the system choose; the real port is read back below and becomes the destination
    // of the request.
    auto l = TcpListener::Listen(ex, any);
    EXPECT_TRUE(l);
    if (!l) co_return;
    const auto echo_port = l->LocalAddr().port;
    asio::co_spawn(ex, Echo(*l, 1), asio::detached);
    const net::Addr at{"tcp", "127.0.0.1", v2.port};
    auto tcp = co_await TcpConn::Dial(at);
    EXPECT_TRUE(tcp);
    if (!tcp) co_return;
    (void)(*tcp)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
    Destination dst{kCommandTCP, "127.0.0.1", echo_port};
    net::ConnPtr raw = std::move(*tcp);
    // With `early` set the request header waits for the first write, so it travels together with
    // "ping".
    auto conn = co_await (*client)->StreamConn(std::move(raw), dst, true);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::string big(40000, 'x');
    // 40000 bytes need at least three chunks (16384 + 16384 + 7232). The pattern repeats every 26
    // bytes, which does not divide the chunk size, so lost or swapped chunks change the text.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const std::vector<std::string> msgs{"ping", big};
    for (const std::string& msg : msgs) {
      const auto bytes = std::as_bytes(std::span(msg.data(), msg.size()));
      auto w = co_await (*conn)->Write(bytes);
      EXPECT_TRUE(w);
      const std::string got = co_await ReadUpTo(**conn, msg.size());
      // Compares inside EXPECT_TRUE so that a failure prints the two sizes and not 40000
      // characters.
      EXPECT_TRUE(got == msg) << "echo of " << msg.size() << " bytes came back as " << got.size();
    }
    (void)(*conn)->Close();
    l->Close();
  });
}

// Alter id 0 exercises the AEAD header and 4 the legacy one. The body security is chosen
// independently, which is why the CFB body appears with both.
INSTANTIATE_TEST_SUITE_P(Securities, AgainstV2ray,
                         ::testing::Values(PeerCase{"aes-128-gcm", 0, false, false},
                                           PeerCase{"chacha20-poly1305", 0, false, false},
                                           PeerCase{"none", 0, false, false}, PeerCase{"zero", 0, false, false},
                                           PeerCase{"auto", 0, true, false}, PeerCase{"chacha20-poly1305", 0, true, false},
                                           PeerCase{"aes-128-gcm", 4, false, false},
                                           PeerCase{"aes-128-cfb", 0, false, false},
                                           PeerCase{"aes-128-cfb", 4, false, false}));

// Requests v2ray 4.34 sent (recorded once, with their unix time) for
// "kat.example.test:8080", each with curl's first bytes as the body.
struct Recorded {
  const char* name;
  std::int64_t time;
  int alter_id;
  Security security;
  const char* hex;
};
const Recorded kRecorded[] = {
    {"aead aes-128-gcm", 1797553893, 0, Security::AES128GCM,
    "0cb5bd6b51902b446c526c302a54c706e67691b1668cadc479ea84d2adcac8568945511344eb7d2b489b048c2493bb66"
    "3ffd859d8487650ee4a3951dcae4852320ba56e04189da311d86bf82280ee79aa0322597d056bc6df88fdd409e6dd289"
    "6c82c561adbbdb74fea7d959ec6b60dd90c9e44aa02e59d138b33a1889a94be7a24038f45f4a9db43022b613a6a0ab84"
    "7cc81ff7b298cbe69e6531fb14e68423f41a7dd6c9c5dd98fb76cef8aeadf45c56d0a01c5c97c76db791fc655887e04e"
    "9004b9fdd3c4a3da06239b84fefc91454ade11ca3c2cba92f073f00f7b3dc5181c683818eb3c4b21d5a602df3359"},
    {"legacy chacha20-poly1305", 1797553896, 4, Security::ChaCha20Poly1305,
    "e4b93f9cb9c9bb6fa18df52ef9e7fed444ba1a41f1cb53fc71c247926cb8d17c4fc564e38aaa8b3bf9c5512f76f9306e"
    "9d505f800bfd38fe5af7964fe6b359fa997bab4ec8761eb325dccb352ef06a2c61a78b6df80282c973ff07fb9bc77645"
    "4ceb131b590c3145ed1256f63926ba172fe4a468773b155a5627973899a97f5c9dbcccbae94818aadec051c38708a41f"
    "5c01ea17ba224ef02a541a029150f8c224130ff4254f92a10da371aa483d56aaf90145727fbdf9f3885d9b6717912871"
    "edc1a6ff8978"},
};

// Feeds `bytes` to `server` and reads one request (and the body's first
// bytes when it was accepted).
std::pair<Result<Request>, std::string> ServeRecorded(Server& server, const std::string& bytes) {
  std::optional<Result<Request>> req;
  std::string body;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto [client, conn] = std::move(*pair);
    auto w = client->Write(std::as_bytes(std::span(bytes)));
    (void)co_await std::move(w);
    auto read = server.ReadRequest(*conn);
    req = co_await std::move(read);
    // The inner result decides: the connection is moved into the body after an accepted header,
    // when ReadRequest no longer uses it.
    if (*req) {
      auto b = server.BodyConn(std::move(conn), **req);
      std::byte buf[64];
      auto n = co_await b->Read(buf);
      if (n) body.assign(reinterpret_cast<const char*>(buf), *n);
    }
  });
  return {std::move(*req), body};
}

TEST(Server, DecodesRecordedPeerRequests) {
  for (const auto& r : kRecorded) {
    SCOPED_TRACE(r.name);
    const auto bytes = utils::DecodeHex(r.hex);
    ASSERT_TRUE(bytes);
    // The server's clock reads this variable by reference. 30 seconds after the recording is well
    // inside the window of 120.
    std::int64_t now = r.time + 30;
    auto server = Server::New({{"alice", kUUID, r.alter_id}}, {.now = [&now] { return now; }});
    ASSERT_TRUE(server);
    auto [req, body] = ServeRecorded(**server, *bytes);
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_EQ(req->aead, r.alter_id == 0);
    EXPECT_EQ(req->user, "alice");
    EXPECT_EQ(req->command, kCommandTCP);
    EXPECT_EQ(req->host, "kat.example.test");
    EXPECT_EQ(req->port, 8080);
    EXPECT_EQ(req->session.security, r.security);
    // Readable text here proves the body keys and security taken from the header, not just the
    // header's own fields.
    EXPECT_TRUE(body.starts_with("GET /x HTTP/1.1")) << body;
    // The same request again is a replay.
    auto again = ServeRecorded(**server, *bytes);
    ASSERT_FALSE(again.first);
    EXPECT_TRUE(again.first.error().Is(ErrReplayed)) << again.first.error().Text();
    // Outside the time window nobody is found.
    now = r.time + 400;
    auto late = Server::New({{"alice", kUUID, r.alter_id}}, {.now = [&now] { return now; }});
    auto stale = ServeRecorded(**late, *bytes);
    ASSERT_FALSE(stale.first);
    EXPECT_TRUE(stale.first.error().Is(ErrInvalidUser)) << stale.first.error().Text();
  }
}

// The legacy ids derived from a main id: the first of the chain, computed
// apart from this code from the public description (MD5 of the id and the
// fixed text).
TEST(Server, AlterIdsFollowTheChain) {
  auto id = utils::UUIDMap(kUUID);
  ASSERT_TRUE(id);
  const auto ids = AlterIDs(*id, 2);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(utils::UUIDString(ids[0]), "5a071834-12d5-980a-72ac-845d5568d17d");
  // Two equal ids would mean that the chain does not advance from one step to the next.
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace zentra::transport::vmess
