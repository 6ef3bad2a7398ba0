// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/yamux/yamux.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/detached.hpp>

#include "common/net/socket/loopback.h"
#include "testing/peer.h"
#include "testing/read.h"
#include "transport/mux/echo_testing.h"
#include "transport/mux/go_peer_testing.h"

namespace zentra::transport::yamux {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;
using net::socket::TcpConn;
using net::socket::TcpListener;
using ::zentra::testing::ReadUpTo;

// The explicit length keeps the zero bytes that headers are full of; frames become strings that
// can be joined with + and compared whole.
std::string YamuxStr(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Returns a view, not a copy, so the string behind it must outlive the write that uses it.
std::span<const std::byte> YamuxBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }


std::string YamuxHeader(std::uint8_t type, std::uint16_t flags, std::uint32_t sid, std::uint32_t len) {
  return YamuxStr(Header(type, flags, sid, len));
}

TEST(Yamux, FramesOnTheWire) {
  // SYN (1) and FIN (4) combine to flags 00 05. The literal needs its length of 12 because it
  // starts with a zero byte.
  EXPECT_EQ(YamuxHeader(kTypeData, kFlagSYN | kFlagFIN, 0x01020304, 0x0a0b0c0d),
            std::string("\x00\x00\x00\x05\x01\x02\x03\x04\x0a\x0b\x0c\x0d", 12));
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    auto s = Session::Client(ex, std::move(pair->first));
    auto st = co_await s->OpenStream();
    // The client's first stream has id 1. Its SYN travels on this zero window update, so the data
    // frame that follows carries no flags.
    EXPECT_EQ(co_await ReadUpTo(*peer, 12), YamuxHeader(kTypeWindowUpdate, kFlagSYN, 1, 0));
    co_await (*st)->Write(YamuxBytes("hi"));
    EXPECT_EQ(co_await ReadUpTo(*peer, 14), YamuxHeader(kTypeData, 0, 1, 2) + "hi");
    // A ping is answered; the peer's ACK, data and FIN arrive.
    const std::string wire = YamuxHeader(kTypePing, kFlagSYN, 0, 77) + YamuxHeader(kTypeWindowUpdate, kFlagACK, 1, 0) +
                             YamuxHeader(kTypeData, 0, 1, 2) + "ok" + YamuxHeader(kTypeData, kFlagFIN, 1, 0);
    co_await peer->Write(YamuxBytes(wire));
    // The reply echoes the ping's value, 77, with ACK in place of SYN.
    EXPECT_EQ(co_await ReadUpTo(*peer, 12), YamuxHeader(kTypePing, kFlagACK, 0, 77));
    std::byte b[8];
    auto r = co_await (*st)->Read(b);
    EXPECT_EQ(r ? YamuxStr(std::span(b, *r)) : r.error().Text(), "ok");
    // The FIN came behind "ok", so the buffered data is read first and only the next read reports
    // the end.
    auto end = co_await (*st)->Read(b);
    EXPECT_EQ(end ? "data" : end.error().Text(), "EOF");
    (void)(*st)->Close();
    EXPECT_EQ(co_await ReadUpTo(*peer, 12), YamuxHeader(kTypeWindowUpdate, kFlagFIN, 1, 0));
    // Both sides have now sent FIN, so the session no longer holds the stream.
    EXPECT_EQ(s->NumStreams(), 0u);
    s->Close();
  });
}

// Frames that end the session with go-away (protocol error).
TEST(Yamux, ProtocolErrorsEndTheSession) {
  // One run: which side is under test, and the raw bytes its peer sends.
  struct Case {
    const char* name;
    bool server;
    std::string wire;
  };
  // Announces 262145 bytes, one more than the initial window. No payload follows, so the session
  // has to refuse on the header's length alone.
  const std::string over_window = YamuxHeader(kTypeData, kFlagSYN, 1, kInitialWindow + 1);
  // Each wire is made of complete 12-byte headers. Clients open odd ids and servers even ones, so
  // a server receiving a SYN accepts 3 once but never 2.
  const std::vector<Case> cases = {
      {"unknown version", false, std::string("\x01\x00\x00\x00", 4) + std::string(8, '\0')},
      {"unknown type", false, YamuxHeader(9, 0, 0, 0)},
      {"stream id used twice", true, YamuxHeader(kTypeWindowUpdate, kFlagSYN, 3, 0) + YamuxHeader(kTypeWindowUpdate, kFlagSYN, 3, 0)},
      {"stream id of our own side", true, YamuxHeader(kTypeWindowUpdate, kFlagSYN, 2, 0)},
      {"data beyond the window", true, over_window},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto* peer = pair->second.get();
      auto s = c.server ? Session::Server(ex, std::move(pair->first)) : Session::Client(ex, std::move(pair->first));
      co_await peer->Write(YamuxBytes(c.wire));
      // Go-away with reason 1, then the carrier closes.
      EXPECT_EQ(co_await ReadUpTo(*peer, 12), YamuxHeader(kTypeGoAway, 0, 0, 1));
      // One byte is enough: the read must fail, which shows that nothing follows the go-away.
      std::byte b[1];
      auto r = co_await peer->Read(b);
      EXPECT_FALSE(r);
      EXPECT_TRUE(s->IsClosed());
    });
  }
}

