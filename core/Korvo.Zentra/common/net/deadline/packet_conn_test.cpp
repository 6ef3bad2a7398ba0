/*
 * Drives the deadline wrapper through each of its read styles and checks what happens to a
 * datagram, a blocked read or a zero-copy block when the deadline passes, moves or is cleared. The
 * test bodies run as coroutines on the executor that `RunTask` hands them, mostly over in-memory
 * connections whose queue and counters they watch through `Until`. The recurring order is: let a
 * read time out, push a datagram, wait for the queue to empty so that the background read is known
 * to have it, then read again. `EveryRead`, `ReadOnce` and `Start` let one body run for all four
 * styles, while `OverSocket` repeats two of the cases on loopback sockets.
 */
#include "common/net/deadline/packet_conn.h"

#include <gtest/gtest.h>

#include "common/net/packet/memory_conn.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"

namespace zentra::common::net::deadline {
namespace {

using packet::MemoryBufferPacketConn;
using packet::MemoryEveryReadConn;
using packet::MemoryPacketConn;
using packet::Until;
using socket::RunTask;
using namespace std::chrono_literals;

using ::zentra::testing::B;
// Copies the bytes, so the text stays valid after the view is reused or its block is given back.
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

const buf::SocksAddr kSender = buf::SocksAddr::Parse("127.0.0.9", 99);
// Far enough away that it cannot expire during a test: a read that ends under it was ended by
// something else, yet the wrapper still has a deadline to emulate.
constexpr auto kLong = std::chrono::hours(1);

// Checks the exact wording as well as the kind of error, because the wrapper makes this error
// itself and callers may see its text.
bool IsTimeoutText(const Error& e) { return IsTimeout(e) && std::string_view(e.what()) == "i/o timeout"; }

TEST(NewNetPacketConn, ShapeFollowsWhatTheConnectionOffers) {
  RunTask([](auto ex) -> Task<void> {
    // The adapter adds zero-copy reads on top of the buffer packet reads, so this connection
    // offers both and must get the fullest shape.
    auto both_raw = packet::NewEnhancePacketConn(std::make_unique<MemoryBufferPacketConn>(ex, false));
    // Taken before the move, since `both_raw` is null afterwards. The wrapper then owns the
    // object, so the pointer stays good for comparison while `both` lives.
    Layer* both_given = both_raw.get();
    auto both = NewNetPacketConn(ex, std::move(both_raw));
    EXPECT_NE(dynamic_cast<EnhanceSingPacketConn*>(both.get()), nullptr);

    auto plain_raw = std::make_unique<MemoryPacketConn>(ex);
    Layer* plain_given = plain_raw.get();
    auto plain = NewNetPacketConn(ex, std::move(plain_raw));
    // A missing capability has to show as a failed cast, because callers discover what a
    // connection offers by casting. A shape that offered too much would promise reads the wrapped
    // connection cannot do.
    EXPECT_EQ(dynamic_cast<packet::EnhancePacketConn*>(plain.get()), nullptr);
    EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(plain.get()), nullptr);

    auto sing = NewNetPacketConn(ex, std::make_unique<MemoryBufferPacketConn>(ex, false));
    EXPECT_NE(dynamic_cast<SingPacketConn*>(sing.get()), nullptr);
    EXPECT_EQ(dynamic_cast<packet::EnhancePacketConn*>(sing.get()), nullptr);

    // The inner, qualified call is the adapter that adds zero-copy reads; the outer call with the
    // executor is the deadline wrapper under test.
    auto enhanced = NewEnhancePacketConn(ex, packet::NewEnhancePacketConn(std::make_unique<MemoryPacketConn>(ex)));
    EXPECT_NE(dynamic_cast<EnhancePacketConn*>(enhanced.get()), nullptr);
    EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(enhanced.get()), nullptr);

    // Upstream is the connection given, not the core.
    EXPECT_EQ(dynamic_cast<Wrapper&>(*both).Upstream(), both_given);
    EXPECT_EQ(dynamic_cast<Wrapper&>(*plain).Upstream(), plain_given);
    co_return;
  });
}

