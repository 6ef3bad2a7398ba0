// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "common/base64/base64.h"
#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "component/tls/shapes.h"
#include "component/tls/uconn.h"
#include "transport/vless/encryption/encryption.h"

namespace zentra::transport::vless::vision {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;
using U8s = std::vector<std::uint8_t>;
namespace tls = component::tls;

// The id both ends use in these tests. UnknownUUIDShowsItsStart sends a frame with other leading
// bytes to show what happens when the ids differ.
const std::array<std::uint8_t, 16> kId{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                       0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

// Checks the frame layout by its offsets. With the id, the command sits at 16, the content length
// at 17 and 18 and the padding length at 19 and 20, both big-endian. Without it the same five
// bytes start at 0.
TEST(Vision, PaddingSizes) {
  std::optional<std::array<std::uint8_t, 16>> id = kId;
  U8s hello(100, 0);
  hello[0] = 0x16, hello[1] = 0x03, hello[2] = 0x01, hello[5] = 1;
  // The padding length varies from call to call, so the frame is built many times and checked
  // against a range. For 100 bytes of content the padding is 800 to 1299 bytes, which brings
  // content and padding together to 900 to 1399.
  for (int i = 0; i < 50; ++i) {
    // Refilled in each round because ApplyPadding empties the optional once it has written the id.
    // The second call below relies on it being empty.
    std::optional<std::array<std::uint8_t, 16>> once = kId;
    auto f = Conn::ApplyPadding(hello, kCommandPaddingContinue, once, true);
    EXPECT_FALSE(once);
    ASSERT_GE(f.size(), 21u + 100 + 800);
    EXPECT_LT(f.size(), 21u + 100 + 1300);
    EXPECT_EQ(f[16], 0);
    EXPECT_EQ((f[17] << 8) | f[18], 100);
    // 121 is 16 bytes of id, 5 of header and 100 of content; what is left of the frame must be
    // exactly the announced padding.
    EXPECT_EQ(((f[19] << 8) | f[20]) + 121u, f.size());
    // An empty long frame: 900 to 1399 bytes of padding, no id the second time.
    auto e = Conn::ApplyPadding({}, kCommandPaddingContinue, once, true);
    const int pad = (e[3] << 8) | e[4];
    EXPECT_GE(pad, 900);
    EXPECT_LT(pad, 1400);
    EXPECT_EQ(e.size(), 5u + pad);
  }
  // Content of 900 bytes already reaches the long-padding target, so even with long padding asked
  // for the frame is just id, header and content: 921 bytes.
  auto big = Conn::ApplyPadding(U8s(900, 1), kCommandPaddingEnd, id, true);
  EXPECT_EQ(big.size(), 16u + 5 + 900);
}

// Covers a buffer with no TLS record start to cut at, where the cuts fall back to fixed steps of
// 4096 bytes.
TEST(Vision, ReshapeWithoutRecords) {
  const U8s b(20000, 0x41);
  // The pieces are spans into b, not copies, so b has to outlive them.
  auto pieces = Conn::ReshapeBuffer(b);
  std::vector<std::size_t> sizes;
  for (auto p : pieces) sizes.push_back(p.size());
  // Three cuts of 4096 take 12288 of the 20000 bytes. The remaining 7712 stay whole, just as the
  // buffer of 8170 bytes below does.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 4096, 7712}));
  EXPECT_EQ(Conn::ReshapeBuffer(U8s(8170, 1)).size(), 1u);
}

// A server hello of the given suite, with or without the TLS 1.3
// supported-versions extension.
U8s ServerHello(std::uint16_t suite, bool tls13) {
  // Record type, version and a two-byte length filled in at the end, then the handshake type 2,
  // its three length bytes and the version: 11 bytes in all, so the random starts at offset 11.
  U8s h{0x16, 0x03, 0x03, 0, 0, 0x02, 0, 0, 0, 0x03, 0x03};
  h.resize(11 + 32, 7);  // random
  h.push_back(32);       // session id length at 43
  // With a 32-byte session id the suite lands at offsets 76 and 77, behind the
  // compression-independent part. A change of the id length moves it.
  h.resize(h.size() + 32, 9);
  h.push_back(static_cast<std::uint8_t>(suite >> 8));
  h.push_back(static_cast<std::uint8_t>(suite));
  h.push_back(0);
  // Extension 0x002b is supported_versions with the value 0x0304, TLS 1.3. The other branch
  // carries an unrelated extension, so the hello still has an extension block but no sign of TLS
  // 1.3.
  const U8s ext = tls13 ? U8s{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04} : U8s{0xff, 0x01, 0x00, 0x01, 0x00};
  h.push_back(0);
  h.push_back(static_cast<std::uint8_t>(ext.size()));
  h.insert(h.end(), ext.begin(), ext.end());
  // The record length leaves out the 5-byte record header. With the TLS 1.3 extension the hello
  // has 87 bytes, so 82 is written, as 00 52.
  const std::size_t len = h.size() - 5;
  h[3] = static_cast<std::uint8_t>(len >> 8);
  h[4] = static_cast<std::uint8_t>(len);
  return h;
}

// Feeds a client hello and then a server hello, the order in which a real handshake shows them.
// Direct copy may be enabled only if the server hello announces TLS 1.3 and its suite qualifies:
// 0x1305 fails on the suite, the last case on the missing extension.
TEST(Vision, FilterTLS) {
  struct Case {
    std::uint16_t suite;
    bool tls13;
    bool enable;
  };
  const std::vector<Case> cases{{0x1301, true, true}, {0x1305, true, false}, {0x1301, false, false}};
  for (const auto& k : cases) {
    // A null connection will do here because the test only calls FilterTLS and reads the filter
    // state, with no I/O.
    Conn c(nullptr, {}, kId);
    U8s hello(100, 0);
    hello[0] = 0x16, hello[1] = 0x03, hello[2] = 0x01, hello[5] = 1;
    c.FilterTLS(hello);
    EXPECT_TRUE(c.filter().is_tls);
    c.FilterTLS(ServerHello(k.suite, k.tls13));
    EXPECT_TRUE(c.filter().is_tls12_or_above);
    EXPECT_EQ(c.filter().enable_xtls, k.enable) << k.suite;
    // The count starts at 8 and two packets were seen, so 0 rather than 6 shows that the server
    // hello ended the inspection early, also in the cases where direct copy stays off.
    EXPECT_EQ(c.filter().packets_to_filter, 0);
  }
}

// Counts the plaintext bytes that pass through the outer TLS layer; the
// search for the outer layer looks through it.
class Counter final : public common::buf::ConnWrapper, public common::net::ReplaceableReader {
 public:
  // The count outlives the layer (it goes with the stack it is part of).
  Counter(common::net::ConnPtr c, std::shared_ptr<std::size_t> total)
      : ConnWrapper(std::move(c)), total_(std::move(total)) {}
  // Adds what was really transferred, not the size of the span, and leaves the total alone when
  // the read fails.
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await inner().Read(b);
    if (n) *total_ += *n;
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    auto n = co_await inner().Write(b);
    if (n) *total_ += *n;
    co_return n;
  }
  // Uses the ExtendedConn version instead of the one in ConnWrapper, so that buffer traffic comes
  // through this class's own Read and Write and is counted.
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }
  // FindOuter only walks through layers that declare their reader replaceable. If this were false,
  // NewConn would not get past the counter to the TLS or encryption layer.
  bool ReaderReplaceable() const override { return true; }

