#include "common/net/socket/tcp_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/net/socket/loopback.h"
#include "testing/bytes.h"

namespace zentra::common::net {
namespace {

using ::zentra::testing::B;

// Runs `body(reader, writer)` on a connected loopback pair (the dialled end
// reads), within 10 s.
template <class Body>
void WithPair(Body body, std::source_location where = std::source_location::current()) {
  socket::RunTaskWithin(
      std::chrono::seconds(10),
      [&body](auto) -> Task<void> {
        auto pair = co_await socket::LoopbackPair();
        EXPECT_TRUE(pair) << (pair ? "" : pair.error().Text());
        if (!pair) co_return;
        co_await body(pair->first.get(), pair->second.get());
      },
      where);
}

// Once the peer's end has been read, every later read and readiness wait
// reports the end again at once, with or without a read deadline (a second
// read used to wait for an edge the reactor had already seen).
TEST(TcpConnEnd, ReportedAgainOnEveryLaterRead) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "with a read deadline" : "without a deadline");
    WithPair([deadline](socket::TcpConn* reader, socket::TcpConn* writer) -> Task<void> {
      if (deadline) (void)reader->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      (void)co_await writer->Write(B("x"));
      (void)writer->Close();
      std::byte buf[8];
      auto first = co_await reader->Read(buf);
      EXPECT_EQ(first ? *first : 0, 1u);
      for (int i = 0; i < 3; ++i) {
        auto r = co_await reader->Read(buf);
        EXPECT_TRUE(!r && r.error().Is(ErrEof)) << (r ? "bytes" : r.error().Text());
      }
      auto ready = co_await reader->WaitReadable();
      EXPECT_TRUE(!ready && ready.error().Is(ErrEof)) << (ready ? "ready" : ready.error().Text());
      auto last = co_await reader->Read(buf);
      EXPECT_TRUE(!last && last.error().Is(ErrEof));
    });
  }
}

