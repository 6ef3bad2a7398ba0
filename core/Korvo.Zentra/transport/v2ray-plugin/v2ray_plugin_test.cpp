// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/v2ray-plugin/v2ray_plugin.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/http/http.h"
#include "common/net/buffered_conn.h"
#include "common/net/socket/loopback.h"
#include "transport/ws/websocket.h"
#include "testing/bytes.h"
#include "testing/read.h"

namespace zentra::transport::v2ray_plugin {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::socket::LoopbackPair;
using net::socket::RunTask;

using ::zentra::testing::B;
using ::zentra::testing::ReadUpTo;

// Appears as the last four bytes, 7f 00 00 01, of the opening frame that FramesOnTheWire expects.
constexpr std::array<std::uint8_t, 4> kLocal{127, 0, 0, 1};

// Checks raw bytes in both directions. A frame starts with a two-byte big-endian metadata length,
// then the session ID, a status byte and an option byte. When the option is 1, a two-byte data
// length and the data follow the metadata.
TEST(Mux, FramesOnTheWire) {
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    Mux mux(ex, std::move(pair->first), 0, 0, kLocal);
    co_await mux.Write(B("abc"));
    // One Write yields two frames: 2 + 12 bytes that open the session without data, then 2 + 4 + 2
    // + 3 bytes for "abc". The explicit length keeps the embedded zeros, and the split literal
    // stops \x03 from taking "abc" as more hex digits.
    EXPECT_EQ(co_await ReadUpTo(*peer, 14 + 11),
              std::string("\x00\x0c\x00\x00\x01\x00\x01\x00\x00\x01\x7f\x00\x00\x01"
                          "\x00\x04\x00\x00\x02\x01\x00\x03" "abc",
                          25));
    // The session is open by now, so just a data frame of 2 + 4 + 2 + 1 = 9 bytes follows.
    co_await mux.Write(B("d"));
    EXPECT_EQ(co_await ReadUpTo(*peer, 9), std::string("\x00\x04\x00\x00\x02\x01\x00\x01" "d", 9));
    // A keep-alive and a keep frame without data are passed over; the session
    // ID of what arrives is used from then on.
    co_await peer->Write(B(std::string("\x00\x04\x00\x00\x04\x00"
                                       "\x00\x04\x00\x07\x02\x00"
                                       "\x00\x04\x00\x07\x02\x01\x00\x02" "hi",
                                       22)));
    EXPECT_EQ(co_await ReadUpTo(mux, 2), "hi");
    (void)mux.Close();
    // The end frame carries ID 7, taken from the frames the peer sent, not the 0 used before.
    EXPECT_EQ(co_await ReadUpTo(*peer, 6), std::string("\x00\x04\x00\x07\x03\x00", 6));
    std::byte rest[4];
    auto end = co_await peer->Read(rest);
    EXPECT_FALSE(end);  // the stream below was closed after the end frame
  });
}

TEST(Mux, ReadErrorsAndEnd) {
  struct Case {
    std::string frames;
    std::string data;
    std::string err;
  };
  // The first case declares 0x0201 = 513 bytes of metadata, which is refused. In the second,
  // status 3 ends the stream after "ok" has been delivered.
  const Case cases[] = {
      {std::string("\x02\x01", 2), "", "invalid metalen"},
      {std::string("\x00\x04\x00\x00\x02\x01\x00\x02" "ok\x00\x04\x00\x00\x03\x00", 16), "ok", "EOF"},
      // A new-session frame from the server: its address is skipped.
      {std::string("\x00\x0c\x00\x01\x01\x01\x01\x00\x00\x01\x7f\x00\x00\x01\x00\x01z", 17), "z", "EOF"},
  };
  for (const auto& c : cases) {
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto* peer = pair->second.get();
      Mux mux(ex, std::move(pair->first), 0, 0, kLocal);
      co_await peer->Write(B(c.frames));
      (void)peer->CloseWrite();
      std::string got;
      std::string err;
      // Data that came before the failure must still be delivered, so the loop gathers it until
      // Read reports an error.
      for (;;) {
        std::byte b[16];
        auto r = co_await mux.Read(b);
        if (!r) {
          err = r.error().Text();
          break;
        }
        got.append(reinterpret_cast<const char*>(b), *r);
      }
      EXPECT_EQ(got, c.data);
      EXPECT_EQ(err, c.err);
      (void)mux.Close();
    });
  }
}

// The plug-in without Mux against our own WebSocket server side: the host
// header, the path, and the stream.
TEST(V2rayObfs, WebsocketWithoutMux) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    // The host differs from the loopback address, so a match below shows that the header comes
    // from the option.
    Option o{.Host = "cdn.example.test", .Path = "/v2", .Headers = {{"x-custom", "1"}}};
    auto server = [](net::ConnPtr conn, common::http::RequestHead& seen) -> Task<net::ConnPtr> {
      common::http::Reader reader(*conn);
      auto head = co_await reader.ReadHead();
      seen = *common::http::ParseRequestHead(*head);
      auto s = co_await ws::StreamUpgradedWebsocketConn(seen, std::move(conn));
      co_return s ? std::move(*s) : nullptr;
    };
    common::http::RequestHead seen;
    // The server waits for the request head that the client sends, so the two must run at the same
    // time; && resumes when both are done.
    auto [client, accepted] =
        co_await (NewV2rayObfs(context::Context::Background(), std::move(pair->first), o) &&
                  server(std::move(pair->second), seen));
    EXPECT_TRUE(client);
    EXPECT_TRUE(accepted);
    if (!client || !accepted) co_return;
    EXPECT_EQ(seen.target, "/v2");
    EXPECT_EQ(seen.headers.Get("Host"), "cdn.example.test");
    // Given as x-custom and looked up as X-Custom, so the case of the name must not matter.
    EXPECT_EQ(seen.headers.Get("X-Custom"), "1");
    co_await (*client)->Write(B("payload"));
    EXPECT_EQ(co_await ReadUpTo(*accepted, 7), "payload");
    (void)(*client)->Close();
  });
}

}  // namespace
}  // namespace zentra::transport::v2ray_plugin
