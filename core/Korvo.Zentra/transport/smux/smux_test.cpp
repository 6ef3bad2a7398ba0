// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/smux/smux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/asio/detached.hpp>

#include "common/net/read_full.h"
#include "transport/smux/read_ahead.h"
#include "common/net/socket/loopback.h"
#include "testing/peer.h"
#include "testing/read.h"
#include "transport/mux/echo_testing.h"
#include "transport/mux/go_peer_testing.h"

namespace zentra::transport::smux {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;
using net::socket::TcpConn;
using net::socket::TcpListener;
using ::zentra::testing::ReadUpTo;

std::string SmuxStr(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::span<const std::byte> SmuxBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Several tests compare the carrier byte for byte, so keep-alive frames must not slip in between
// the expected ones.
Config NoKeepAlive(int version) {
  Config c;
  c.Version = version;
  c.KeepAlive = false;
  return c;
}

// A carrier that hands out at most `piece` bytes per read, then the end.
class TrickleConn final : public net::Conn {
 public:
  TrickleConn(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (pos_ == data_.size()) co_return Fail(net::ErrEof);
    // The smallest of the caller's room, the piece and the rest: at 5000 bytes a piece, a
    // 40000-byte payload spans at least eight reads.
    const auto n = std::min({into.size(), piece_, data_.size() - pos_});
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { co_return from.size(); }
  Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::string data_;
  std::size_t piece_, pos_ = 0;
};

// Payloads that arrive over several carrier reads come out whole: those that
// fit the block behind what was read share it, a larger one gets a block of
// its own, and the end inside a payload is an unexpected end.
TEST(Smux, ReadAheadSlicesPayloadsOverShortReads) {
  // 65535 is the most a frame's two-byte length can state; the larger sizes go past what one frame
  // carries and so exercise `ReadSlice` on its own.
  const std::vector<std::size_t> sizes = {3, 40000, 60000, 65535, 200000, 300000, 20};
  std::string wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    wire += "HDR";
    // The letter depends on both payload and offset: payload 0 starts at 'a', payload 1 at 'h',
    // payload 2 at 'o'. Bytes from a neighbouring payload or a small shift therefore show up as a
    // mismatch.
    for (std::size_t j = 0; j < sizes[i]; ++j) wire += static_cast<char>('a' + (i * 7 + j) % 26);
  }
  // Five bytes off the end leave the last header whole and 15 of its 20 payload bytes.
  const std::string truncated = wire.substr(0, wire.size() - 5);
  RunTask([&](auto) -> Task<void> {
    TrickleConn c(truncated, 5000);
    ReadAhead r;
    std::size_t at = 0;
    // Keeping the slices keeps their blocks alive, so the `hold` pointers compared at the end
    // cannot be equal merely because a freed block's address was used again.
    std::vector<ReadAhead::Slice> kept;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::byte hdr[3];
      auto h = co_await r.ReadFull(c, hdr);
      EXPECT_TRUE(h) << i;
      at += 3;
      auto s = co_await r.ReadSlice(c, sizes[i]);
      if (i + 1 == sizes.size()) {
        EXPECT_TRUE(!s && s.error().Is(net::ErrUnexpectedEOF));
        break;
      }
      EXPECT_TRUE(s) << i;
      // A coroutine cannot use the ASSERT macros, whose plain `return` does not compile there, so
      // failures that would break later steps are checked by hand.
      if (!s) co_return;
      EXPECT_TRUE(SmuxStr(std::span(s->data, s->size)) == wire.substr(at, sizes[i])) << i;
      at += sizes[i];
      kept.push_back(std::move(*s));
    }
    // 40000 and 60000 fit behind the first payload's block; 300000 is larger
    // than any block.
    EXPECT_EQ(kept[1].hold.get(), kept[2].hold.get());
    EXPECT_NE(kept[4].hold.get(), kept[5].hold.get());
  });
}

TEST(Smux, FramesOnTheWire) {
  // Version and command take a byte each, then come a two-byte length and a four-byte stream id,
  // both little-endian: 0x1234 goes out as 34 12.
  EXPECT_EQ(SmuxStr(Header(1, kCmdPSH, 0x1234, 0x01020304)), std::string("\x01\x02\x34\x12\x04\x03\x02\x01", 8));
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    auto s = Session::Client(ex, std::move(pair->first), NoKeepAlive(1));
    auto st = co_await s->OpenStream();
    EXPECT_EQ(co_await ReadUpTo(*peer, 8), std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8));
    co_await (*st)->Write(SmuxBytes("hi"));
    EXPECT_EQ(co_await ReadUpTo(*peer, 10), std::string("\x01\x02\x02\x00\x01\x00\x00\x00hi", 10));
    // Keep-alives and frames of unknown streams are skipped; FIN ends reading
    // after the data.
    const std::string wire("\x01\x03\x00\x00\x00\x00\x00\x00"
                                               "\x01\x02\x02\x00\x07\x00\x00\x00zz"
                                               "\x01\x02\x02\x00\x01\x00\x00\x00ok"
                                               "\x01\x01\x00\x00\x01\x00\x00\x00",
                                               36);
    co_await peer->Write(SmuxBytes(wire));
    std::byte b[8];
    // The buffer has room for 8, yet the read returns with the two bytes that came; "zz" for
    // stream 7 must not appear.
    auto r = co_await (*st)->Read(b);
    EXPECT_EQ(r ? SmuxStr(std::span(b, *r)) : r.error().Text(), "ok");
    auto end = co_await (*st)->Read(b);
    EXPECT_EQ(end ? "data" : end.error().Text(), "EOF");
    // Closing sends FIN.
    (void)(*st)->Close();
    EXPECT_EQ(co_await ReadUpTo(*peer, 8), std::string("\x01\x01\x00\x00\x01\x00\x00\x00", 8));
    EXPECT_EQ(s->NumStreams(), 0u);
    s->Close();
  });
}