class YamuxPeer : public ::testing::Test {};

TEST_F(YamuxPeer, OurClientAgainstTheLibraryServer) {
  const auto program = mux::testing::MuxPeerProgram();
  // Skipping returns from the function, so it has to happen here, outside the coroutine.
  if (program.empty()) GTEST_SKIP() << "Go or the multiplexer libraries are missing";
  const auto port = zentra::testing::FreePort();
  zentra::testing::Peer peer({program, "-mode", "yamux-echo", "-listen",
                              "127.0.0.1:" + std::to_string(port)},
                             port);
  ASSERT_TRUE(peer.Ready());
  RunTask([&](auto ex) -> Task<void> {
    const net::Addr to{"tcp", "127.0.0.1", port};
    auto carrier = co_await TcpConn::Dial(to);
    EXPECT_TRUE(carrier);
    // A coroutine cannot use the ASSERT macros, which contain a plain return; hence EXPECT
    // followed by co_return.
    if (!carrier) co_return;
    auto s = Session::Client(ex, std::move(*carrier));
    // Several streams at once, each larger than the windows and buffers.
    std::vector<std::string> results(6);
    // The detached exchanges write to this counter and to the results through pointers, so both
    // must stay in place until all six finish.
    int done = 0;
    for (int i = 0; i < 6; ++i) {
      auto st = co_await s->OpenStream();
      EXPECT_TRUE(st);
      if (!st) co_return;
      // The sizes run from 600000 to 603885 bytes, past the 262144-byte initial window, so no
      // exchange can finish without window updates.
      asio::co_spawn(ex, mux::testing::ExchangeInto(std::move(*st), 600000 + i * 777, i, &results[i], &done), asio::detached);
    }
    asio::steady_timer t(ex);
    // Waits at most about 30 seconds (3000 × 10 ms). Each wait yields the executor, which the
    // session and the exchanges need to make progress.
    for (int i = 0; i < 3000 && done < 6; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kAwait);
    }
    for (auto& r : results) EXPECT_EQ(r, "same");
    {
      // A stream nobody reads holds only itself up: its window fills, the
      // peer stops echoing it, and another stream still flows.
      auto stalled = co_await s->OpenStream();
      auto* raw = stalled->get();
      // 4 MiB is sixteen initial windows, and four times the largest receive window a client
      // stream grows to.
      const std::string big(4 * 1024 * 1024, 'x');
      asio::co_spawn(ex, mux::testing::WriteAll(raw, YamuxBytes(big)), asio::detached);
      // Gives the writer time to run into the full window before the second stream opens.
      t.expires_after(std::chrono::milliseconds(300));
      co_await t.async_wait(kAwait);
      auto other = co_await s->OpenStream();
      // 300000 bytes also exceed the initial window, so this stream needs fresh credit while the
      // other is stuck.
      EXPECT_EQ(co_await mux::testing::Exchange(std::move(*other), 300000, 99), "same");
      (void)(*stalled)->Close();
    }
    s->Close();
  });
}

TEST_F(YamuxPeer, LibraryClientAgainstOurServer) {
  const auto program = mux::testing::MuxPeerProgram();
  if (program.empty()) GTEST_SKIP() << "Go or the multiplexer libraries are missing";
  RunTask([&](auto ex) -> Task<void> {
    // Port 0 lets the system pick a free port; the address is read back below for the client's
    // command line.
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = TcpListener::Listen(ex, any);
    const auto at = l->LocalAddr();
    // The client runs as a child; its exit status is the verdict.
    auto verdict = std::make_shared<std::atomic<int>>(-2);
    // Written by the client thread without a lock, so it may be read only after the join.
    auto said = std::make_shared<std::string>();
    // Waiting for the child blocks, so it gets its own thread and leaves the executor free to
    // serve it. The listener is already open when the child connects.
    std::thread client([program, at, verdict, said] {
      auto r = zentra::testing::RunShell(program + " -mode yamux-client" +
                                           " -connect " + at.String() + " 2>&1");
      *said = r.output;
      *verdict = r.status;
    });
    auto carrier = co_await l->Accept();
    EXPECT_TRUE(carrier);
    auto s = Session::Server(ex, std::move(*carrier));
    asio::co_spawn(ex, mux::testing::ServeEcho(s), asio::detached);
    asio::steady_timer t(ex);
    // -2 means the child is still running; its exit status replaces that value.
    for (int i = 0; i < 3000 && *verdict == -2; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kAwait);
    }
    client.join();
    EXPECT_EQ(verdict->load(), 0) << *said;
    s->Close();
  });
}


}  // namespace
}  // namespace zentra::transport::yamux
