// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/ws/websocket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "common/net/buffered_conn.h"
#include "common/net/relay.h"
#include "common/net/socket/loopback.h"
#include "log/log.h"
#include "testing/bytes.h"
#include "testing/read.h"

namespace zentra::transport::ws {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::socket::LoopbackPair;
using net::socket::RunTask;

using ::zentra::testing::B;
using ::zentra::testing::ReadUpTo;
// Takes the length from the span, so zero bytes inside a frame or payload survive the conversion
// and can be compared.
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// What the server side of a test saw.
struct Seen {
  // Set by `Accept` once the request has parsed; it stays default-constructed if reading or
  // parsing fails first.
  http::RequestHead head;
  std::string early;  // the early data the stream delivered first
};

// Reads one upgrade request from `conn` and answers it with the real server
// side; gives back the stream (or null).
Task<net::ConnPtr> Accept(net::ConnPtr conn, Seen& seen) {
  // The reader only borrows the connection. Moving `conn` into `rest` further down hands over the
  // pointer and leaves the object where it is.
  http::Reader reader(*conn);
  auto head = co_await reader.ReadHead();
  if (!head) co_return nullptr;
  auto parsed = http::ParseRequestHead(*head);
  if (!parsed) co_return nullptr;
  // Copied before the upgrade is answered, so a test can inspect the request even when the upgrade
  // itself then fails.
  seen.head = *parsed;
  // The reader may have taken more from the connection than the request head. Those bytes belong
  // to the stream, so they are put back in front of it through a `CachedConn`; handing on the bare
  // connection would lose them.
  auto ahead = reader.TakeAhead();
  net::ConnPtr rest = std::move(conn);
  if (!ahead.empty()) {
    std::vector<std::byte> bytes(ahead.size());
    std::memcpy(bytes.data(), ahead.data(), ahead.size());
    rest = std::make_unique<net::CachedConn>(std::move(rest), std::move(bytes));
  }
  auto s = co_await StreamUpgradedWebsocketConn(*parsed, std::move(rest));
  if (!s) co_return nullptr;
  co_return std::move(*s);
}

// The first pair is the sample from RFC 6455. An empty key is still hashed, padded with zeros, so
// the result keeps its usual size: 20 bytes of SHA-1 make 28 base64 characters.
TEST(Websocket, AcceptKeyAndFrameHeaders) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(AcceptKey("").size(), 28u);
  struct Case {
    std::uint64_t size;
    std::string head;
  };
  // Sizes on both sides of each change in the length encoding. Up to 125 the length sits in the
  // second byte; 126 to 65535 use the marker 0x7e and two big-endian bytes (126 is 00 7e); from
  // 65536 on the marker is 0x7f with eight bytes. Heads with zero bytes need an explicit string
  // length, as a plain literal would end at the first zero.
  const Case cases[] = {
      {5, "\x82\x05"},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::byte out[kFrontHeadroom];
    const auto n = WebsocketConn::FrameHeader(std::span<std::byte, kFrontHeadroom>(out), 2, c.size, nullptr);
    EXPECT_EQ(S(std::span(out, n)), c.head) << c.size;
  }
  std::byte out[kFrontHeadroom];
  const std::uint8_t mask[4] = {1, 2, 3, 4};
  const auto n = WebsocketConn::FrameHeader(std::span<std::byte, kFrontHeadroom>(out), 2, 3, mask);
  // With a mask the top bit of the second byte is set, so a length of 3 becomes 0x83, and the four
  // mask bytes end the header: 2 + 4 = 6 bytes.
  EXPECT_EQ(S(std::span(out, n)), std::string("\x82\x83\x01\x02\x03\x04", 6));
}