 private:
  std::shared_ptr<std::size_t> total_;
};

// Makes a fresh P-256 certificate for each call. RefusesTLS12 passes 0x0303 to cap the server at
// TLS 1.2; the other tests leave the argument at 0 and get a TLS 1.3 connection.
tls::Config ServerConfig(std::uint16_t max_version = 0) {
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  auto pair = tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem);
  tls::Config c;
  c.certificates = {*pair};
  c.max_version = max_version;
  return c;
}
tls::Config ClientConfig() {
  tls::Config c;
  // The server certificate is generated on the spot and chains to no known root, so verification
  // would fail.
  c.insecure_skip_verify = true;
  c.server_name = "example.test";
  return c;
}

// Byte i is i * 7 + seed, cut to 8 bits: seed 3 starts 3, 10, 17. The sequence repeats only after
// 256 bytes, so a shifted or damaged stream shows up in the comparison, and different seeds keep
// the two directions apart.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed);
  return s;
}

struct Side {
  Counter* counter = nullptr;
  Conn* vision = nullptr;
};

// Inner TLS 1.3 over Vision: the inner client sends `up`, the inner server
// echoes it reversed... both directions carry bulk bytes.
// `direct` tells whether both Vision ends went direct both ways (asked
// while they still exist).
Task<void> InnerExchange(common::net::ConnPtr client_vision, common::net::ConnPtr server_vision,
                         std::string* client_got, std::string* server_got, std::size_t size, bool* direct = nullptr) {
  // These pointers are taken before the connections are moved into the inner TLS objects. They do
  // not own anything and are valid only as long as those objects live; they are null if the
  // connection is not a Vision one.
  auto* cv = dynamic_cast<Conn*>(client_vision.get());
  auto* sv = dynamic_cast<Conn*>(server_vision.get());
  bool server_direct = false;
  auto ex = co_await asio::this_coro::executor;
  const auto scfg = ServerConfig();
  bool server_done = false;
  // The server half runs as a detached task beside the client half, since each waits for the
  // other's bytes. The lambda captures nothing and takes its data as parameters, because
  // parameters live in the coroutine frame while captures would die with the lambda object.
  asio::co_spawn(
      ex,
      [](common::net::ConnPtr v, Conn* sv, tls::Config cfg, std::string* got, std::size_t size, bool* done,
         bool* sdirect) -> Task<void> {
        auto inner = tls::Server(std::move(v), cfg);
        std::string buf(size, 0);
        // Neither side calls Handshake on the inner connection, so it takes place within the first
        // read and write.
        auto r = co_await common::net::ReadFull(*inner, std::as_writable_bytes(std::span(buf)));
        EXPECT_TRUE(r);
        got->assign(buf);
        const std::string down = Pattern(size, 5);
        (void)co_await inner->Write(std::as_bytes(std::span(down)));
        // Waits for the client to close. This keeps the inner connection, and the Vision
        // connection it owns, alive until the client has read everything, so sv can still be asked
        // afterwards.
        std::array<std::byte, 1> one;
        (void)co_await inner->Read(one);
        *sdirect = sv != nullptr && sv->writing_direct() && sv->reading_direct();
        *done = true;
      }(std::move(server_vision), sv, scfg, server_got, size, &server_done, &server_direct),
      asio::detached);
  auto inner = tls::Client(std::move(client_vision), ClientConfig());
  const std::string up = Pattern(size, 3);
  auto w = co_await inner->Write(std::as_bytes(std::span(up)));
  EXPECT_TRUE(w);
  std::string buf(size, 0);
  auto r = co_await common::net::ReadFull(*inner, std::as_writable_bytes(std::span(buf)));
  EXPECT_TRUE(r);
  client_got->assign(buf);
  // Asked before Close and while inner still owns the Vision connection. Both directions must be
  // direct for this end to count.
  const bool client_direct = cv != nullptr && cv->writing_direct() && cv->reading_direct();
  (void)inner->Close();
  // The server task writes to server_done and server_direct in this coroutine's frame, so the
  // frame must not go away before the task is finished.
  while (!server_done) {
    asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (direct != nullptr) *direct = client_direct && server_direct;
}

// Outer TLS 1.3 of OpenSSL on both ends, then our own core on both ends.
TEST(Vision, DirectCopyOverTLS13) {
  // The same exchange runs over two TLS implementations, since Vision has to reach the record
  // buffers and the raw connection of each.
  for (const bool ours : {false, true}) {
  SCOPED_TRACE(ours ? "our TLS core" : "OpenSSL");
  RunTask([ours](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    common::net::ConnPtr a = std::move(pair->first), b = std::move(pair->second);
    std::unique_ptr<tls::Conn> ctls, stls;
    if (ours) {
      ctls = tls::NewUClient(std::move(a), ClientConfig(), tls::core::StandardSpec({"http/1.1"}));
      stls = tls::NewUServer(std::move(b), ServerConfig());
    } else {
      ctls = tls::Client(std::move(a), ClientConfig());
      stls = tls::Server(std::move(b), ServerConfig());
    }
    auto ex = co_await asio::this_coro::executor;
    bool shaken = false;
    // The server handshake needs its own task: awaited one after the other, each side would wait
    // for messages the other has not sent.
    asio::co_spawn(
        ex,
        [](tls::Conn* s, bool* done) -> Task<void> {
          auto h = co_await s->Handshake();
          EXPECT_TRUE(h);
          *done = true;
        }(stls.get(), &shaken),
        asio::detached);
    auto h = co_await ctls->Handshake();
    EXPECT_TRUE(h);
    // In TLS 1.3 the client can finish before the server has read its last message. Vision is set
    // up on both ends, so both must be done first.
    while (!shaken) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // One total for both ends, so a byte through the outer TLS counts when written and again when
    // read. Without direct copy the 2 MiB of payload would add some 4 MiB, far above the limit
    // checked below.
    auto outer = std::make_shared<std::size_t>(0);
    auto cc = std::make_unique<Counter>(std::move(ctls), outer);
    auto sc = std::make_unique<Counter>(std::move(stls), outer);
    // Taken before the move below, which empties cc. The counter serves as both the connection and
    // the carrier, as no VLESS header is involved here.
    common::net::Layer* ccarrier = cc.get();
    common::net::Layer* scarrier = sc.get();
    auto cv = NewConn(std::move(cc), ccarrier, kId);
    auto sv = NewConn(std::move(sc), scarrier, kId);
    EXPECT_TRUE(cv);
    EXPECT_TRUE(sv);
    std::string cgot, sgot;
    const std::size_t size = 1 << 20;
    bool direct = false;
    co_await InnerExchange(std::move(*cv), std::move(*sv), &cgot, &sgot, size, &direct);
    EXPECT_TRUE(direct);
    EXPECT_EQ(sgot, Pattern(size, 3));
    EXPECT_EQ(cgot, Pattern(size, 5));
    // The bulk went on the raw connection: only the handshake frames passed
    // through the outer TLS.
    EXPECT_LT(*outer, 40000u);
  });
  }
}

// The outer handshake succeeds at TLS 1.2; the refusal has to come from NewConn, which looks at
// the negotiated version.
TEST(Vision, RefusesTLS12) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    common::net::ConnPtr a = std::move(pair->first), b = std::move(pair->second);
    auto ctls = tls::Client(std::move(a), ClientConfig());
    auto stls = tls::Server(std::move(b), ServerConfig(0x0303));
    auto ex = co_await asio::this_coro::executor;
    // The task owns the server end: it outlives this body.
    asio::co_spawn(
        ex,
        [](std::unique_ptr<tls::Conn> s) -> Task<void> {
          (void)co_await s->Handshake();
          // Holds the server end open until the client's side goes away.
          std::array<std::byte, 1> one;
          (void)co_await s->Read(one);
        }(std::move(stls)),
        asio::detached);
    auto h = co_await ctls->Handshake();
    EXPECT_TRUE(h);
    common::net::Layer* carrier = ctls.get();
    auto v = NewConn(std::move(ctls), carrier, kId);
    EXPECT_FALSE(v);
    if (!v) {
      EXPECT_EQ(v.error().Text(), "XTLS Vision based on TLS 1.3 outer connection");
    }
  });
}

