#include "common/buf/copy.h"

#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/buf/conn.h"
#include "common/net/socket/loopback.h"
#include "common/pool/buffer_pool.h"
#include "testing/bytes.h"
#include "testing/read.h"

namespace zentra::common::buf {
namespace {

using net::socket::RunTask;

using ::zentra::testing::B;
using ::zentra::testing::ReadAll;

// A read layer holding bytes it hands to the copy routine, after which it is
// skipped; it counts its own reads to show that.
class Holding final : public ConnWrapper, public net::CachedReader, public net::ReplaceableReader {
 public:
  Holding(net::ConnPtr inner, std::string held) : ConnWrapper(std::move(inner)), held_(std::move(held)) {}
  net::Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    ++reads;
    return ConnWrapper::Read(b);
  }
  std::span<const std::byte> ReadCached() override {
    if (handed_) return {};
    handed_ = true;
    return B(held_);
  }
  bool ReaderReplaceable() const override { return handed_; }
  int reads = 0;

 private:
  std::string held_;
  bool handed_ = false;
};

// A write layer that must see every write: the copy routine may not skip it.
class Counting final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    written += b.size();
    return ConnWrapper::Write(b);
  }
  std::size_t written = 0;
};

TEST(Copy, HeldBytesFirstThenTheLayerBelowUntilEnd) {
  RunTask([](auto) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto out = co_await net::socket::LoopbackPair();
    auto& [writer, src_raw] = *in;
    auto& [dst_raw, reader] = *out;
    Holding src(std::move(src_raw), "held:");
    Counting dst(std::move(dst_raw));

    co_await writer->Write(B("stream"));
    (void)writer->CloseWrite();
    auto n = co_await Copy(dst, src);
    EXPECT_EQ(n.value_or(-1), 11);  // end of stream is success
    EXPECT_EQ(src.reads, 0);        // read below the held layer
    EXPECT_EQ(dst.written, 11u);    // every write went through the counter
    (void)dst.Close();
    auto got = co_await ReadAll(*reader);
    EXPECT_EQ(got, "held:stream");
  });
}

TEST(Copy, AFailedWriteEndsTheCopyWithItsError) {
  RunTask([](auto) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto out = co_await net::socket::LoopbackPair();
    auto& [writer, src] = *in;
    auto& [dst, reader] = *out;
    (void)dst->Close();
    co_await writer->Write(B("x"));
    auto n = co_await Copy(*dst, *src);
    EXPECT_TRUE(!n && n.error().Is(net::ErrClosed));
  });
}

// A write layer that keeps the blocks a copy hands it and everything else
// copied, in order, until the end.
class Keeping final : public ConnWrapper, public BlockWriter {
 public:
  using ConnWrapper::ConnWrapper;
  net::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    parts.push_back({pool::PooledBuffer(b.size()), b.size()});
    std::memcpy(parts.back().first.data(), b.data(), b.size());
    co_return b.size();
  }
  bool TakesBlocks() const override { return true; }
  net::Task<Result<std::size_t>> WriteBlock(pool::PooledBuffer block, std::size_t n) override {
    ++kept;
    parts.push_back({std::move(block), n});
    co_return n;
  }
  std::string All() const {
    std::string out;
    for (const auto& [b, n] : parts) out.append(reinterpret_cast<const char*>(b.data()), n);
    return out;
  }
  std::vector<std::pair<pool::PooledBuffer, std::size_t>> parts;
  int kept = 0;
};

TEST(Copy, AHandedBlockIsNotReadIntoAgain) {
  RunTask([](auto) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto& [writer, src] = *in;
    std::string sent(200000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 65536);
    co_await writer->Write(B(sent));
    co_await writer->Write(B("tail"));
    (void)writer->CloseWrite();
    auto pair = co_await net::socket::LoopbackPair();
    Keeping dst(std::move(pair->first));
    auto n = co_await Copy(dst, *src);
    EXPECT_EQ(n.value_or(-1), static_cast<std::int64_t>(sent.size() + 4));
    EXPECT_GT(dst.kept, 0);
    EXPECT_EQ(dst.All(), sent + "tail");
  });
}