TEST(Websocket, RoundTripWithHeadersAndBufferWrites) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    // The path has no leading slash; the request target checked below must have gained one, and
    // must keep the query.
    WebsocketConfig cfg{.Host = "example.test", .Port = "80", .Path = "ws?x=1"};
    cfg.Headers.Add("X-Extra", "yes");
    cfg.Headers.Add("Host", "front.test");
    Seen seen;
    net::ConnPtr server;
    // Both sides have to run together: the client waits for the 101 answer, which `Accept` sends
    // only after it has read the client's request.
    auto [client, accepted] = co_await (StreamWebsocketConn(context::Context::Background(), std::move(pair->first), cfg) &&
                                        Accept(std::move(pair->second), seen));
    EXPECT_TRUE(client) << client.error().Text();
    EXPECT_TRUE(accepted);
    // The `EXPECT` macros let the test run on after a failure, and the `ASSERT` ones use a plain
    // `return`, which a coroutine does not allow. So results are checked by hand before they are
    // dereferenced.
    if (!client || !accepted) co_return;
    EXPECT_EQ(seen.head.target, "/ws?x=1");
    EXPECT_EQ(seen.head.headers.Get("Host"), "front.test");
    EXPECT_EQ(seen.head.headers.Get("X-Extra"), "yes");
    EXPECT_EQ(seen.head.headers.Get("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(seen.head.headers.Get("Sec-WebSocket-Key").size(), 24u);
    EXPECT_FALSE(seen.head.headers.Get("User-Agent").empty());

    // Both directions, plain writes and buffer writes with headroom.
    const std::string big(100000, 'z');
    co_await (*client)->Write(B("hello"));
    auto b = buf::Buffer::NewSize(4096);
    // Starts the payload 14 bytes into the buffer, which leaves `WriteBuffer` the front headroom
    // it needs to build the frame header in place.
    b.Resize(kFrontHeadroom, 0);
    b.Write(B("buffered"));
    // The stream comes back as a plain `net::ConnPtr`, so the buffer interface has to be looked up
    // at run time.
    auto* ext = dynamic_cast<buf::ExtendedConn*>(client->get());
    EXPECT_TRUE(ext != nullptr);
    if (ext) co_await ext->WriteBuffer(std::move(b));
    // 5 + 8 bytes from two separate frames, read as one run because message boundaries are not
    // kept.
    EXPECT_EQ(co_await ReadUpTo(*accepted, 13), "hellobuffered");
    // With a read deadline set, reads go through the deadline emulation.
    (void)(*client)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    // 100000 bytes exceed 65535, so this also covers the eight-byte length form. Reading runs
    // beside the write because a payload of this size may not fit the socket buffers, and a write
    // awaited alone could then never finish.
    auto [w, got] = co_await (accepted->Write(B(big)) && ReadUpTo(**client, big.size()));
    EXPECT_TRUE(w);
    EXPECT_EQ(got, big);

    // The server's close ends the client's reads cleanly, and for good.
    (void)accepted->Close();
    std::byte one[16];
    auto r = co_await (*client)->Read(one);
    EXPECT_FALSE(r);
    if (!r) {
      // The error has to match `ErrEof` for callers that only test for the end of the stream,
      // while its text still carries the close status.
      EXPECT_TRUE(r.error().Is(net::ErrEof)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), "websocket: close 1000");
    }
    // The read error is sticky: a second read must fail as well instead of waiting on the
    // connection.
    auto again = co_await (*client)->Read(one);
    EXPECT_FALSE(again);
    (void)(*client)->Close();
  });
}

TEST(Websocket, EarlyDataRidesInTheProtocolHeader) {
  struct Case {
    std::size_t first;
    std::size_t in_header;
  };
  // The first write either fits the limit of 2048 whole, or is split: of 3000 bytes, 2048 go into
  // the header and the other 952 follow after the handshake.
  for (const Case c : {Case{100, 100}, Case{3000, 2048}}) {
    SCOPED_TRACE(c.first);
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      WebsocketConfig cfg{.Host = "example.test", .Port = "443", .Path = "/ws?ed=2048"};
      // Can be awaited with no server running, because with early data nothing is sent until the
      // first write.
      auto client = co_await StreamWebsocketConn(context::Context::Background(), std::move(pair->first), cfg);
      EXPECT_TRUE(client);
      if (!client) co_return;
      EXPECT_EQ(cfg.Path, "/ws");
      EXPECT_EQ(cfg.MaxEarlyData, 2048);
      EXPECT_EQ(cfg.EarlyDataHeaderName, "Sec-WebSocket-Protocol");
      EXPECT_TRUE(net::NeedHandshake(client->get()));
      std::string payload(c.first, '\0');
      // A repeating pattern that runs through all 256 byte values, so lost, swapped or shifted
      // parts show up in the comparison, and so do bytes that are mishandled for being zero or
      // above 127.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
      Seen seen;
      // This first write carries out the delayed handshake, so the server side must run beside it.
      auto [w, server] = co_await ((*client)->Write(B(payload)) && Accept(std::move(pair->second), seen));
      EXPECT_TRUE(w) << w.error().Text();
      EXPECT_FALSE(net::NeedHandshake(client->get()));
      const auto proto = seen.head.headers.Get("Sec-WebSocket-Protocol");
      EXPECT_EQ(seen.head.target, "/ws");
      auto decoded = common::base64::Decode(proto, common::base64::Encoding::RawURL);
      EXPECT_TRUE(decoded);
      if (decoded) {
        EXPECT_EQ(*decoded, payload.substr(0, c.in_header));
      }
      if (c.first == 100) {
        // Base64 without padding: 100 bytes are 33 groups of three, giving 132 characters, and one
        // byte left over, giving 2 more.
        EXPECT_EQ(proto.size(), 134u);
      }
      if (server) {
        // The server must deliver the header's share first and the framed remainder after it,
        // joined without a gap.
        EXPECT_EQ(co_await ReadUpTo(*server, payload.size()), payload);
      }
      // An answer reaches the client, whose read waited for the dial.
      if (server) co_await server->Write(B("back"));
      EXPECT_EQ(co_await ReadUpTo(**client, 4), "back");
      (void)(*client)->Close();
    });
  }
}