// Frames that end the session with a protocol error.
TEST(Smux, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    int version;
    bool server;
    std::string wire;
  };
  // Each frame is complete, so the rule named is what fails and not a short read. The version-1
  // update, for example, has the proper size of 8 with eight zero bytes behind it. Peers of the
  // server use odd ids, which makes id 2 wrong there, while id 5 is fine the first time.
  const std::vector<Case> cases = {
      {"unknown version", 1, false, std::string("\x02\x03\x00\x00\x00\x00\x00\x00", 8)},
      {"unknown command", 1, false, std::string("\x01\x07\x00\x00\x00\x00\x00\x00", 8)},
      {"update in version 1", 1, false, std::string("\x01\x04\x08\x00\x01\x00\x00\x00", 8) + std::string(8, '\0')},
      {"update of the wrong size", 2, false, std::string("\x02\x04\x04\x00\x01\x00\x00\x00\0\0\0\0", 12)},
      {"keep-alive with data", 1, false, std::string("\x01\x03\x01\x00\x00\x00\x00\x00x", 9)},
      {"stream id used twice", 1, true,
       std::string("\x01\x00\x00\x00\x05\x00\x00\x00\x01\x00\x00\x00\x05\x00\x00\x00", 16)},
      {"stream id of our own side", 1, true, std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto* peer = pair->second.get();
      auto s = c.server ? Session::Server(ex, std::move(pair->first), NoKeepAlive(c.version))
                        : Session::Client(ex, std::move(pair->first), NoKeepAlive(c.version));
      co_await peer->Write(SmuxBytes(c.wire));
      std::byte b[1];
      // Waiting for this read to fail also orders the test: the state below is looked at only
      // after the carrier closed, with no timer needed.
      auto r = co_await peer->Read(b);  // the session closes its carrier
      EXPECT_FALSE(r);
      EXPECT_TRUE(s->IsClosed());
      EXPECT_TRUE(s->Err() && s->Err()->Is(ErrInvalidProtocol));
    });
  }
}

TEST(Smux, ServerBoundsOpenStreams) {
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    Config cfg = NoKeepAlive(1);
    cfg.MaxAcceptStreams = 2;
    auto s = Session::Server(ex, std::move(pair->first), cfg);
    const std::string wire("\x01\x00\x00\x00\x01\x00\x00\x00"
                                               "\x01\x00\x00\x00\x03\x00\x00\x00"
                                               "\x01\x00\x00\x00\x05\x00\x00\x00",
                                               24);
    co_await peer->Write(SmuxBytes(wire));
    // The third is refused with FIN at once.
    EXPECT_EQ(co_await ReadUpTo(*peer, 8), std::string("\x01\x01\x00\x00\x05\x00\x00\x00", 8));
    // Both streams were still waiting to be accepted when the third was refused, so the bound
    // counts open streams and not accepted ones.
    auto a = co_await s->AcceptStream();
    auto b = co_await s->AcceptStream();
    EXPECT_TRUE(a && b);
    EXPECT_EQ(s->NumStreams(), 2u);
    s->Close();
  });
}