// A counting layer that passes bytes through unchanged: it notes the block
// each read went into and what a copy says passed below it.
class PassThrough final : public ConnWrapper, public net::PassThrough {
 public:
  using ConnWrapper::ConnWrapper;
  net::Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    last_block = b.data();
    auto n = co_await ConnWrapper::Read(b);
    if (n) read += *n;
    co_return n;
  }
  net::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    auto n = co_await ConnWrapper::Write(b);
    if (n) written += *n;
    co_return n;
  }
  void Passed(std::size_t n, bool is_read, const asio::any_io_executor&) override {
    (is_read ? read : written) += n;
    ++told;
  }
  const std::byte* last_block = nullptr;
  int told = 0;  // calls of `Passed`
  std::size_t read = 0;
  std::size_t written = 0;
};

TEST(Copy, ReadinessIsFoundOnlyThroughLayersThatHoldNoBytes) {
  RunTask([](auto) -> net::Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    net::socket::TcpConn* socket = pair->first.get();
    EXPECT_EQ(FindReadiness(socket), socket);
    PassThrough counted(std::move(pair->first));
    EXPECT_EQ(FindReadiness(&counted), socket);
    Holding holding(std::make_unique<PassThrough>(std::move(pair->second)), "x");
    EXPECT_EQ(FindReadiness(&holding), nullptr);  // still holds a byte
    (void)holding.ReadCached();
    EXPECT_NE(FindReadiness(&holding), nullptr);
    Counting writes(std::make_unique<PassThrough>(nullptr));
    EXPECT_EQ(FindReadiness(&writes), nullptr);  // neither replaceable nor pass-through
  });
}

TEST(Copy, AnIdleCopyHoldsNoBlock) {
  RunTask([](auto ex) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto out = co_await net::socket::LoopbackPair();
    auto& [writer, src_raw] = *in;
    auto& [dst_raw, reader] = *out;
    PassThrough src(std::move(src_raw));
    Counting dst(std::move(dst_raw));  // sees every write: no splicing
    bool ended = false;
    asio::co_spawn(ex, [&]() -> net::Task<void> {
      (void)co_await Copy(dst, src);
      ended = true;
      (void)dst.Close();
    }, asio::detached);

    std::byte got[16];
    for (std::string_view part : {"one", "two"}) {
      co_await writer->Write(B(part));
      auto n = co_await reader->Read(got);
      EXPECT_EQ(n.value_or(0), part.size());
      // The copy now waits for more: its block is back in this thread's pool,
      // the next one handed out.
      EXPECT_NE(src.last_block, nullptr);
      pool::Buffer next = pool::Get(static_cast<std::ptrdiff_t>(kCopyBufferSize));
      EXPECT_EQ(next.data, src.last_block);
      (void)pool::Put(next);
    }
    (void)writer->CloseWrite();
    auto end = co_await reader->Read(got);
    EXPECT_TRUE(!end && end.error().Is(net::ErrEof));
    EXPECT_TRUE(ended);
  });
}

// Writes `sent` into `writer` and half-closes it while `src` is copied to
// `dst`; expects the copy to report all of it and `reader` to get it whole.
net::Task<void> ExpectCopied(const asio::any_io_executor& ex, net::socket::TcpConn& writer,
                             net::socket::TcpConn& reader, net::Conn& dst, net::Conn& src, const std::string& sent) {
  asio::co_spawn(ex, [&]() -> net::Task<void> {
    (void)co_await writer.Write(B(sent));
    (void)writer.CloseWrite();
  }, asio::detached);
  Result<std::int64_t> copied = 0;
  asio::co_spawn(ex, [&]() -> net::Task<void> {
    copied = co_await Copy(dst, src);
    (void)dst.Close();
  }, asio::detached);
  auto got = co_await ReadAll(reader);
  EXPECT_EQ(copied.value_or(-1), static_cast<std::int64_t>(sent.size()));
  EXPECT_TRUE(got == sent) << got.size();
}

TEST(Copy, PlainSocketsAreSplicedAndTheCountersTold) {
  RunTask([](auto ex) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto out = co_await net::socket::LoopbackPair();
    auto& [writer, src_raw] = *in;
    auto& [dst_raw, reader] = *out;
    PassThrough src(std::move(src_raw));
    PassThrough dst(std::move(dst_raw));
    std::string sent(3 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
    co_await ExpectCopied(ex, *writer, *reader, dst, src, sent);
    EXPECT_EQ(src.last_block, nullptr);  // no read went through user space
    EXPECT_EQ(src.read, sent.size());
    EXPECT_EQ(dst.written, sent.size());
  });
}