TEST(Websocket, EarlyDataSettings) {
  RunTask([&](auto) -> Task<void> {
    // A non-number keeps the path and turns nothing on.
    auto pair = co_await LoopbackPair();
    // The `ed` query is removed from the path only when its value is a number. Here the
    // configuration and the request target must both stay as written.
    WebsocketConfig bad{.Host = "h", .Port = "80", .Path = "/ws?ed=abc"};
    Seen seen;
    auto [c, s] = co_await (StreamWebsocketConn(context::Context::Background(), std::move(pair->first), bad) &&
                            Accept(std::move(pair->second), seen));
    EXPECT_EQ(bad.Path, "/ws?ed=abc");
    EXPECT_EQ(bad.MaxEarlyData, 0);
    EXPECT_EQ(seen.head.target, "/ws?ed=abc");
    if (c) (void)(*c)->Close();

    // Early data without a header name goes behind the path.
    auto pair2 = co_await LoopbackPair();
    // The limit is set directly and no header name is given, which selects the form that puts
    // early data behind the URL path.
    WebsocketConfig behind{.Host = "h", .Port = "80", .Path = "/p", .MaxEarlyData = 10};
    auto c2 = co_await StreamWebsocketConn(context::Context::Background(), std::move(pair2->first), behind);
    Seen seen2;
    auto [w, s2] = co_await ((*c2)->Write(B("abc")) && Accept(std::move(pair2->second), seen2));
    // `YWJj` is base64 of "abc", appended with no separator; three bytes fit the limit of 10, so
    // the whole write travels in the target.
    EXPECT_EQ(seen2.head.target, "/pYWJj");
    (void)(*c2)->Close();

    // ... behind the query too, where a server cuts it off by the configured length.
    auto pair3 = co_await LoopbackPair();
    WebsocketConfig query{.Host = "h", .Port = "80", .Path = "/p?k=v", .MaxEarlyData = 10};
    auto c3 = co_await StreamWebsocketConn(context::Context::Background(), std::move(pair3->first), query);
    Seen seen3;
    auto [w3, s3] = co_await ((*c3)->Write(B("abc")) && Accept(std::move(pair3->second), seen3));
    EXPECT_EQ(seen3.head.target, "/p?k=vYWJj");
    (void)(*c3)->Close();
  });
}

// Answers the request with `response` and keeps the connection.
Task<std::string> Answer(net::Conn& conn, std::string response) {
  // Reads the request head first so that the response follows a complete request. The response
  // goes out even if that read failed, so the client gets something to judge.
  http::Reader reader(conn);
  auto head = co_await reader.ReadHead();
  co_await http::WriteAll(conn, response);
  co_return head ? *head : std::string();
}