TEST(DeadlinePacketConn, EveryReadStyleTimesOutAtOnce) {
  RunTask([](auto ex) -> Task<void> {
    auto conn = NewNetPacketConn(ex, packet::NewEnhancePacketConn(std::make_unique<MemoryBufferPacketConn>(ex, false)));
    auto& both = dynamic_cast<EnhanceSingPacketConn&>(*conn);
    (void)both.SetReadDeadline(Clock::now() - 1ms);
    std::byte view[16];
    // No datagram is pushed in this test, so the deadline, already 1 ms in the past, is all that
    // can end these reads.
    auto from = co_await both.ReadFrom(view);
    EXPECT_TRUE(!from && IsTimeoutText(from.error()));
    auto wait = co_await both.WaitReadFrom();
    EXPECT_TRUE(wait.err && IsTimeoutText(*wait.err));
    EXPECT_TRUE(wait.data.empty());
    // A timed-out zero-copy read hands out no block, so `put` is empty and must not be called. A
    // caller has to check for the error first.
    EXPECT_FALSE(wait.put);
    EXPECT_TRUE(wait.addr.Empty());
    buf::Buffer b = buf::Buffer::NewSize(64);
    auto packet = co_await both.ReadPacket(b);
    EXPECT_TRUE(!packet && IsTimeoutText(packet.error()));
    // The caller's buffer is untouched by a timeout and can be used again as it is.
    EXPECT_EQ(b.Len(), 0u);
    // A deadline that has already passed still counts as set; only clearing it would lift this
    // condition.
    EXPECT_TRUE(both.ReaderReplaceable() == false);
  });
}

TEST(DeadlinePacketConn, LateDatagramIsCutToTheNextView) {
  RunTask([](auto ex) -> Task<void> {
    auto mem = std::make_unique<MemoryPacketConn>(ex);
    auto* m = mem.get();
    auto conn = NewNetPacketConn(ex, std::move(mem));
    std::vector<std::byte> big(2000);
    (void)conn->SetReadDeadline(Clock::now() + 20ms);
    // This view has room for 2000 bytes, so the 1500-byte datagram that comes later fits the read
    // that started here. The cut checked below can therefore only come from the second, smaller
    // view.
    auto r = co_await conn->ReadFrom(big);
    EXPECT_TRUE(!r && IsTimeout(r.error()));

    m->Push(std::string(1500, 'x'), kSender);
    co_await Until([m] { return m->Queued() == 0; });  // held by the background read
    (void)conn->SetReadDeadline(Clock::now() + 20ms);
    std::vector<std::byte> small(1000);
    // Takes the held datagram: 1500 bytes against a view of 1000 gives a size of 1000, and the
    // remaining 500 are dropped rather than kept for another read.
    r = co_await conn->ReadFrom(small);
    EXPECT_EQ(r ? r->size : 0, 1000u);
    // The sender is held together with the bytes, so a late datagram still names where it came
    // from.
    EXPECT_EQ(r ? r->from : Addr{}, kSender.ToAddr("udp"));
    // The other 500 bytes are gone: the next read waits for a new datagram.
    r = co_await conn->ReadFrom(small);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
  });
}

TEST(DeadlinePacketConn, AResultWaitsForAReadOfItsKind) {
  RunTask([](auto ex) -> Task<void> {
    auto mem = std::make_unique<MemoryPacketConn>(ex);
    auto* m = mem.get();
    auto conn = NewEnhancePacketConn(ex, packet::NewEnhancePacketConn(std::move(mem)));
    (void)conn->SetReadDeadline(Clock::now() + 10ms);
    auto timed_out = co_await conn->WaitReadFrom();  // leaves its background read running
    EXPECT_TRUE(timed_out.err && IsTimeout(*timed_out.err));
    m->Push("for wait", kSender);
    // An empty queue means the background read has taken the datagram. Without this wait, the
    // plain read below might meet a read still in flight instead of a held result.
    co_await Until([m] { return m->Queued() == 0; });

    (void)conn->SetReadDeadline(Clock::now() + 30ms);
    std::byte view[64];
    // The held result came from `WaitReadFrom`, so a plain read neither converts nor discards it;
    // it waits out its own 30 ms and fails.
    auto other = co_await conn->ReadFrom(view);  // cannot take it
    EXPECT_TRUE(!other && IsTimeout(other.error()));

    (void)conn->SetReadDeadline(Clock::now() + kLong);
    bool read_done = false;
    // The coroutine refers to `conn` and `read_done` in the enclosing frame, so the test must not
    // end before the last `Until` has seen it finish.
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          std::byte v[64];
          auto r = co_await conn->ReadFrom(v);
          EXPECT_EQ(r ? S(std::span(v, r->size)) : "", "for read");
          read_done = true;
        },
        asio::detached);
    // Each post lets other work on the executor run. These turns give the spawned read its chance
    // to take the wrong result; without them the check that follows would prove nothing.
    for (int turn = 0; turn < 10; ++turn) co_await asio::post(ex, kAwait);
    EXPECT_FALSE(read_done);  // still retrying
    // Taking the result empties the slot, which is what lets the waiting plain read go on to a
    // read of its own.
    auto w = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(w.data), "for wait");
    EXPECT_TRUE(w.put);
    // Pushed only after the slot is free, so this datagram can go to nobody but the spawned plain
    // read.
    m->Push("for read", kSender);
    co_await Until([&] { return read_done; });
  });
}