// A splice keeps the counting layers of a side in a list of its own; a side
// with more of them than it holds is copied another way. Either way every
// layer counts every byte.
TEST(Copy, EveryCountingLayerCountsTheBytesWhateverTheirNumber) {
  for (const std::size_t depth : {std::size_t{1}, PassThroughs::kMax, PassThroughs::kMax + 1}) {
    SCOPED_TRACE(depth);
    RunTask([depth](auto ex) -> net::Task<void> {
      auto in = co_await net::socket::LoopbackPair();
      auto out = co_await net::socket::LoopbackPair();
      auto& [writer, src_raw] = *in;
      auto& [dst_raw, reader] = *out;
      std::vector<PassThrough*> layers;
      net::ConnPtr src = std::move(src_raw);
      for (std::size_t i = 0; i < depth; ++i) {
        auto layer = std::make_unique<PassThrough>(std::move(src));
        layers.push_back(layer.get());
        src = std::move(layer);
      }
      PassThrough dst(std::move(dst_raw));
      std::string sent(1 << 20, '\0');
      for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 37 % 253);
      co_await ExpectCopied(ex, *writer, *reader, dst, *src, sent);
      for (const auto* layer : layers) EXPECT_EQ(layer->read, sent.size());
      EXPECT_EQ(dst.written, sent.size());
    });
  }
}

TEST(Copy, ASplicedCopyToAPeerThatWentFailsWithoutEndingTheProcess) {
  RunTask([](auto ex) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto out = co_await net::socket::LoopbackPair();
    auto& [writer, src] = *in;
    auto& [dst, reader] = *out;
    (void)reader->Close();
    const std::string chunk(1 << 16, 'x');
    bool writing = true;
    asio::co_spawn(ex, [&]() -> net::Task<void> {
      while (writing) {
        auto n = co_await writer->Write(B(chunk));
        if (!n) co_return;
      }
    }, asio::detached);
    auto n = co_await Copy(*dst, *src);
    writing = false;
    EXPECT_FALSE(n);
    (void)writer->Close();
  });
}

TEST(TcpConn, WaitReadableEndsAsAReadWould) {
  using net::socket::TcpConn;
  RunTask([](auto ex) -> net::Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    std::byte got[4];
    // Data waiting before the wait: ready at once, and nothing is taken.
    co_await a->Write(B("hi"));
    auto ready = co_await b->WaitReadable();
    EXPECT_TRUE(ready);
    auto n = co_await b->Read(got);
    EXPECT_EQ(n.value_or(0), 2u);
    // A passed deadline fails the wait as it fails a read.
    (void)b->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
    auto late = co_await b->WaitReadable();
    EXPECT_TRUE(!late && late.error().Is(net::ErrDeadlineExceeded));
    (void)b->SetReadDeadline(net::kNoDeadline);
    // End of stream ends the wait as it ends a read.
    (void)a->CloseWrite();
    auto end = co_await b->WaitReadable();
    EXPECT_TRUE(!end && end.error().Is(net::ErrEof));
    // Closing ends a pending wait with ErrClosed.
    auto other = co_await net::socket::LoopbackPair();
    TcpConn* waiting = other->second.get();
    asio::co_spawn(ex, [waiting]() -> net::Task<void> {
      (void)waiting->Close();
      co_return;
    }, asio::detached);
    auto closed = co_await waiting->WaitReadable();
    EXPECT_TRUE(!closed && closed.error().Is(net::ErrClosed));
  });
}

// `WhenReadable` as an awaitable, for the tests.
net::Task<Result<void>> AwaitWhenReadable(net::ReadinessWaiter& w) {
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::optional<Result<void>> got;
  w.WhenReadable([&](Result<void> r) {
    got = std::move(r);
    wake.cancel();
  });
  while (!got) co_await wake.async_wait(kAwait);
  co_return *got;
}

