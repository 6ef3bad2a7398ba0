#include "common/net/deadline/conn.h"

#include <gtest/gtest.h>

#include "common/net/contract/forward_conn.h"
#include "common/net/socket/loopback.h"
#include "testing/bytes.h"

namespace zentra::common::net::deadline {
namespace {

using socket::RunTask;
using namespace std::chrono_literals;

using ::zentra::testing::B;

using ::zentra::testing::Sleep;

// The same behaviour from the socket's own deadline and from the emulating
// wrapper around it.
class ReadDeadline : public ::testing::TestWithParam<bool> {};

TEST_P(ReadDeadline, TimesOutAndKeepsLaterBytes) {
  const bool emulate = GetParam();
  RunTask([emulate](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [peer, raw] = *pair;
    ConnPtr conn = std::move(raw);
    if (emulate) conn = std::make_unique<Conn>(ex, std::move(conn));
    std::byte buf[64];

    (void)conn->SetReadDeadline(Clock::now() + 100ms);
    auto r = co_await conn->Read(buf);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    // Failing again at once while the deadline stays passed.
    r = co_await conn->Read(buf);
    EXPECT_TRUE(!r && IsTimeout(r.error()));

    co_await peer->Write(B("0123456789"));
    co_await Sleep(20ms);
    (void)conn->SetReadDeadline(kNoDeadline);  // zero: no deadline
    r = co_await conn->Read(buf);
    EXPECT_EQ(r.value_or(0), 10u);
  });
}

INSTANTIATE_TEST_SUITE_P(SocketAndWrapper, ReadDeadline, ::testing::Bool());

TEST(DeadlineConn, HeldResultComesOutInPiecesAndBlocksBypass) {
  RunTask([](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [peer, raw] = *pair;
    Conn conn(ex, std::move(raw));
    EXPECT_TRUE(conn.ReaderReplaceable());
    std::byte big[100];
    (void)conn.SetReadDeadline(Clock::now() + 20ms);  // a background read starts
    auto r = co_await conn.Read(big);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    EXPECT_FALSE(conn.ReaderReplaceable());
    co_await peer->Write(std::vector<std::byte>(100, std::byte{7}));
    co_await Sleep(20ms);
    (void)conn.SetReadDeadline(kNoDeadline);
    EXPECT_FALSE(conn.ReaderReplaceable());  // 100 bytes held
    std::byte small[30];
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 4; ++i) {
      auto n = co_await conn.Read(small);
      pieces.push_back(n.value_or(0));
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{30, 30, 30, 10}));
    EXPECT_TRUE(conn.ReaderReplaceable());
  });
}

TEST(DeadlineConn, SetWhileADirectReadIsBlockedReachesTheSocket) {
  RunTask([](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [peer, raw] = *pair;
    Conn conn(ex, std::move(raw));
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          std::byte b[8];
          auto r = co_await conn.Read(b);
          EXPECT_TRUE(!r && IsTimeout(r.error()));
          done = true;
        },
        asio::detached);
    co_await Sleep(5ms);
    (void)conn.SetReadDeadline(Clock::now() + 20ms);
    co_await Sleep(100ms);
    EXPECT_TRUE(done);
    // Pass-through from now on: the socket's deadline governs.
    (void)conn.SetReadDeadline(kNoDeadline);
    co_await peer->Write(B("x"));
    std::byte b[8];
    auto r = co_await conn.Read(b);
    EXPECT_EQ(r.value_or(0), 1u);
  });
}

// A socket whose deadlines would end it (as a gun call's do): it counts the
// read deadlines that reach it.
class Ending final : public ForwardConn<buf::ExtendedConn>, public DeadlineEnds {
 public:
  Ending(ConnPtr inner, int& handed) : ForwardConn(std::move(inner)), handed_(handed) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Result<void> SetDeadline(Deadline at) override { return (++handed_, inner_->SetDeadline(at)); }
  Result<void> SetReadDeadline(Deadline at) override { return (++handed_, inner_->SetReadDeadline(at)); }

 private:
  int& handed_;
};