TEST(Websocket, ResponseChecks) {
  struct Case {
    std::string response;
    log::LogLevel level;
    std::string err;
  };
  // An empty `err` means the handshake must succeed. A 101 status is not enough: without
  // `Connection: Upgrade` it is refused as an unexpected status. The same wrong accept value
  // passes at `Info` level and fails at `Debug`, first on its length and then, with the right
  // length, on its content.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", log::LogLevel::Info, "unexpected status: 200 OK"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", log::LogLevel::Info, "unexpected status: 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n\r\n",
       log::LogLevel::Info, "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\nSec-Websocket-Accept: "
       "wrong\r\n\r\n",
       log::LogLevel::Info, ""},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\nSec-Websocket-Accept: "
       "wrong\r\n\r\n",
       log::LogLevel::Debug, "unexpected Sec-Websocket-Accept length: 5"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\nSec-Websocket-Accept: "
       "AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       log::LogLevel::Debug, "unexpected Sec-Websocket-Accept"},
  };
  // The log level is shared by the whole process, so it is put back after the loop; otherwise
  // later tests would run at the level of the last case.
  const auto before = log::Level();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    log::SetLevel(c.level);
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/"};
      auto [client, head] = co_await (StreamWebsocketConn(context::Context::Background(), std::move(pair->first), cfg) &&
                                      Answer(*pair->second, c.response));
      EXPECT_EQ(client ? "" : client.error().Text(), c.err);
      if (client) (void)(*client)->Close();
    });
  }
  log::SetLevel(before);
}

TEST(Websocket, HttpUpgradeVariant) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      WebsocketConfig cfg{
          .Host = "h", .Port = "80", .Path = "/up", .V2rayHttpUpgrade = true, .V2rayHttpUpgradeFastOpen = fast};
      Seen seen;
      auto [client, server] = co_await (StreamWebsocketConn(context::Context::Background(), std::move(pair->first), cfg) &&
                                        Accept(std::move(pair->second), seen));
      EXPECT_TRUE(client);
      EXPECT_TRUE(server);
      if (!client || !server) co_return;
      // Holds because the client sends "websocket" in exactly this spelling and leaves the key
      // out, as the next check confirms.
      EXPECT_TRUE(IsV2rayHttpUpdate(seen.head));
      EXPECT_FALSE(seen.head.headers.Has("Sec-WebSocket-Key"));
      // No framing: the bytes travel as they are.
      co_await (*client)->Write(B("raw bytes"));
      EXPECT_EQ(co_await ReadUpTo(*server, 9), "raw bytes");
      co_await server->Write(B("answer"));
      EXPECT_EQ(co_await ReadUpTo(**client, 6), "answer");
      (void)(*client)->Close();
    });
  }
  // Fast open reports a refused upgrade at the first read.
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/", .V2rayHttpUpgrade = true,
                        .V2rayHttpUpgradeFastOpen = true};
    // Fast open returns without waiting for the server's answer. That is why this can be awaited
    // before `Answer` runs; the normal variant would wait here forever.
    auto client = co_await StreamWebsocketConn(context::Context::Background(), std::move(pair->first), cfg);
    EXPECT_TRUE(client);
    co_await Answer(*pair->second, "HTTP/1.1 404 Not Found\r\n\r\n");
    std::byte b[4];
    auto r = co_await (*client)->Read(b);
    EXPECT_EQ(r ? "" : r.error().Text(), "unexpected status: 404 Not Found");
    (void)(*client)->Close();
  });
}

TEST(Websocket, ServerSideOfTheUpgrade) {
  RunTask([&](auto) -> Task<void> {
    // Another case of "Upgrade" and no key: framed, with the accept of the
    // empty key; early data in the protocol header comes first.
    auto pair = co_await LoopbackPair();
    // Parsed from text and never sent through the pair, so all the peer reads from its end is what
    // the server wrote.
    auto head = http::ParseRequestHead(
        "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: "
        "chat\r\n\r\n");
    // The key is missing, but "WebSocket" is not exactly "websocket", and both conditions are
    // needed for the unframed variant.
    EXPECT_FALSE(IsV2rayHttpUpdate(*head));
    // 129 bytes cover the whole 101 answer, so the later read of four bytes starts exactly at the
    // first frame.
    auto [server, response] =
        co_await (StreamUpgradedWebsocketConn(*head, std::move(pair->second)) && ReadUpTo(*pair->first, 129));
    EXPECT_TRUE(server);
    EXPECT_NE(response.find("Sec-Websocket-Accept: " + AcceptKey("")), std::string::npos) << response;
    if (!server) co_return;
    // "chat" happens to be valid base64, so it is decoded as early data: four characters of six
    // bits give the three bytes 72 16 ad.
    EXPECT_EQ(co_await ReadUpTo(**server, 3), std::string("\x72\x16\xad", 3));
    // Server frames are not masked.
    co_await (*server)->Write(B("ab"));
    // The literal is split because a hex escape takes every hex digit that follows, and "a" and
    // "b" are hex digits. The second byte is the bare length 2, without the mask bit.
    EXPECT_EQ(co_await ReadUpTo(*pair->first, 4), std::string("\x82\x02" "ab", 4));
    (void)(*server)->Close();
  });
}