// The parameter is the protocol version; the suite at the end runs each test with 1 and with 2.
class SmuxPeer : public ::testing::TestWithParam<int> {};

TEST_P(SmuxPeer, OurClientAgainstTheLibraryServer) {
  const auto program = mux::testing::MuxPeerProgram();
  if (program.empty()) GTEST_SKIP() << "Go or the multiplexer libraries are missing";
  const auto port = zentra::testing::FreePort();
  zentra::testing::Peer peer({program, "-mode", "smux-echo", "-version", std::to_string(GetParam()), "-listen",
                              "127.0.0.1:" + std::to_string(port)},
                             port);
  ASSERT_TRUE(peer.Ready());
  RunTask([&](auto ex) -> Task<void> {
    const net::Addr to{"tcp", "127.0.0.1", port};
    auto carrier = co_await TcpConn::Dial(to);
    EXPECT_TRUE(carrier);
    if (!carrier) co_return;
    Config cfg;
    cfg.Version = GetParam();
    auto s = Session::Client(ex, std::move(*carrier), cfg);
    // Several streams at once, each larger than the windows and buffers.
    std::vector<std::string> results(6);
    int done = 0;
    for (int i = 0; i < 6; ++i) {
      auto st = co_await s->OpenStream();
      EXPECT_TRUE(st);
      if (!st) co_return;
      // The detached exchange writes through `&results[i]` and `&done`; the vector has its full
      // size from the start, so those addresses hold while all six run.
      asio::co_spawn(ex, mux::testing::ExchangeInto(std::move(*st), 600000 + i * 777, i, &results[i], &done), asio::detached);
    }
    asio::steady_timer t(ex);
    // Waits at most 3000 rounds of 10 ms, 30 seconds. The cap turns a hung exchange into a failure
    // instead of a test that never ends.
    for (int i = 0; i < 3000 && done < 6; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kAwait);
    }
    for (auto& r : results) EXPECT_EQ(r, "same");
    // Only version 2 has window updates, which version 1 treats as a protocol error, so only there
    // can one stream be held back alone.
    if (GetParam() == 2) {
      // A stream nobody reads holds only itself up: its window fills, the
      // peer stops echoing it, and another stream still flows.
      auto stalled = co_await s->OpenStream();
      auto* raw = stalled->get();
      const std::string big(4 * 1024 * 1024, 'x');
      asio::co_spawn(ex, mux::testing::WriteAll(raw, SmuxBytes(big)), asio::detached);
      t.expires_after(std::chrono::milliseconds(300));
      co_await t.async_wait(kAwait);
      auto other = co_await s->OpenStream();
      EXPECT_EQ(co_await mux::testing::Exchange(std::move(*other), 300000, 99), "same");
      (void)(*stalled)->Close();
    }
    s->Close();
  });
}

TEST_P(SmuxPeer, LibraryClientAgainstOurServer) {
  const auto program = mux::testing::MuxPeerProgram();
  if (program.empty()) GTEST_SKIP() << "Go or the multiplexer libraries are missing";
  RunTask([&](auto ex) -> Task<void> {
    // Port 0 lets the system choose; `LocalAddr` then tells the child where to connect.
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = TcpListener::Listen(ex, any);
    const auto at = l->LocalAddr();
    // The client runs as a child; its exit status is the verdict.
    auto verdict = std::make_shared<std::atomic<int>>(-2);
    auto said = std::make_shared<std::string>();
    // `RunShell` blocks until the child ends, so it gets a thread of its own while the executor
    // here serves that child. The thread captures the shared pointers by value and so owns its
    // results too.
    std::thread client([program, at, verdict, said] {
      auto r = zentra::testing::RunShell(program + " -mode smux-client -version " + std::to_string(GetParam()) +
                                           " -connect " + at.String() + " 2>&1");
      *said = r.output;
      *verdict = r.status;
    });
    auto carrier = co_await l->Accept();
    EXPECT_TRUE(carrier);
    auto s = Session::Server(ex, std::move(*carrier), Config{.Version = GetParam()});
    asio::co_spawn(ex, mux::testing::ServeEcho(s), asio::detached);
    asio::steady_timer t(ex);
    // -2 stands for a child that is still running; the thread stores the output first and the
    // status last, so the change ends the wait.
    for (int i = 0; i < 3000 && *verdict == -2; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kAwait);
    }
    client.join();
    EXPECT_EQ(verdict->load(), 0) << *said;
    s->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Versions, SmuxPeer, ::testing::Values(1, 2));

}  // namespace
}  // namespace zentra::transport::smux