TEST(TcpConn, WhenReadableEndsAsAReadWould) {
  using net::socket::TcpConn;
  RunTask([](auto ex) -> net::Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    EXPECT_TRUE(b->NotifiesReadable());
    std::byte got[4];
    co_await a->Write(B("hi"));
    auto ready = co_await AwaitWhenReadable(*b);
    EXPECT_TRUE(ready);
    auto n = co_await b->Read(got);
    EXPECT_EQ(n.value_or(0), 2u);  // nothing was taken
    (void)b->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
    auto late = co_await AwaitWhenReadable(*b);
    EXPECT_TRUE(!late && late.error().Is(net::ErrDeadlineExceeded));
    auto passed = co_await AwaitWhenReadable(*b);  // already passed: fails without waiting
    EXPECT_TRUE(!passed && passed.error().Is(net::ErrDeadlineExceeded));
    (void)b->SetReadDeadline(net::kNoDeadline);
    (void)a->CloseWrite();
    auto end = co_await AwaitWhenReadable(*b);
    EXPECT_TRUE(!end && end.error().Is(net::ErrEof));
    auto other = co_await net::socket::LoopbackPair();
    TcpConn* waiting = other->second.get();
    asio::co_spawn(ex, [waiting]() -> net::Task<void> {
      (void)waiting->Close();
      co_return;
    }, asio::detached);
    auto closed = co_await AwaitWhenReadable(*waiting);
    EXPECT_TRUE(!closed && closed.error().Is(net::ErrClosed));
    auto after = co_await AwaitWhenReadable(*waiting);
    EXPECT_TRUE(!after && after.error().Is(net::ErrClosed));
  });
}

// A caller that read the socket dry itself says so, and the next wait then
// waits for readiness without trying a read first: bytes that come after,
// whether the reactor saw them before the wait began or while it waits, and
// the end of the stream, are all still reported. The same for a read under
// a deadline, which reads at once and notes a short read itself.
TEST(TcpConn, ReadinessAfterADrainedReadIsNotLost) {
  RunTask([](auto ex) -> net::Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    std::byte got[8];
    auto drain = [&](std::size_t want) {
      const ssize_t n = ::recv(b->SpliceDescriptor(), got, sizeof got, MSG_DONTWAIT);
      EXPECT_EQ(n, static_cast<ssize_t>(want));
      b->NoteDrained();
    };
    co_await a->Write(B("ab"));
    auto first = co_await AwaitWhenReadable(*b);
    EXPECT_TRUE(first);
    drain(2);
    // Seen by the reactor before anyone waits: a wait for writability on
    // the same socket makes it report the socket's readiness meanwhile.
    co_await a->Write(B("cd"));
    auto writable = co_await b->WaitWritable();
    EXPECT_TRUE(writable);
    auto seen = co_await AwaitWhenReadable(*b);
    EXPECT_TRUE(seen);
    drain(2);
    // Come while the wait is queued.
    asio::co_spawn(ex, [&a]() -> net::Task<void> { (void)co_await a->Write(B("ef")); }, asio::detached);
    auto queued = co_await b->WaitReadable();
    EXPECT_TRUE(queued);
    drain(2);
    // A short read under a deadline, then a read that finds nothing yet and
    // must see the bytes that come while it waits.
    co_await a->Write(B("g"));
    auto one = co_await b->WaitReadable();
    EXPECT_TRUE(one);
    (void)b->SetReadDeadline(net::Clock::now() + std::chrono::seconds(30));
    auto short_read = co_await b->Read(got);
    EXPECT_EQ(short_read.value_or(0), 1u);
    asio::co_spawn(ex, [&a]() -> net::Task<void> { (void)co_await a->Write(B("hi")); }, asio::detached);
    auto waited = co_await b->Read(got);
    EXPECT_EQ(waited.value_or(0), 2u);
    (void)b->SetReadDeadline(net::kNoDeadline);
    b->NoteDrained();
    (void)a->CloseWrite();
    auto end = co_await AwaitWhenReadable(*b);
    EXPECT_TRUE(!end && end.error().Is(net::ErrEof));
  });
}

