// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/simple-obfs/tls.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "transport/shadowsocks/core/peer_testing.h"
#include "transport/simple-obfs/http.h"
#include "testing/write_sizes.h"

namespace zentra::transport::simple_obfs {
namespace {

namespace net = common::net;
namespace sstest = shadowsocks::sstest;
using net::socket::RunTask;
using Bytes = std::vector<std::uint8_t>;

// Reads two bytes as a big-endian number, the order TLS uses for its lengths: 0x0e, 0x20 gives
// 3616. The caller has to keep at + 1 inside the vector.
std::size_t At16(const Bytes& b, std::size_t at) { return (std::size_t(b[at]) << 8) | b[at + 1]; }

TEST(TLSObfs, ClientHelloLayout) {
  const Bytes ticket(100, 0xAB);
  auto hello = TLSObfs::ClientHello(ticket, "example.com", 0x01020304);
  ASSERT_TRUE(hello);
  const auto& b = *hello;
  // The 100-byte ticket sits among 228 other bytes, 11 of them the server name, which makes 328.
  // The record length leaves out its 5-byte header (323) and the handshake length another 4 bytes
  // (319). A ticket or name of another size shifts the offsets checked behind it.
  ASSERT_EQ(b.size(), 328u);
  EXPECT_EQ(b[0], 22);
  EXPECT_EQ(At16(b, 3), 323u);
  EXPECT_EQ(b[5], 1);
  // The handshake length is three bytes wide, from offset 6; this reads the low two.
  EXPECT_EQ(At16(b, 7), 319u);
  EXPECT_EQ(Bytes(b.begin() + 11, b.begin() + 15), (Bytes{1, 2, 3, 4}));
  // The length of the session ID. Its 32 bytes fill offsets 44 to 75, which puts the length of the
  // suite list at 76.
  EXPECT_EQ(b[43], 32);
  EXPECT_EQ(At16(b, 76), 56u);
  EXPECT_EQ(At16(b, 132), 0x00ffu);  // the last suite
  EXPECT_EQ(At16(b, 136), 190u);     // extensions
  EXPECT_EQ(At16(b, 138), 0x0023u);
  EXPECT_EQ(At16(b, 140), 100u);
  EXPECT_EQ(Bytes(b.begin() + 142, b.begin() + 242), ticket);
  EXPECT_EQ(At16(b, 242), 0u);  // server name extension
  // The list length (2), name type (1), name length (2) and the 11 characters of the name add up
  // to 16, so the name itself starts at 251.
  EXPECT_EQ(At16(b, 244), 16u);
  EXPECT_EQ(std::string(b.begin() + 251, b.begin() + 262), "example.com");
  EXPECT_EQ(Bytes(b.end() - 8, b.end()), (Bytes{0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00}));
}

// What the far end of a connection receives from the wrapper's writes, and
// what the wrapper's reads give for `reply` played back.
struct Exchange {
  Bytes sent;
  std::vector<Bytes> reads;
  std::string err;
};

// Runs one scripted session over a loopback pair: `make` wraps the near end, `writes` go out
// through the wrapper, then `reply` is played from the far end while the wrapper is read. Reads
// use a buffer of `view` bytes, so a small `view` shows how a record is split over several reads.
// What the far end received is collected last.
template <class Make>
Exchange Play(Make make, const std::vector<Bytes>& writes, const std::vector<Bytes>& reply, std::size_t view) {
  Exchange ex;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    auto c = make(std::move(a));
    // These writes finish before the far end reads anything, so together they have to fit in the
    // socket buffers of the pair.
    for (const auto& w : writes) EXPECT_TRUE(co_await c->Write(std::as_bytes(std::span(w))));
    // The reply pieces arrive apart (a pause between them), then the end.
    auto writer = [](net::socket::TcpConn& far, const std::vector<Bytes>& pieces) -> Task<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (const auto& piece : pieces) {
        co_await far.Write(std::as_bytes(std::span(piece)));
        pause.expires_after(std::chrono::milliseconds(30));
        co_await pause.async_wait(kAwait);
      }
      (void)far.CloseWrite();
    };
    auto reader = [](net::Conn& c, std::size_t view, Exchange& ex) -> Task<void> {
      std::vector<std::byte> buf(view);
      for (;;) {
        // The loop ends only on a failed read, so `err` holds the text of whatever ended the
        // stream, an ordinary EOF included.
        auto n = co_await c.Read(buf);
        if (!n) {
          ex.err = n.error().Text();
          break;
        }
        // A successful read is recorded even if it gave no bytes, so the read counts checked by
        // the tests would also expose an empty read.
        ex.reads.emplace_back(reinterpret_cast<std::uint8_t*>(buf.data()),
                              reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    // The reader has to run beside the writer to see the pieces apart. The join waits for both:
    // the writer's closing of its sending half is what brings the reader its end.
    co_await (writer(*b, reply) && reader(*c, view, ex));
    (void)c->Close();
    std::byte in[65536];
    // The wrapper was closed just before, so this drains what is still queued and then fails; with
    // the near end open it would wait for more.
    for (;;) {
      auto n = co_await b->Read(in);
      if (!n) break;
      for (std::size_t i = 0; i < *n; ++i) ex.sent.push_back(static_cast<std::uint8_t>(in[i]));
    }
  });
  return ex;
}

auto MakeTLS(net::ConnPtr c) { return std::make_unique<TLSObfs>(std::move(c), "example.com"); }

TEST(TLSObfs, WritesCutIntoHelloAndRecords) {
  auto ex = Play(MakeTLS, {Bytes(20000, 1), {}, Bytes(3, 2)}, {}, 100);
  // Hello with a 16384-byte ticket, one record of 3616, none for the empty
  // write, one of 3.
  const std::size_t hello = 217 + 16384 + 11;
  ASSERT_EQ(ex.sent.size(), hello + 5 + 3616 + 5 + 3);
  EXPECT_EQ(At16(ex.sent, 140), 16384u);
  // 0x0e20 is 3616, what is left of the 20000 bytes after the hello took 16384.
  EXPECT_EQ(Bytes(ex.sent.begin() + hello, ex.sent.begin() + hello + 5), (Bytes{23, 3, 3, 0x0e, 0x20}));
  EXPECT_EQ(Bytes(ex.sent.end() - 8, ex.sent.end()), (Bytes{23, 3, 3, 0, 3, 2, 2, 2}));
}

// Every chunk reaches the inner connection as a write of its own: the hello,
// then one record per 16384 bytes.
TEST(TLSObfs, OneInnerWritePerRecord) {
  std::vector<std::size_t> sizes;
  auto make = [&sizes](net::ConnPtr c) {
    return MakeTLS(std::make_unique<zentra::testing::WriteSizeRecorder>(std::move(c), sizes));
  };
  auto ex = Play(make, {Bytes(40000, 1), Bytes(40000, 2)}, {}, 100);
  const std::size_t hello = 217 + 16384 + 11;
  // 40000 bytes are 16384 + 16384 + 7232. In the first write the hello takes the first chunk,
  // leaving records of 16389 and 7237 with their 5-byte headers; the second write has no hello and
  // makes three records.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{hello, 16389, 7237, 16389, 16389, 7237}));
  EXPECT_EQ(ex.sent.size(), hello + 16389 + 7237 + 16389 + 16389 + 7237);
}

TEST(TLSObfs, ReadsSkipTheFakeHandshakeAndUnwrapRecords) {
  // The first response loses its first 105 bytes whatever they hold, and the next two are the
  // length of the first payload. Later records, such as `second`, have a 3-byte type and version
  // before their length.
  Bytes first(105, 0x16);
  first.insert(first.end(), {0, 6, 'a', 'b', 'c', 'd', 'e', 'f'});
  const Bytes second{23, 3, 3, 0, 2, 'g', 'h'};
  auto ex = Play(MakeTLS, {}, {first, second}, 4);
  // The 6-byte record comes over two reads of a 4-byte view.
  ASSERT_EQ(ex.reads.size(), 3u);
  EXPECT_EQ(ex.reads[0], (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(ex.reads[1], (Bytes{'e', 'f'}));
  // The read before returned only two bytes although its view had room for four: a read stops at
  // the end of a record and does not fill up from the next.
  EXPECT_EQ(ex.reads[2], (Bytes{'g', 'h'}));
  EXPECT_EQ(ex.err, "EOF");
  // Ending after the skipped bytes, before the record length, is an error.
  auto cut = Play(MakeTLS, {}, {Bytes(105, 0)}, 64);
  EXPECT_EQ(cut.err, "EOF");
}

auto MakeHTTP(net::ConnPtr c) { return std::make_unique<HTTPObfs>(std::move(c), "example.com", "8080"); }

TEST(HTTPObfs, RequestHead) {
  auto head = *HTTPObfs::RequestHead("example.com", "80", 5);
  EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/7.")) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 5\r\nConnection: Upgrade\r\nSec-Websocket-Key: "), std::string::npos);
  EXPECT_TRUE(head.ends_with("==\r\nUpgrade: websocket\r\n\r\n")) << head;
  // The port is kept as given: "080" is not taken for the default port 80, which is left out of
  // the Host line.
  EXPECT_NE(HTTPObfs::RequestHead("example.com", "080", 1)->find("Host: example.com:080\r\n"), std::string::npos);
  EXPECT_EQ(HTTPObfs::RequestHead("example.com", "80", 0)->find("Content-Length"), std::string::npos);
  EXPECT_FALSE(HTTPObfs::RequestHead("bad host/", "80", 1));
}

TEST(HTTPObfs, FirstResponseHeadIsStripped) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  Bytes with_data(head.begin(), head.end());
  with_data.insert(with_data.end(), {'x', 'y', 'z'});
  // The first write carries the request head in front of "hi" and the second goes out bare, so the
  // sent bytes end in "hi!". The three bytes behind the response head need two reads of a 2-byte
  // view.
  auto ex = Play(MakeHTTP, {Bytes{'h', 'i'}, Bytes{'!'}}, {with_data, Bytes{'w'}}, 2);
  ASSERT_EQ(ex.reads.size(), 3u);
  EXPECT_EQ(ex.reads[0], (Bytes{'x', 'y'}));
  EXPECT_EQ(ex.reads[1], (Bytes{'z'}));
  EXPECT_EQ(ex.reads[2], (Bytes{'w'}));
  const std::string sent(ex.sent.begin(), ex.sent.end());
  EXPECT_NE(sent.find("Host: example.com:8080\r\n"), std::string::npos);
  EXPECT_TRUE(sent.ends_with("\r\n\r\nhi!")) << sent;
  // A head that arrives alone leaves the payload to the next reads.
  auto alone = Play(MakeHTTP, {Bytes{'a'}}, {Bytes(head.begin(), head.end()), Bytes{'p'}}, 16);
  // One read in all means the bare head did not surface as an empty read of its own.
  ASSERT_EQ(alone.reads.size(), 1u);
  EXPECT_EQ(alone.reads[0], (Bytes{'p'}));
  // A head split over two reads makes the stream read as ended.
  auto split = Play(MakeHTTP, {Bytes{'a'}}, {Bytes(head.begin(), head.begin() + 20), Bytes(head.begin() + 20, head.end())}, 16);
  EXPECT_TRUE(split.reads.empty());
  EXPECT_EQ(split.err, "EOF");
}

// A payload goes through obfs-server to a loopback echo server and back.
TEST(SimpleObfs, ThroughObfsServer) {
  if (!sstest::Installed("/usr/bin/obfs-server", "simple-obfs")) return;
  // More than twelve times the 16384-byte chunk, so in TLS mode the payload needs further records
  // after the hello.
  const Bytes payload = sstest::Payload(200000, 3);
  for (const std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    Bytes back;
    RunTask([&](auto ex) -> Task<void> {
      sstest::EchoServer echo(ex);
      const auto port = sstest::FreePort();
      sstest::Peer server({"/usr/bin/obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                           "127.0.0.1:" + std::to_string(echo.Port())},
                          port);
      EXPECT_TRUE(server.Ready());
      const net::Addr at{"tcp", "127.0.0.1", port};
      auto tcp = co_await net::socket::TcpConn::Dial(at);
      EXPECT_TRUE(tcp);
      // The ASSERT macros use a plain return, which a coroutine does not allow, so the dial is
      // checked with EXPECT and guarded by hand.
      if (tcp) {
        net::ConnPtr c;
        if (mode == "http") c = std::make_unique<HTTPObfs>(std::move(*tcp), "www.example.com", std::to_string(port));
        else c = std::make_unique<TLSObfs>(std::move(*tcp), "www.example.com");
        back = co_await sstest::RoundTrip(*c, payload);
        (void)c->Close();
      }
      echo.Stop();
    });
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 200000-byte vectors.
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes back";
  }
}

}  // namespace
}  // namespace zentra::transport::simple_obfs