// Set while a read waits, a read deadline ends only that wait: it never
// reaches a connection whose deadlines end it, whose bytes come later.
TEST(DeadlineConn, ReadDeadlinesStayAboveAConnectionTheyWouldEnd) {
  RunTask([](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [peer, raw] = *pair;
    int handed = 0;
    Conn conn(ex, std::make_unique<Ending>(std::move(raw), handed));
    EXPECT_FALSE(conn.ReaderReplaceable());
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          std::byte b[8];
          auto r = co_await conn.Read(b);
          EXPECT_TRUE(!r && IsTimeout(r.error()));
          done = true;
        },
        asio::detached);
    co_await Sleep(5ms);
    (void)conn.SetReadDeadline(Clock::now() + 20ms);
    (void)co_await ::zentra::testing::WaitUntilAsync([&] { return done; });
    EXPECT_TRUE(done) << "the waiting read did not end at its deadline";
    (void)conn.SetReadDeadline(Clock::now());
    (void)conn.SetReadDeadline(kNoDeadline);
    EXPECT_EQ(handed, 0);
    co_await peer->Write(B("x"));
    std::byte b[8];
    auto r = co_await conn.Read(b);
    EXPECT_EQ(r.value_or(0), 1u);
    EXPECT_TRUE(co_await conn.Write(B("y")));
  });
}

// A socket that records where each read lands and which deadlines reach it.
class Recording final : public ForwardConn<buf::ExtendedConn> {
 public:
  Recording(ConnPtr inner, std::vector<const std::byte*>& reads, std::vector<std::string>& deadlines)
      : ForwardConn(std::move(inner)), reads_(reads), deadlines_(deadlines) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    reads_.push_back(into.data());
    return inner_->Read(into);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Result<void> SetDeadline(Deadline at) override { return (deadlines_.push_back("both"), inner_->SetDeadline(at)); }
  Result<void> SetReadDeadline(Deadline at) override {
    return (deadlines_.push_back("read"), inner_->SetReadDeadline(at));
  }

 private:
  std::vector<const std::byte*>& reads_;
  std::vector<std::string>& deadlines_;
};

// Without a read deadline every read lands in the caller's own buffer: no
// background read, no block of its own. `SetDeadline` is the socket's and
// leaves the emulated read deadline unset; `SetReadDeadline` stays with the
// wrapper, whose reads then go through a block of their own.
TEST(DeadlineConn, ReadsGoStraightDownUntilAReadDeadlineIsSet) {
  RunTask([](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [peer, raw] = *pair;
    std::vector<const std::byte*> reads;
    std::vector<std::string> deadlines;
    Conn conn(ex, std::make_unique<Recording>(std::move(raw), reads, deadlines));
    std::byte b[16];
    const auto read_one = [&](const char* text) -> Task<std::size_t> {
      co_await peer->Write(B(text));
      auto r = co_await conn.Read(b);
      co_return r.value_or(0);
    };
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(co_await read_one("abc"), 3u);
      EXPECT_EQ(reads.back(), b) << "read " << i;
      EXPECT_TRUE(conn.ReaderReplaceable());
    }
    (void)conn.SetDeadline(Clock::now() + 1h);
    EXPECT_EQ(deadlines, std::vector<std::string>{"both"});
    EXPECT_EQ(co_await read_one("d"), 1u);
    EXPECT_EQ(reads.back(), b) << "SetDeadline started an emulated read";
    (void)conn.SetReadDeadline(Clock::now() + 1h);
    EXPECT_EQ(deadlines, std::vector<std::string>{"both"}) << "the read deadline reached the socket";
    EXPECT_EQ(co_await read_one("e"), 1u);
    EXPECT_NE(reads.back(), b) << "a read under a read deadline went straight down";
    (void)conn.SetReadDeadline(kNoDeadline);
  });
}

}  // namespace
}  // namespace zentra::common::net::deadline

namespace zentra::common::net::deadline {
namespace {

// A connection whose reads complete at once (bytes held in memory), and
// whose buffer reads wait.
class Ready final : public buf::ExtendedConn {
 public:
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    into[0] = std::byte{'r'};
    co_return 1;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    b.Write(std::as_bytes(std::span("b", 1)));
    co_return Result<void>{};
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { co_return from.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
};

TEST(DeadlineConn, ReadsThatCompleteAtOnceAreNotMissed) {
  RunTask([](auto ex) -> Task<void> {
    Conn c(ex, std::make_unique<Ready>());
    (void)c.SetReadDeadline(Clock::now() + 5s);
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
      std::byte b[4];
      auto r = co_await c.Read(b);
      EXPECT_TRUE(r && *r == 1 && b[0] == std::byte{'r'});
      // The buffer form reaches the buffer form below.
      auto buffer = buf::Buffer::NewSize(64);
      EXPECT_TRUE(co_await c.ReadBuffer(buffer));
      EXPECT_EQ(buffer.Len(), 1u);
      if (buffer.Len() == 1) {
        EXPECT_EQ(buffer.Bytes()[0], std::byte{'b'});
      }
    }
    EXPECT_LT(Clock::now() - start, 1s);
    (void)c.SetReadDeadline(kNoDeadline);
  });
}

}  // namespace
}  // namespace zentra::common::net::deadline