// A reset that a waiting read meets is reported again by every later read
// and readiness wait, at once (a second read used to wait for ever).
TEST(TcpConnEnd, AResetMetByAWaitingReadIsReportedAgain) {
  WithPair([](socket::TcpConn* reader, socket::TcpConn* writer) -> Task<void> {
    std::byte buf[8];
    const linger abort{1, 0};
    ::setsockopt(writer->Socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    asio::post(co_await asio::this_coro::executor, [writer] { (void)writer->Close(); });
    auto first = co_await reader->Read(buf);
    EXPECT_FALSE(first);
    if (first) co_return;
    EXPECT_NE(first.error().Text().find("reset"), std::string::npos) << first.error().Text();
    for (int i = 0; i < 2; ++i) {
      auto r = co_await reader->Read(buf);
      EXPECT_TRUE(!r && r.error().Text() == first.error().Text()) << (r ? "bytes" : r.error().Text());
    }
    auto ready = co_await reader->WaitReadable();
    EXPECT_TRUE(!ready && ready.error().Text() == first.error().Text()) << (ready ? "ready" : ready.error().Text());
  });
}

// Waits until the reactor has seen `c` readable (bytes, an end or an
// error), taking nothing.
Task<void> Arrived(socket::TcpConn& c) {
  (void)co_await c.Socket().async_wait(asio::socket_base::wait_read, kAwait);
}

// A read without waiting takes what came, answers nothing when nothing did,
// and reports the end of the stream or a reset as a read would, again at
// every later read and wait.
TEST(TcpConnReadNow, TakesWhatCameAndKeepsWhatEndedIt) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    WithPair([reset](socket::TcpConn* reader, socket::TcpConn* writer) -> Task<void> {
      std::byte buf[8];
      auto none = reader->ReadNow(buf);
      EXPECT_TRUE(none && *none == 0u);
      (void)co_await writer->Write(B("abc"));
      co_await Arrived(*reader);
      auto got = reader->ReadNow(buf);
      EXPECT_TRUE(got && *got == 3u);
      auto drained = reader->ReadNow(buf);
      EXPECT_TRUE(drained && *drained == 0u);
      if (reset) {
        const linger abort{1, 0};
        ::setsockopt(writer->Socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      (void)writer->Close();
      // A read that drained the socket looks again once readiness came.
      co_await Arrived(*reader);
      auto ended = reader->ReadNow(buf);
      EXPECT_FALSE(ended);
      if (ended) co_return;
      if (!reset) {
        EXPECT_TRUE(ended.error().Is(ErrEof)) << ended.error().Text();
      } else {
        EXPECT_NE(ended.error().Text().find("reset"), std::string::npos) << ended.error().Text();
      }
      auto again = co_await reader->Read(buf);
      EXPECT_TRUE(!again && again.error().Text() == ended.error().Text()) << (again ? "bytes" : again.error().Text());
      auto ready = co_await reader->WaitReadable();
      EXPECT_TRUE(!ready && ready.error().Text() == ended.error().Text());
    });
  }
}

// `WhenReceived` as an awaitable, for the tests.
Task<Result<std::size_t>> AwaitReceived(socket::TcpConn& c, std::span<std::byte> into) {
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::optional<Result<std::size_t>> got;
  c.WhenReceived(into, [&](Result<std::size_t> r) {
    got = std::move(r);
    wake.cancel();
  });
  while (!got) co_await wake.async_wait(kAwait);
  co_return *got;
}

// The peer's last bytes and its end arrive together, seen by the reactor as
// one readiness: a read that takes the bytes (shorter than it asked for,
// whether a read without waiting or a wait that ends with a read) leaves the
// end for the next read or wait, which reports it at once instead of waiting
// for readiness that came already.
TEST(TcpConnEnd, ArrivingWithTheLastBytesIsNotLost) {
  enum class Then { kRead, kWait, kReceive };
  for (Then then : {Then::kRead, Then::kWait, Then::kReceive}) {
    SCOPED_TRACE(then == Then::kRead ? "then a read" : then == Then::kWait ? "then a readiness wait" : "received");
    WithPair([then](socket::TcpConn* reader, socket::TcpConn* writer) -> Task<void> {
      // Sent and ended in one go, with no turn of the reactor in between.
      const int w = writer->Socket().native_handle();
      EXPECT_EQ(::send(w, "abc", 3, MSG_NOSIGNAL), 3);
      ::shutdown(w, SHUT_WR);
      co_await Arrived(*reader);
      std::byte buf[8];
      if (then == Then::kReceive) {
        auto got = co_await AwaitReceived(*reader, buf);
        EXPECT_TRUE(got && *got == 3u);
        auto end = co_await AwaitReceived(*reader, buf);
        EXPECT_TRUE(!end && end.error().Is(ErrEof)) << (end ? "bytes" : end.error().Text());
        co_return;
      }
      auto got = reader->ReadNow(buf);
      EXPECT_TRUE(got && *got == 3u);
      if (then == Then::kWait) {
        auto ready = co_await reader->WaitReadable();
        EXPECT_TRUE(!ready && ready.error().Is(ErrEof)) << (ready ? "ready" : ready.error().Text());
      } else {
        auto r = co_await reader->Read(buf);
        EXPECT_TRUE(!r && r.error().Is(ErrEof)) << (r ? "bytes" : r.error().Text());
      }
    });
  }
}

// A wait that ends with a read takes what comes, at most what it was given
// room for (the rest stays for the next read), and fails as a read would:
// at a deadline, at the end of the stream (again at the next one) and when
// the connection is closed while it waits.
TEST(TcpConnReceive, EndsAsAReadWould) {
  WithPair([](socket::TcpConn* reader, socket::TcpConn* writer) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(reader->ReceivesWhenReady());
    std::byte two[2];
    (void)co_await writer->Write(B("hello"));
    auto got = co_await AwaitReceived(*reader, two);
    EXPECT_TRUE(got && *got == 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(two), 2), "he");
    std::byte rest[8];
    auto more = co_await reader->Read(rest);
    EXPECT_EQ(more.value_or(0), 3u);
    (void)reader->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
    auto late = co_await AwaitReceived(*reader, rest);
    EXPECT_TRUE(!late && late.error().Is(ErrDeadlineExceeded));
    (void)reader->SetReadDeadline(kNoDeadline);
    (void)writer->CloseWrite();
    for (int i = 0; i < 2; ++i) {
      auto end = co_await AwaitReceived(*reader, rest);
      EXPECT_TRUE(!end && end.error().Is(ErrEof)) << (end ? "bytes" : end.error().Text());
    }
    asio::co_spawn(ex, [writer]() -> Task<void> {
      (void)writer->Close();
      co_return;
    }, asio::detached);
    auto closed = co_await AwaitReceived(*writer, rest);
    EXPECT_TRUE(!closed && closed.error().Is(ErrClosed)) << (closed ? "bytes" : closed.error().Text());
  });
}