TEST(DeadlinePacketConn, ReadPacketAndTheReadWaiterKeepLateDatagrams) {
  RunTask([](auto ex) -> Task<void> {
    // With `true` the connection offers a read waiter of its own; with `false`, as in the next
    // test, `CreateReadWaiter` gives null.
    auto mem = std::make_unique<MemoryBufferPacketConn>(ex, true);
    auto* m = mem.get();
    auto conn = NewNetPacketConn(ex, std::move(mem));
    auto& sing = dynamic_cast<SingPacketConn&>(*conn);

    (void)sing.SetReadDeadline(Clock::now() + 10ms);
    buf::Buffer b = buf::Buffer::NewSize(4);
    auto r = co_await sing.ReadPacket(b);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    m->Push("abcdef", kSender);
    co_await Until([m] { return m->Queued() == 0; });
    buf::Buffer into = buf::Buffer::NewSize(4);
    (void)sing.SetReadDeadline(kNoDeadline);
    // The queue is already empty, so this can only be the held datagram. It lands in `into`, not
    // in the buffer of the call that timed out, and "abcdef" is cut to the 4 bytes of room.
    r = co_await sing.ReadPacket(into);
    EXPECT_EQ(r.value_or(buf::SocksAddr{}), kSender);
    EXPECT_EQ(S(into.Bytes()), "abcd");

    // The waiter shares the wrapper's core, so the deadlines set on `sing` below govern its reads
    // too.
    auto waiter = sing.CreateReadWaiter();
    EXPECT_NE(waiter, nullptr);
    // An `EXPECT` does not stop the test, and the `ASSERT` forms use a plain `return`, which a
    // coroutine does not allow. The early exit is therefore written out before the pointer is
    // used.
    if (!waiter) co_return;
    EXPECT_FALSE(waiter->InitializeReadWaiter({}));
    (void)sing.SetReadDeadline(Clock::now() + 10ms);
    auto p = co_await waiter->WaitReadPacket();
    EXPECT_TRUE(!p && IsTimeout(p.error()));
    m->Push("waited", kSender);
    co_await Until([m] { return m->Queued() == 0; });
    (void)sing.SetReadDeadline(Clock::now() + kLong);
    p = co_await waiter->WaitReadPacket();
    EXPECT_TRUE(p.has_value());
    if (p) {
      EXPECT_EQ(S(p->buffer.Bytes()), "waited");
    }
    EXPECT_TRUE(sing.ReaderReplaceable() == false);  // a deadline is still set
    (void)sing.SetReadDeadline(kNoDeadline);
    EXPECT_TRUE(sing.ReaderReplaceable());
  });
}

TEST(DeadlinePacketConn, NoReadWaiterWhenTheConnectionHasNone) {
  RunTask([](auto ex) -> Task<void> {
    auto conn = NewNetPacketConn(ex, std::make_unique<MemoryBufferPacketConn>(ex, false));
    // The cast succeeds because the wrapper has the buffer packet shape either way. Whether there
    // is a waiter depends on the wrapped connection, so callers must check for null.
    EXPECT_EQ(dynamic_cast<SingPacketConn&>(*conn).CreateReadWaiter(), nullptr);
    co_return;
  });
}