// A bare socket has neither TLS nor the encryption layer beneath it, so the search for the outer
// layer ends with nothing.
TEST(Vision, RefusesPlainCarrier) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    common::net::ConnPtr a = std::move(pair->first);
    common::net::Layer* carrier = a.get();
    auto v = NewConn(std::move(a), carrier, kId);
    EXPECT_FALSE(v);
    if (!v) {
      EXPECT_EQ(v.error().Text(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
    }
  });
}

// Vision over the VLESS encryption layer, in mode "random".
TEST(Vision, DirectCopyOverEncryption) {
  // X25519 accepts any 32 bytes as a private key, so a fixed one will do. The public half is
  // derived from it: the client is configured with the public key, the server with the private
  // one.
  U8s priv(32, 5);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  U8s pub(32);
  // In and out: the room in pub on entry, the length written on return.
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  const auto b64 = [](const U8s& b) {
    return common::base64::Encode(std::string(b.begin(), b.end()), common::base64::Encoding::RawURL);
  };
  auto client = *encryption::NewClient("mlkem768x25519plus.random.1rtt." + b64(pub));
  auto server = *encryption::NewServer("mlkem768x25519plus.random.0s." + b64(U8s(priv.begin(), priv.end())));
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    common::net::ConnPtr a = std::move(pair->first), b = std::move(pair->second);
    auto ex = co_await asio::this_coro::executor;
    // Lives in this frame so that the connection outlasts the handshake task, which only fills it
    // in on success.
    std::unique_ptr<encryption::CommonConn> sconn;
    bool shaken = false;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<encryption::ServerInstance> s, common::net::ConnPtr c,
           std::unique_ptr<encryption::CommonConn>* out, bool* done) -> Task<void> {
          auto r = co_await s->Handshake(std::move(c));
          EXPECT_TRUE(r);
          if (r) *out = std::move(*r);
          *done = true;
        }(server, std::move(b), &sconn, &shaken),
        asio::detached);
    auto cconn = co_await client->Handshake(std::move(a));
    EXPECT_TRUE(cconn);
    while (!shaken) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // EXPECT_TRUE records a failure but goes on, and the ASSERT macros cannot be used in a
    // coroutine because they contain a plain return. Hence the explicit exit before the pointers
    // are used.
    if (!cconn || !sconn) co_return;
    auto outer = std::make_shared<std::size_t>(0);
    auto cc = std::make_unique<Counter>(std::move(*cconn), outer);
    // The server side gets a total of its own that is not checked, so the limit below applies to
    // the client's outer traffic alone, against 600000 bytes of payload.
    auto sc = std::make_unique<Counter>(std::move(sconn), std::make_shared<std::size_t>(0));
    common::net::Layer* ccarrier = cc.get();
    common::net::Layer* scarrier = sc.get();
    auto cv = NewConn(std::move(cc), ccarrier, kId);
    auto sv = NewConn(std::move(sc), scarrier, kId);
    EXPECT_TRUE(cv);
    EXPECT_TRUE(sv);
    std::string cgot, sgot;
    const std::size_t size = 300000;
    bool direct = false;
    co_await InnerExchange(std::move(*cv), std::move(*sv), &cgot, &sgot, size, &direct);
    EXPECT_TRUE(direct);
    EXPECT_EQ(sgot, Pattern(size, 3));
    EXPECT_EQ(cgot, Pattern(size, 5));
    EXPECT_LT(*outer, 20000u);
  });
}