// A quiet source ends the copy with the layer to wait on; once it is
// readable, the resumed copy moves what came and ends again. Spliced and
// through user space alike.
TEST(CopyUntilIdle, EndsWhenTheSourceIsQuietAndResumesWhenReadable) {
  for (bool spliced : {true, false}) {
    SCOPED_TRACE(spliced ? "spliced" : "user space");
    RunTask([spliced](auto) -> net::Task<void> {
      auto in = co_await net::socket::LoopbackPair();
      auto out = co_await net::socket::LoopbackPair();
      auto& [writer, src] = *in;
      auto& [dst_raw, reader] = *out;
      net::ConnPtr dst;
      if (spliced)
        dst = std::move(dst_raw);
      else
        dst = std::make_unique<Counting>(std::move(dst_raw));
      net::ReadinessWaiter* idle = nullptr;
      auto first = co_await CopyUntilIdle(*dst, *src, idle, false);
      EXPECT_EQ(first.value_or(-1), 0);
      EXPECT_EQ(idle, static_cast<net::ReadinessWaiter*>(src.get()));
      std::byte got[16];
      for (std::string_view part : {"one", "three"}) {
        co_await writer->Write(B(part));
        EXPECT_TRUE(co_await AwaitWhenReadable(*idle));
        auto moved = co_await CopyUntilIdle(*dst, *src, idle, true);
        EXPECT_EQ(moved.value_or(-1), static_cast<std::int64_t>(part.size()));
        EXPECT_NE(idle, nullptr);
        auto n = co_await reader->Read(got);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), n.value_or(0)), part);
      }
      // The end of the source ends the wait as it would end the copy.
      (void)writer->CloseWrite();
      auto end = co_await AwaitWhenReadable(*idle);
      EXPECT_TRUE(!end && end.error().Is(net::ErrEof));
    });
  }
}

// A fresh copy between plain sockets goes idle without a task, telling the
// counters on the way as the copy would; one whose source layer holds bytes
// is left to the copy, its bytes untouched; once that layer holds none (a
// read-ahead buffer a handshake read dry) it is skipped as the copy skips
// it; a user-space copy is left to the copy.
TEST(IdleAtStart, OnlyWhereTheCopyWouldWaitBeforeMovingAByte) {
  RunTask([](auto ex) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto out = co_await net::socket::LoopbackPair();
    net::socket::TcpConn* socket = in->second.get();
    PassThrough src(std::move(in->second));
    net::ReadinessWaiter* idle = nullptr;
    EXPECT_TRUE(IdleAtStart(*out->first, src, idle, ex));
    EXPECT_EQ(idle, static_cast<net::ReadinessWaiter*>(socket));
    EXPECT_EQ(src.told, 1);
    EXPECT_EQ(src.read, 0u);

    net::socket::TcpConn* other = in->first.get();
    Holding holding(std::make_unique<PassThrough>(std::move(in->first)), "held");
    idle = nullptr;
    EXPECT_FALSE(IdleAtStart(*out->first, holding, idle, ex));
    EXPECT_EQ(idle, nullptr);
    auto held = holding.ReadCached();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data()), held.size()), "held");
    EXPECT_TRUE(IdleAtStart(*out->first, holding, idle, ex));
    EXPECT_EQ(idle, static_cast<net::ReadinessWaiter*>(other));
    EXPECT_EQ(holding.reads, 0);

    Counting user_space(std::move(out->first));
    idle = nullptr;
    EXPECT_FALSE(IdleAtStart(user_space, src, idle, ex));
    EXPECT_EQ(idle, nullptr);
  });
}

TEST(ExtendedConn, ReadBufferNeedsFreeRoom) {
  RunTask([](auto) -> net::Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    net::socket::TcpConn* raw = a.get();
    ExtendedConnPtr ext = NewExtendedConn(std::move(a));
    EXPECT_EQ(dynamic_cast<net::Wrapper&>(*ext).Upstream(), raw);
    // Already extended: the same object back.
    ExtendedConn* same = ext.get();
    ExtendedConnPtr again = NewExtendedConn(std::move(ext));
    EXPECT_EQ(again.get(), same);

    Buffer full = Buffer::NewSize(2);
    full.Write(B("ab"));
    auto r = co_await again->ReadBuffer(full);
    EXPECT_TRUE(!r && r.error().Is(ErrShortBuffer));
    co_await b->Write(B("xyz"));
    Buffer room = Buffer::NewSize(8);
    r = co_await again->ReadBuffer(room);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(room.Len(), 3u);
  });
}

}  // namespace
}  // namespace zentra::common::buf