// A deadline wrapper over the zero-copy form of a system socket, and a
// socket that sends to it.
struct OverSocket {
  // The tests unpack this struct with structured bindings, which go by position: reordering the
  // fields would change what `sender`, `conn` and `at` mean there.
  std::unique_ptr<socket::UdpConn> sender;
  packet::EnhancePacketConnPtr conn;
  // Address of the wrapped socket, the one that `sender` writes to.
  Addr at;
};
std::optional<OverSocket> MakeOverSocket(const asio::any_io_executor& ex) {
  auto sender = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
  // Port 0 lets the system choose a free port, so the real one is known only from `LocalAddr`,
  // which has to be read before the socket is moved into the wrapper.
  auto udp = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
  EXPECT_TRUE(sender && udp);
  // The failure is already recorded by the check above; the empty result only tells the caller to
  // stop.
  if (!sender || !udp) return std::nullopt;
  const Addr at = (*udp)->LocalAddr();
  return OverSocket{std::move(*sender), NewEnhancePacketConn(ex, packet::NewEnhancePacketConn(std::move(*udp))), at};
}

TEST(DeadlinePacketConn, OverAUdpSocketALateDatagramIsKept) {
  RunTask([](auto ex) -> Task<void> {
    auto o = MakeOverSocket(ex);
    if (!o) co_return;
    auto& [sender, conn, at] = *o;
    (void)conn->SetReadDeadline(Clock::now() + 100ms);
    auto r = co_await conn->WaitReadFrom();
    EXPECT_TRUE(r.err && IsTimeout(*r.err));
    co_await sender->WriteTo(B("late"), at);
    // The background read still in flight takes it; this read waits for it.
    (void)conn->SetReadDeadline(kNoDeadline);
    r = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(r.data), "late");
    EXPECT_EQ(r.addr, sender->LocalAddr());
    EXPECT_FALSE(r.err.has_value());
  });
}

// A deadline wrapper over an in-memory connection that offers every read
// style, with the read waiter made through the wrapper.
struct EveryRead {
  explicit EveryRead(const asio::any_io_executor& ex) {
    auto m = std::make_unique<MemoryEveryReadConn>(ex);
    // `mem` and `counts` must be taken before the move below leaves `m` null.
    mem = m.get();
    counts = m->counts;
    conn = NewNetPacketConn(ex, std::move(m));
    // Relies on the wrapped connection offering both zero-copy and buffer packet reads; with any
    // other shape the cast gives null and the next line would dereference it.
    both = dynamic_cast<EnhanceSingPacketConn*>(conn.get());
    waiter = both->CreateReadWaiter();
  }
  // Not owned: valid only as long as `conn`, which holds the connection.
  MemoryEveryReadConn* mem;
  // Shared, so a test can still read the counts after the wrapper and the connection below it are
  // destroyed.
  std::shared_ptr<packet::BlockCounts> counts;
  PacketConnPtr conn;
  EnhanceSingPacketConn* both;
  // Declared after `conn`, so it is destroyed before the connection it was made from.
  buf::PacketReadWaiterPtr waiter;
};

enum class Style { kReadFrom, kWaitReadFrom, kReadPacket, kWaitReadPacket };
const char* Name(Style s) {
  switch (s) {
    case Style::kReadFrom: return "ReadFrom";
    case Style::kWaitReadFrom: return "WaitReadFrom";
    case Style::kReadPacket: return "ReadPacket";
    case Style::kWaitReadPacket: return "WaitReadPacket";
  }
  return "";
}
// The tests loop over this list, so a new `Style` is covered only once it is added here as well as
// to `Name` and `ReadOnce`.
constexpr Style kStyles[] = {Style::kReadFrom, Style::kWaitReadFrom, Style::kReadPacket, Style::kWaitReadPacket};

// One read in the style given: the datagram's text, or the read's error.
Task<Result<std::string>> ReadOnce(EveryRead& r, Style style) {
  switch (style) {
    case Style::kReadFrom: {
      std::byte v[64];
      auto got = co_await r.both->ReadFrom(v);
      if (!got) co_return Fail(got.error());
      co_return S(std::span(v, got->size));
    }
    case Style::kWaitReadFrom: {
      auto got = co_await r.both->WaitReadFrom();
      // An error counts as a failure only when no data came with it; a result that carries data is
      // treated as a datagram.
      if (got.err && got.data.empty()) co_return Fail(*got.err);
      // The text is copied out before `put` gives the block back, because `got.data` must not be
      // read after that.
      std::string text = S(got.data);
      got.put();
      co_return text;
    }
    case Style::kReadPacket: {
      buf::Buffer b = buf::Buffer::NewSize(64);
      auto got = co_await r.both->ReadPacket(b);
      if (!got) co_return Fail(got.error());
      co_return S(b.Bytes());
    }
    case Style::kWaitReadPacket: {
      auto got = co_await r.waiter->WaitReadPacket();
      if (!got) co_return Fail(got.error());
      co_return S(got->buffer.Bytes());
    }
  }
  co_return Fail(Error("no such style"));
}