TEST(Vision, UnknownUUIDShowsItsStart) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    common::net::ConnPtr a = std::move(pair->first), b = std::move(pair->second);
    auto ctls = tls::Client(std::move(a), ClientConfig());
    auto stls = tls::Server(std::move(b), ServerConfig());
    auto ex = co_await asio::this_coro::executor;
    // Plays a server that answers with a well-formed frame under a foreign id: 16 bytes of id,
    // command 0, content length 1, padding length 0 and one byte of content. Only the id can be
    // the reason for the failure.
    asio::co_spawn(
        ex,
        [](std::unique_ptr<tls::Conn> s) -> Task<void> {
          (void)co_await s->Handshake();
          // A frame from another user.
          U8s frame{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 1, 0, 0, 'x'};
          (void)co_await s->Write(std::as_bytes(std::span(frame)));
          std::array<std::byte, 1> one;
          (void)co_await s->Read(one);
        }(std::move(stls)),
        asio::detached);
    auto h = co_await ctls->Handshake();
    EXPECT_TRUE(h);
    common::net::Layer* carrier = ctls.get();
    auto v = NewConn(std::move(ctls), carrier, kId);
    EXPECT_TRUE(v);
    std::array<std::byte, 16> buf;
    // The error text shows the first four bytes received, here de ad be ef, in hex.
    auto r = co_await (*v)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "XTLS Vision server responded unknown UUID: deadbeef");
    }
    (void)(*v)->Close();
  });
}

}  // namespace
}  // namespace zentra::transport::vless::vision