// A read deadline holds however it was set: before the read, while the read
// waits, and again after an earlier one was cleared; one cleared while the
// read waits lets the read go on to its bytes.
TEST(TcpConnDeadline, HoldsWhenSetBeforeDuringOrAfterAClearedOne) {
  using std::chrono::milliseconds;
  WithPair([](socket::TcpConn* reader, socket::TcpConn* writer) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::byte buf[8];
    auto expect_deadline = [&](const char* when, const Result<std::size_t>& r) {
      EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded)) << when << ": " << (r ? "bytes" : r.error().Text());
    };
    for (int round = 0; round < 2; ++round) {
      // Set before, then cleared (the second round starts after a clear).
      (void)reader->SetReadDeadline(Clock::now() + milliseconds(20));
      expect_deadline("set before the read", co_await reader->Read(buf));
      (void)reader->SetReadDeadline(kNoDeadline);
    }
    // Set while the read waits (a handler posted now runs once the read
    // is waiting).
    asio::post(ex, [&] { (void)reader->SetReadDeadline(Clock::now() + milliseconds(20)); });
    expect_deadline("set while the read waits", co_await reader->Read(buf));
    // Cleared while the read waits: bytes written well after the old
    // deadline are read.
    (void)reader->SetReadDeadline(Clock::now() + milliseconds(30));
    asio::post(ex, [&] { (void)reader->SetReadDeadline(kNoDeadline); });
    asio::steady_timer write_late(ex);
    write_late.expires_after(milliseconds(150));
    auto write = [](socket::TcpConn* to) -> Task<void> { (void)co_await to->Write(B("late")); };
    write_late.async_wait([&](auto) { asio::co_spawn(ex, write(writer), asio::detached); });
    auto got = co_await reader->Read(buf);
    EXPECT_TRUE(got && *got == 4u) << (got ? "short" : got.error().Text());
  });
}

// A socket's read and write deadlines keep apart: a passed one fails its own
// direction only, and clearing it lets that direction go on.
TEST(TcpConnDeadline, EachDirectionKeepsItsOwn) {
  WithPair([](socket::TcpConn* reader, socket::TcpConn* writer) -> Task<void> {
    std::byte buf[8];
    auto done = [](const Result<std::size_t>& r) { return r ? std::to_string(*r) : r.error().Text(); };
    (void)reader->SetReadDeadline(Clock::now());
    auto r = co_await reader->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded)) << done(r);
    auto w = co_await reader->Write(B("ping"));
    EXPECT_EQ(done(w), "4");
    r = co_await writer->Read(buf);
    EXPECT_EQ(done(r), "4");
    (void)reader->SetReadDeadline(kNoDeadline);
    (void)reader->SetWriteDeadline(Clock::now());
    w = co_await reader->Write(B("ping"));
    EXPECT_TRUE(!w && w.error().Is(ErrDeadlineExceeded)) << done(w);
    w = co_await writer->Write(B("pong"));
    EXPECT_EQ(done(w), "4");
    r = co_await reader->Read(buf);
    EXPECT_EQ(done(r), "4");
    (void)reader->SetWriteDeadline(kNoDeadline);
    w = co_await reader->Write(B("ping"));
    EXPECT_EQ(done(w), "4");
  });
}

// A socket's ends are named as the system's own text of the address names
// them, IPv4 written by hand included.
TEST(FromEndpoint, NamesAddressesAsTheirUsualText) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "10.0.100.9", "1.20.200.255", "255.255.255.255", "::1",
                           "2001:db8::7", "::ffff:192.0.2.1"}) {
    SCOPED_TRACE(text);
    const auto ip = asio::ip::make_address(text);
    const auto addr = socket::FromEndpoint("tcp", ip, 443);
    EXPECT_EQ(addr.host, ip.to_string());
    EXPECT_EQ(addr.port, 443);
  }
}

}  // namespace
}  // namespace zentra::common::net