// A read in `style` started in its own task, with its outcome once it ends.
struct Started {
  // Empty while the read is still running; once set, it holds either the text or the error. Tests
  // wait on `has_value()` of the outer optional and then look at the result inside.
  std::optional<Result<std::string>> got;
};
// `r` is captured by reference and must outlive the read. The outcome is shared between the task
// and the caller, so neither depends on the other to keep it alive.
std::shared_ptr<Started> Start(const asio::any_io_executor& ex, EveryRead& r, Style style) {
  auto s = std::make_shared<Started>();
  asio::co_spawn(
      ex, [&r, style, s]() -> Task<void> { s->got = co_await ReadOnce(r, style); }, asio::detached);
  return s;
}

// A background read that finds its datagram already there completes before
// the caller would first wait for it; the caller still takes it at once.
TEST(DeadlinePacketConn, AReadThatCompletesAtOnceUnderADeadlineIsTakenAtOnce) {
  for (const Style style : kStyles) {
    SCOPED_TRACE(Name(style));
    RunTask([style](auto ex) -> Task<void> {
      EveryRead r(ex);
      // Pushed before the read starts, so the background read has nothing to wait for and may
      // finish before its caller begins to wait. A wake-up lost there would leave the caller
      // hanging until the deadline an hour away.
      r.mem->Push("ready", kSender);
      (void)r.conn->SetReadDeadline(Clock::now() + kLong);
      auto got = co_await ReadOnce(r, style);
      // The fallback text matches no datagram used here, so a failed read shows up as a mismatch.
      EXPECT_EQ(got.value_or("(failed)"), "ready");
    });
  }
  // The same over a system socket with the datagram queued in the kernel.
  RunTask([](auto ex) -> Task<void> {
    auto o = MakeOverSocket(ex);
    if (!o) co_return;
    auto& [sender, conn, at] = *o;
    co_await sender->WriteTo(B("queued"), at);
    // A second datagram lets a read of another style follow directly, showing that the first read
    // left nothing behind that would block it.
    co_await sender->WriteTo(B("queued too"), at);
    (void)conn->SetReadDeadline(Clock::now() + kLong);
    auto first = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(first.data), "queued");
    std::byte view[64];
    auto second = co_await conn->ReadFrom(view);
    EXPECT_EQ(second ? S(std::span(view, second->size)) : "", "queued too");
  });
}

TEST(DeadlinePacketConn, AnEarlierDeadlineOrClosingEndsAWaitingReadOfEveryStyle) {
  for (const Style style : kStyles) {
    for (const bool by_close : {false, true}) {
      SCOPED_TRACE(std::string(Name(style)) + (by_close ? ", closed" : ", earlier deadline"));
      RunTask([style, by_close](auto ex) -> Task<void> {
        EveryRead r(ex);
        (void)r.conn->SetReadDeadline(Clock::now() + kLong);
        auto read = Start(ex, r, style);
        co_await Until([&] { return r.mem->waiting > 0; });  // its background read waits below
        if (by_close)
          (void)r.conn->Close();
        else
          (void)r.conn->SetReadDeadline(Clock::now() - 1ms);
        // The first deadline is an hour away, so only the close or the earlier deadline can have
        // ended the read. A change made while a read waits must therefore wake it.
        co_await Until([&] { return read->got.has_value(); });
        const Result<std::string>& got = *read->got;
        EXPECT_FALSE(got.has_value());
        // `error()` may only be used on a failed result, so a read that wrongly succeeded ends the
        // body here.
        if (got.has_value()) co_return;
        if (by_close) {
          // Closing must be told apart from a timeout, as a caller may retry after a timeout but
          // not after this.
          EXPECT_TRUE(got.error().Is(ErrClosed)) << got.error().what();
          co_return;
        }
        EXPECT_TRUE(IsTimeoutText(got.error())) << got.error().what();
        // The deadline reached no further down, and the datagram that comes
        // now waits for the next read of the same style.
        EXPECT_EQ(r.mem->read_deadlines_set, 0);
        r.mem->Push("late", kSender);
        (void)r.conn->SetReadDeadline(kNoDeadline);
        auto late = co_await ReadOnce(r, style);
        EXPECT_EQ(late.value_or("(failed)"), "late");
      });
    }
  }
}