// Raw frames from a peer the test plays by hand.
TEST(Websocket, PlainServerSideChecksTheOpening) {
  struct Case {
    std::string name, head, answer;  // the answer's start
    // Whether a stream is returned; refused openings still get the answer above.
    bool ok;
  } cases[] = {
      {"opening", "GET /logs HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: AQID\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: test\r\n\r\n",
       true},
      {"no key", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", false},
      {"old version", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", false},
  };
  for (const auto& c : cases) {
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto head = http::ParseRequestHead(c.head);
      EXPECT_TRUE(head) << c.name;
      if (!pair || !head) co_return;
      // Reads only as many bytes as the case lists. The accepted opening is thus compared up to
      // its closing blank line, with the extra header last, and a refused one by its status line
      // alone.
      auto [server, answer] =
          co_await (AcceptWebsocket(*head, std::move(pair->second), "Server: test\r\n") && ReadUpTo(*pair->first, c.answer.size()));
      EXPECT_EQ(static_cast<bool>(server), c.ok) << c.name;
      EXPECT_EQ(answer, c.answer) << c.name;
      if (!server) co_return;
      // No early data from the protocol header; text frames once asked for.
      (*server)->SetText(true);
      co_await (*server)->Write(B("ab"));
      // 0x81 is a final frame with the text opcode 1, in place of 0x82 for binary.
      EXPECT_EQ(co_await ReadUpTo(*pair->first, 4), std::string("\x81\x02" "ab", 4)) << c.name;
      (void)(*server)->Close();
    });
  }
}

TEST(Websocket, FramesFromThePeer) {
  struct Case {
    std::string name;
    std::string frames;
    std::string data;  // what the reads give before they fail
    // Empty when the reads should end with `ErrEof` because the peer stopped sending.
    std::string err;
    std::string reply;  // what the connection sent back
  };
  // Close payloads start with a big-endian status: 03 e8 is 1000, 03 f3 is 1011, and the rest is
  // the reason text. Replies come from the client side, so their length byte has the mask bit set:
  // 0x82 is two masked bytes, the echoed "hi" or a close status without a reason. The marker 0x7e
  // in a control frame announces more than 125 bytes, which the protocol forbids there. A skipped
  // frame must have its payload dropped too, or "zz" would be read as the next header.
  const Case cases[] = {
      {"empty frames are passed over", std::string("\x82\x00\x82\x03" "abc", 7), "abc", "", ""},
      {"ping gets a pong", std::string("\x89\x02hi\x82\x01x", 7), "x", "", "\x8a\x82"},
      {"a close ends the stream", std::string("\x82\x01y\x88\x02\x03\xe8", 7), "y", "websocket: close 1000",
       "\x88\x82"},
      {"an abnormal close names its status", std::string("\x88\x05\x03\xf3" "bye", 7), "",
       "websocket: close 1011 bye", "\x88\x82"},
      {"a long control frame is refused", std::string("\x89\x7e\x01\x00", 4), "", "websocket: control frame too long",
       ""},
      {"a length beyond 63 bits is refused", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), "",
       "websocket: frame length out of range", ""},
      {"unknown kinds are skipped", std::string("\x83\x02zz\x81\x01t", 7), "t", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      // Borrowed: `pair->second` keeps ownership and outlives every use of the pointer here.
      auto* raw = pair->second.get();
      WebsocketConn conn(ex, std::move(pair->first), WebsocketConn::Side::kClient);
      co_await raw->Write(B(c.frames));
      // Where no error of its own is expected, the peer ends its sending side so that the last
      // read meets the end of the stream instead of waiting.
      if (c.err.empty()) (void)raw->CloseWrite();
      std::string got;
      std::optional<Error> err;
      // A bound against an endless loop; the cases need at most one read with data and one that
      // fails.
      for (int i = 0; i < 10; ++i) {
        std::byte b[64];
        auto r = co_await conn.Read(b);
        if (!r) {
          err = r.error();
          break;
        }
        // A read that returned zero bytes for an empty frame could be mistaken for the end of the
        // stream.
        EXPECT_GT(*r, 0u);
        got += S(std::span(b, *r));
      }
      EXPECT_EQ(got, c.data);
      EXPECT_TRUE(err);
      if (err && !c.err.empty()) {
        EXPECT_EQ(err->Text(), c.err);
      }
      if (err && c.err.empty()) {
        EXPECT_TRUE(err->Is(net::ErrEof)) << err->Text();
      }
      if (!c.reply.empty()) {
        // Only the first two bytes are compared, since the mask that follows them is not known to
        // the test.
        auto reply = co_await ReadUpTo(*raw, 2);
        EXPECT_EQ(reply, c.reply);
      }
      (void)conn.Close();
    });
  }
}

}  // namespace
}  // namespace zentra::transport::ws

