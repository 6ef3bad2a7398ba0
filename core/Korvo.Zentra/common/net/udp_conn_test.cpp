#include "common/net/socket/udp_conn.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "common/net/socket/loopback.h"
#include "testing/bytes.h"

namespace zentra::common::net {
namespace {

using ::zentra::testing::B;

// A released socket gives its port up at once; until it is closed it sends
// nothing (a late reply never leaves from a new port) and a read waits
// instead of seeing an end.
TEST(UdpConn, ReleasedAddressIsFreeAndTheSocketNeitherSendsNorEnds) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    socket::RunTask([host](auto ex) -> Task<void> {
      auto released = socket::UdpConn::Listen(ex, Addr{"udp", host, 0});
      auto peer = socket::UdpConn::Listen(ex, Addr{"udp", host, 0});
      if (!released || !peer) co_return;  // no such loopback here
      const Addr at = (*released)->LocalAddr();
      (*released)->ReleaseAddress();

      auto again = socket::UdpConn::Listen(ex, at);
      EXPECT_TRUE(again) << (again ? "" : again.error().Text());
      if (!again) co_return;
      (void)co_await (*peer)->WriteTo(B("ping"), at);
      std::byte buf[16];
      auto got = co_await (*again)->ReadFrom(buf);
      EXPECT_EQ(got ? got->size : 0, 4u);

      auto sent = co_await (*released)->WriteTo(B("late"), (*peer)->LocalAddr());
      EXPECT_FALSE(sent);
      (void)(*released)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
      auto read = co_await (*released)->ReadFrom(buf);
      EXPECT_FALSE(read);
      if (!read) EXPECT_TRUE(read.error().Is(ErrDeadlineExceeded)) << read.error().Text();

      EXPECT_TRUE((*released)->Close());
      (*released)->ReleaseAddress();  // closed: nothing to do
      EXPECT_EQ((*released)->NativeHandle(), -1);
    });
  }
}

// A batched read takes every queued datagram in one go, empty ones included,
// each with its sender.
TEST(UdpConn, BatchReadTakesWhatIsQueued) {
  socket::RunTask([](auto ex) -> Task<void> {
    auto a = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    auto b = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    (*a)->GrowReceiveBuffer();
    for (const char* d : {"one", "", "three"}) (void)co_await (*b)->WriteTo(B(d), (*a)->LocalAddr());
    std::byte bufs[4][16];
    socket::UdpConn::Slot slots[4];
    for (int i = 0; i < 4; ++i) slots[i].into = bufs[i];
    auto got = co_await (*a)->ReadBatch(slots);
    EXPECT_TRUE(got);
    EXPECT_EQ(got ? *got : 0, 3u);
    const std::size_t sizes[] = {3, 0, 5};
    for (int i = 0; got && i < 3; ++i) {
      EXPECT_EQ(slots[i].n, sizes[i]) << i;
      EXPECT_EQ(slots[i].from.port(), (*b)->LocalAddr().port) << i;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bufs[2]), 5), "three");
    // Nothing queued: it waits, and the deadline ends the wait.
    (void)(*a)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
    auto none = co_await (*a)->ReadBatch(slots);
    EXPECT_TRUE(!none && none.error().Is(ErrDeadlineExceeded));
  });
}

// A read deadline moved further out while a read waits holds the read until
// the later time, however often it moves; moved in again, it ends sooner.
TEST(UdpConn, ReadDeadlinePushedOutWhileReadingHoldsTheReadLonger) {
  socket::RunTask([](auto ex) -> Task<void> {
    auto a = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto& conn = **a;
    for (bool back_in : {false, true}) {
      SCOPED_TRACE(back_in ? "moved in again" : "pushed out");
      std::optional<Result<Received>> read;
      std::optional<Deadline> ended;
      (void)conn.SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            std::byte buf[16];
            read = co_await conn.ReadFrom(buf);
            ended = Clock::now();
          },
          asio::detached);
      co_await asio::post(ex, asio::use_awaitable);  // the read is waiting now
      Deadline last{};
      for (int i = 1; i <= 5; ++i) {
        last = Clock::now() + std::chrono::milliseconds(40 + 10 * i);
        (void)conn.SetReadDeadline(last);
      }
      if (back_in) {
        last = Clock::now() + std::chrono::milliseconds(5);
        (void)conn.SetReadDeadline(last);
      }
      asio::steady_timer tick(ex);
      for (int i = 0; i < 2000 && !read; ++i) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(read && !*read && read->error().Is(ErrDeadlineExceeded)) << "waited for the read to end";
      EXPECT_TRUE(ended && *ended >= last);
    }
  });
}

}  // namespace
}  // namespace zentra::common::net