TEST(DeadlinePacketConn, ADeadlineSetDuringADirectReadGoesBelowForGood) {
  for (const Style style : kStyles) {
    SCOPED_TRACE(Name(style));
    RunTask([style](auto ex) -> Task<void> {
      EveryRead r(ex);
      auto read = Start(ex, r, style);
      // The read must already be blocked below when the deadline is set. Set any earlier, the
      // deadline would be emulated and the count checked next would stay at 0.
      co_await Until([&] { return r.mem->waiting > 0; });
      // Only the wrapped connection's own deadline can end a read blocked in it.
      (void)r.conn->SetReadDeadline(Clock::now() - 1ms);
      EXPECT_EQ(r.mem->read_deadlines_set, 1);
      co_await Until([&] { return read->got.has_value(); });
      EXPECT_TRUE(!read->got->has_value() && IsTimeout(read->got->error()));

      // From now on every deadline goes below, and reads stay direct.
      (void)r.conn->SetReadDeadline(Clock::now() + kLong);
      EXPECT_EQ(r.mem->read_deadlines_set, 2);
      // A deadline is set, but the wrapped connection enforces it, so nothing is emulated and the
      // wrapper may still be skipped.
      EXPECT_TRUE(r.both->ReaderReplaceable());
      r.mem->Push("direct", kSender);
      auto got = co_await ReadOnce(r, style);
      EXPECT_EQ(got.value_or("(failed)"), "direct");
    });
  }
}

TEST(DeadlinePacketConn, AReadThatWaitedForAnotherStyleReadsDirectlyOnceTheDeadlineIsCleared) {
  RunTask([](auto ex) -> Task<void> {
    EveryRead r(ex);
    // A zero-copy read times out and leaves its background read, which then
    // holds a datagram.
    (void)r.conn->SetReadDeadline(Clock::now() + kLong);
    auto timed_out = Start(ex, r, Style::kWaitReadFrom);
    co_await Until([&] { return r.mem->waiting > 0; });
    (void)r.conn->SetReadDeadline(Clock::now() - 1ms);
    co_await Until([&] { return timed_out->got.has_value(); });
    r.mem->Push("held", kSender);
    co_await Until([&] { return r.mem->Queued() == 0; });

    // A plain read waits for the held result to go; meanwhile the deadline
    // is cleared. Once a zero-copy read has taken the result, the plain read
    // is a direct read: the wrapper may be skipped, and a deadline set during
    // it reaches the wrapped connection.
    (void)r.conn->SetReadDeadline(Clock::now() + kLong);
    auto plain = Start(ex, r, Style::kReadFrom);
    (void)r.conn->SetReadDeadline(kNoDeadline);
    auto held = co_await ReadOnce(r, Style::kWaitReadFrom);
    EXPECT_EQ(held.value_or("(failed)"), "held");
    // A waiting read in the wrapped connection shows that the plain read has left the slot behind
    // and gone direct.
    co_await Until([&] { return r.mem->waiting > 0; });
    EXPECT_TRUE(r.both->ReaderReplaceable());
    (void)r.conn->SetReadDeadline(Clock::now() - 1ms);
    // Of the five deadlines set in this test, the first four were set with no direct read blocked
    // below and stayed in the wrapper. Only the last one came during such a read, so the count is
    // 1.
    EXPECT_EQ(r.mem->read_deadlines_set, 1);
    co_await Until([&] { return plain->got.has_value(); });
    EXPECT_TRUE(!plain->got->has_value() && IsTimeout(plain->got->error()));
  });
}

TEST(DeadlinePacketConn, ReaderReplaceableOnlyWhenNothingIsHeldOrInFlightAndNoDeadlineIsEmulated) {
  RunTask([](auto ex) -> Task<void> {
    EveryRead r(ex);
    EXPECT_TRUE(r.both->ReaderReplaceable());
    (void)r.conn->SetReadDeadline(Clock::now() + kLong);
    EXPECT_FALSE(r.both->ReaderReplaceable());  // a deadline is emulated
    auto read = Start(ex, r, Style::kReadPacket);
    co_await Until([&] { return r.mem->waiting > 0; });
    (void)r.conn->SetReadDeadline(Clock::now() - 1ms);
    co_await Until([&] { return read->got.has_value(); });
    (void)r.conn->SetReadDeadline(kNoDeadline);
    // Clearing the deadline is not enough: skipping the wrapper now would lose the datagram that
    // the read in flight is about to take.
    EXPECT_FALSE(r.both->ReaderReplaceable());  // a background read is in flight
    r.mem->Push("held", kSender);
    co_await Until([&] { return r.mem->Queued() == 0; });
    EXPECT_FALSE(r.both->ReaderReplaceable());  // a result is held
    auto got = co_await ReadOnce(r, Style::kReadPacket);
    EXPECT_EQ(got.value_or("(failed)"), "held");
    // Taking the held result removes the last of the three obstacles.
    EXPECT_TRUE(r.both->ReaderReplaceable());
  });
}