namespace zentra::transport::ws {
namespace {

TEST(Websocket, ManySmallFramesThroughTheDeadlineReader) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/"};
    Seen seen;
    auto [client, server] = co_await (StreamWebsocketConn(context::Context::Background(), std::move(pair->first), cfg) &&
                                      Accept(std::move(pair->second), seen));
    if (!client || !server) co_return;
    (void)(*client)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    // The coroutine lambdas capture nothing and take the connection as a parameter, so they do not
    // depend on the closure object while suspended.
    auto writer = [](net::Conn& c) -> Task<void> {
      std::string piece(997, 'q');
      for (int i = 0; i < 2000; ++i) {
        piece[0] = static_cast<char>(i);
        if (!co_await c.Write(B(piece))) co_return;
      }
    };
    auto reader = [](net::Conn& c) -> Task<std::size_t> {
      std::size_t total = 0;
      std::byte small[2], big[5000];
      while (total < 997 * 2000) {
        // Switches between a 2-byte and a 5000-byte buffer by the running total: at 0 the small
        // one is used, and at 2 the big one. Small reads stop inside a frame, so the position in
        // payload and mask must carry over, while a big one has room for five whole frames (4985
        // bytes).
        auto r = co_await c.Read(total % 3 == 0 ? std::span<std::byte>(small) : std::span<std::byte>(big));
        if (!r) break;
        total += *r;
      }
      co_return total;
    };
    // About 2 MB pass through, so both ends must run together. If either side fails, the total
    // falls short.
    auto total = co_await (writer(*server) && reader(**client));
    EXPECT_EQ(total, 997u * 2000);
    (void)(*client)->Close();
    (void)server->Close();
  });
}

// Frames that are all here when a read starts come out of that one read; a
// control frame between them, or one not whole yet, ends it.
TEST(Websocket, ReadJoinsTheFramesAlreadyHere) {
  struct Case {
    std::string name, frames;
    // The expected result of each successive read, which pins down where joining stops.
    std::vector<std::string> reads;
  };
  // 0x80 is a final continuation frame, which counts as data and is joined like the others. The
  // ping and the empty frame each end the first read, yet neither produces a read of its own.
  const Case cases[] = {
      {"three frames, one read", std::string("\x82\x02" "ab" "\x82\x02" "cd" "\x80\x02" "ef", 12), {"abcdef"}},
      {"a ping in between", std::string("\x82\x01" "a" "\x89\x00" "\x82\x01" "b", 8), {"a", "b"}},
      {"an empty frame in between", std::string("\x82\x01" "a" "\x82\x00" "\x82\x01" "b", 8), {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto* raw = pair->second.get();
      // Joining relies on a read-ahead buffer in the connection below, where the next frame's
      // header can be seen without waiting; hence the buffered wrapper.
      WebsocketConn conn(ex, net::NewBufferedConn(std::move(pair->first)), WebsocketConn::Side::kClient);
      co_await raw->Write(B(c.frames));
      // Gives all frames time to arrive; a first read that started too early could return only
      // some of them.
      co_await zentra::testing::Sleep(std::chrono::milliseconds(100));
      for (const auto& want : c.reads) {
        std::byte b[64];
        auto r = co_await conn.Read(b);
        EXPECT_EQ(r ? S(std::span(b, *r)) : r.error().Text(), want);
      }
      (void)conn.Close();
    });
  }
}

}  // namespace
}  // namespace zentra::transport::ws
