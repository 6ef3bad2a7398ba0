/*
 * Exercises both ends of a pipe on one executor, with the call that has to block usually running
 * in a detached task. Those tasks hold references to locals of the test, so each must finish
 * before the test body returns. Posting to the executor and awaiting it gives a parked or woken
 * task its turn, which is why the results are checked only after such a step.
 */
#include "common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include "common/buf/conn.h"
#include "common/net/socket/loopback.h"

namespace zentra::common::net::deadline {
namespace {

using socket::RunTask;
using namespace std::chrono_literals;

TEST(Pipe, AWriteIsTakenByReadsInPieces) {
  RunTask([](auto ex) -> Task<void> {
    auto [a, b] = Pipe(ex);
    std::optional<Result<std::size_t>> wrote;
    // The write needs its own task: it stays suspended until the reads below have taken all ten
    // bytes.
    asio::co_spawn(
        ex,
        [&, a = a.get()]() -> Task<void> {
          std::vector<std::byte> ten(10, std::byte{1});
          wrote = co_await a->Write(ten);
        },
        asio::detached);
    std::vector<std::size_t> got;
    std::byte four[4];
    for (int i = 0; i < 3; ++i) {
      // Still empty before each read, the third included: after two reads of 4, 2 bytes are left
      // and the write is pending.
      EXPECT_FALSE(wrote);
      auto n = co_await b->Read(four);
      got.push_back(n.value_or(0));
    }
    // The last read only wakes the writer; this turn lets it resume and store its result.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(got, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_TRUE(wrote && *wrote && **wrote == 10);
  });
}

TEST(Pipe, DeadlinesAndClosing) {
  RunTask([](auto ex) -> Task<void> {
    auto [a, b] = Pipe(ex);
    std::byte one[1];
    (void)a->SetWriteDeadline(Clock::now() - 1ms);
    // The deadline has already passed, so the write fails before offering anything and needs no
    // reader.
    auto w = co_await a->Write(one);
    EXPECT_TRUE(!w && IsTimeout(w.error()));
    EXPECT_EQ(w.error().Text(), "write pipe: i/o timeout");
    (void)b->SetReadDeadline(Clock::now() + 20ms);
    // Nothing is on offer, so this read parks until the timer raises the signal.
    auto r = co_await b->Read(one);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    (void)b->SetReadDeadline(kNoDeadline);

    // Closing one end: the blocked read of the other sees end of stream.
    asio::co_spawn(
        ex,
        [&, a = a.get()]() -> Task<void> {
          co_await asio::post(ex, asio::use_awaitable);
          (void)a->Close();
        },
        asio::detached);
    // The deadline had to be cleared first: with the signal still raised, this read would time out
    // before the other end closes.
    r = co_await b->Read(one);
    EXPECT_TRUE(!r && r.error().Is(ErrEof));
    // This end is still open, but writing to a closed peer gives a closed pipe, where reading gave
    // end of stream.
    w = co_await b->Write(one);
    EXPECT_TRUE(!w && w.error().Is(ErrClosedPipe));
    r = co_await a->Read(one);
    EXPECT_TRUE(!r && r.error().Is(ErrClosedPipe));
    EXPECT_TRUE(a->Close());
    // Closing a pipe end twice succeeds both times.
    EXPECT_TRUE(a->Close());
    // Refused although this end is open, because one closed end is enough.
    EXPECT_FALSE(b->SetDeadline(kNoDeadline));
    EXPECT_EQ(a->LocalAddr().network, "pipe");
    EXPECT_EQ(b->RemoteAddr().host, "pipe");
  });
}

TEST(Pipe, AReasonForClosingReachesThePeer) {
  RunTask([](auto ex) -> Task<void> {
    auto [a, b] = Pipe(ex);
    std::optional<Result<std::size_t>> parked;
    asio::co_spawn(
        ex,
        [&parked, b = b.get()]() -> Task<void> {
          std::byte one[1];
          parked = co_await b->Read(one);
        },
        asio::detached);
    // Lets the spawned read park first, so the close has to wake it rather than be found on entry.
    co_await asio::post(ex, asio::use_awaitable);
    const Error why("dial tcp example.test:443: connect: network is unreachable");
    CloseWithReason(*a, why);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(parked && !*parked && parked->error().Text() == why.Text());
    std::byte one[1];
    // A call begun after the close gets the same reason as the one that was parked.
    auto w = co_await b->Write(one);
    EXPECT_TRUE(!w && w.error().Text() == why.Text());
    // The end that closed sees its own closing, and a later reason changes nothing.
    auto r = co_await a->Read(one);
    EXPECT_TRUE(!r && r.error().Is(ErrClosedPipe));
    CloseWithReason(*a, Error("later"));
    r = co_await b->Read(one);
    EXPECT_TRUE(!r && r.error().Text() == why.Text());
    // Once the peer closed too, its calls report its own closing.
    (void)b->Close();
    r = co_await b->Read(one);
    EXPECT_TRUE(!r && r.error().Is(ErrClosedPipe));
  });
}

// Another task dropping one end wakes what is parked on the other; the woken
// read and write touch nothing of the dropped end.
Task<void> DropLater(asio::any_io_executor ex, ConnPtr* end) {
  // Yields first, so the caller can park its write before the end is destroyed.
  co_await asio::post(ex, asio::use_awaitable);
  end->reset();
}

TEST(Pipe, DroppingAnEndEndsTheParkedReadAndWriteOfTheOther) {
  RunTask([](auto ex) -> Task<void> {
    auto ends = Pipe(ex);
    // Moved into separate variables so that one end can be destroyed while the other stays in use.
    ConnPtr a = std::move(ends.first);
    ConnPtr b = std::move(ends.second);
    std::optional<Result<std::size_t>> read;
    asio::co_spawn(
        ex,
        [&read, b = b.get()]() -> Task<void> {
          std::byte one[1];
          read = co_await b->Read(one);
        },
        asio::detached);
    asio::co_spawn(ex, DropLater(ex, &a), asio::detached);
    std::byte one[1];
    // The read and this write park on the same end at once, which works because each direction has
    // its own lane. Dropping the peer ends the write as a closed pipe and the read as end of
    // stream.
    auto w = co_await b->Write(one);
    EXPECT_TRUE(!w && w.error().Is(ErrClosedPipe));
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(read && !*read && read->error().Is(ErrEof));
  });
}

TEST(Pipe, WaitReadBufferLeavesHeadroom) {
  RunTask([](auto ex) -> Task<void> {
    auto [a, b] = Pipe(ex);
    auto* waiter = dynamic_cast<buf::StreamReadWaiter*>(b.get());
    EXPECT_NE(waiter, nullptr);
    EXPECT_FALSE(waiter->InitializeReadWaiter({64, 0, 0}));
    std::optional<Result<std::size_t>> wrote;
    asio::co_spawn(
        ex,
        [&, a = a.get()]() -> Task<void> {
          const char hi[] = "hi";
          // The length of 2 leaves out the terminating zero of the literal.
          wrote = co_await a->Write(std::as_bytes(std::span(hi, 2)));
        },
        asio::detached);
    auto got = co_await waiter->WaitReadBuffer();
    EXPECT_TRUE(got);
    EXPECT_EQ(got->Start(), 64u);
    EXPECT_EQ(got->Len(), 2u);
    // Headroom comes out of the block and is not added to it: of 32768 bytes, the first 64 stay
    // free and the data follows.
    EXPECT_EQ(got->Cap(), 32768u);
    // The writer returns before its end goes.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(wrote && *wrote && **wrote == 2);
  });
}

// A reader whose headroom leaves no room answers the writer too, instead of
// leaving it waiting for ever.
TEST(Pipe, NoRoomAnswersReaderAndWriterWithShortBuffer) {
  RunTask([](auto ex) -> Task<void> {
    auto [a, b] = Pipe(ex);
    auto* waiter = dynamic_cast<buf::StreamReadWaiter*>(b.get());
    waiter->InitializeReadWaiter({16, 16, 0x0});
    // Replaces the options set just before. A headroom of 32768 fills the whole block of that
    // size, so no byte is free for data.
    waiter->InitializeReadWaiter({32768, 0, 0});
    std::optional<Result<std::size_t>> wrote;
    asio::co_spawn(
        ex,
        [&, a = a.get()]() -> Task<void> {
          std::byte five[5]{};
          wrote = co_await a->Write(five);
        },
        asio::detached);
    auto got = co_await waiter->WaitReadBuffer();
    EXPECT_TRUE(!got && got.error().Is(buf::ErrShortBuffer));
    co_await asio::post(ex, asio::use_awaitable);
    // Both sides see the error through the "read pipe" and "write pipe" prefixes, since Is still
    // matches the wrapped one.
    EXPECT_TRUE(wrote && !*wrote && wrote->error().Is(buf::ErrShortBuffer));
  });
}

}  // namespace
}  // namespace zentra::common::net::deadline