// Every way a zero-copy datagram can take through the wrapper gives its block
// back exactly once: to the reader that took it, or with the wrapper.
TEST(DeadlinePacketConn, EveryZeroCopyDatagramIsGivenBackOnce) {
  enum class Path { kDirect, kBackground, kHeldWhenTheWrapperGoes, kHeldPastAReadOfAnotherStyle, kHeldPastClosing };
  const struct {
    Path path;
    const char* name;
  } cases[] = {
      {Path::kDirect, "read directly"},
      {Path::kBackground, "read in the background under a deadline"},
      {Path::kHeldWhenTheWrapperGoes, "held when the wrapper goes"},
      {Path::kHeldPastAReadOfAnotherStyle, "held while a plain read times out"},
      {Path::kHeldPastClosing, "held when the connection is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([path = c.path](auto ex) -> Task<void> {
      // Held by pointer so that the wrapper can be destroyed in the middle of the test, while
      // `counts` is copied out to outlive it.
      auto r = std::make_unique<EveryRead>(ex);
      auto counts = r->counts;
      auto* mem = r->mem;
      auto take = [&]() -> Task<void> {
        auto got = co_await r->both->WaitReadFrom();
        EXPECT_EQ(S(got.data), "datagram");
        // The block must stay with the reader until `put` is called; an earlier release would let
        // the bytes change under it.
        EXPECT_EQ(counts->released, 0);
        got.put();
        got.put();  // a second call gives nothing back
      };
      if (path == Path::kDirect) {
        mem->Push("datagram", kSender);
        co_await take();
      } else if (path == Path::kBackground) {
        (void)r->conn->SetReadDeadline(Clock::now() + kLong);
        mem->Push("datagram", kSender);
        co_await take();
      } else {
        (void)r->conn->SetReadDeadline(Clock::now() + kLong);
        auto timed_out = Start(ex, *r, Style::kWaitReadFrom);
        co_await Until([&] { return mem->waiting > 0; });
        (void)r->conn->SetReadDeadline(Clock::now() - 1ms);
        co_await Until([&] { return timed_out->got.has_value(); });
        mem->Push("datagram", kSender);
        co_await Until([&] { return mem->Queued() == 0; });
        // One block has left the wrapped connection and now sits in the wrapper's slot, with no
        // reader holding it.
        EXPECT_EQ(counts->handed, 1);
        if (path == Path::kHeldPastAReadOfAnotherStyle) {
          (void)r->conn->SetReadDeadline(Clock::now() + kLong);
          // The plain read cannot use the held zero-copy result, and its timeout must neither
          // release the block nor drop the datagram.
          auto plain = Start(ex, *r, Style::kReadFrom);
          (void)r->conn->SetReadDeadline(Clock::now() - 1ms);
          co_await Until([&] { return plain->got.has_value(); });
          EXPECT_FALSE(plain->got->has_value());
        }
        // Closing does not discard the held datagram: the `take` below still receives it instead
        // of a closed error.
        if (path == Path::kHeldPastClosing) (void)r->conn->Close();
        // When the wrapper goes with the block still held, nobody takes it, so the release has to
        // come from the destruction below.
        if (path != Path::kHeldWhenTheWrapperGoes) {
          (void)r->conn->SetReadDeadline(kNoDeadline);
          co_await take();
        }
      }
      EXPECT_EQ(counts->handed, 1);
      r.reset();
      // For the held-until-destroyed case this counts the release made by `reset`. In the other
      // cases `take` has already given the block back, so 1 also shows that destruction did not
      // release it again.
      EXPECT_EQ(counts->released, 1);
    });
  }
}

}  // namespace
}  // namespace zentra::common::net::deadline
