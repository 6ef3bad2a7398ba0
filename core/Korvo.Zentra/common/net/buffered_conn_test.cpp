/*
 * Exercises the two stream wrappers over real loopback socket pairs: one end writes, the other is
 * moved into the wrapper under test, and the body runs as a coroutine through `RunTask`. The cases
 * follow bytes from the socket into the held region and out again by peek, read, `TakeHeld` or the
 * copy routine, checking that none is lost, repeated or reordered. Order matters throughout: what
 * the peer writes before or after a peek decides whether bytes sit in the wrapper or still in the
 * socket.
 */
#include "common/net/buffered_conn.h"

#include <gtest/gtest.h>

#include <array>

#include "common/buf/copy.h"
#include "common/net/socket/loopback.h"
#include "testing/bytes.h"
#include "testing/read.h"

namespace zentra::common::net {
namespace {

using socket::RunTask;

using ::zentra::testing::B;
using ::zentra::testing::ReadUpTo;
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(BufferedConn, PeekThenReadReturnsEveryByteOnce) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    EXPECT_TRUE(pair);
    auto& [peer, raw] = *pair;
    co_await peer->Write(B("hello"));
    auto conn = NewBufferedConn(std::move(raw));
    EXPECT_FALSE(conn->IsPeeked());
    auto peeked = co_await conn->Peek(3);
    EXPECT_EQ(S(peeked.bytes), "hel");
    EXPECT_FALSE(peeked.err);
    EXPECT_TRUE(conn->IsPeeked());
    EXPECT_EQ(co_await ReadUpTo(*conn, 5), "hello");

    // Wrapping again gives the same object.
    BufferedConn* before = conn.get();
    // The returned owner is a temporary, so the connection is destroyed within this statement;
    // `before` serves only as an address and must not be dereferenced afterwards.
    EXPECT_EQ(NewBufferedConn(std::move(conn)).get(), before);
  });
}

// What the socket right below has received is taken without waiting; a
// stream of another layer (one that wraps the socket, or no socket at all)
// is never read past.
TEST(BufferedConn, FillNowTakesOnlyWhatTheSocketBelowHas) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    auto& [peer, raw] = *pair;
    // Taken before `raw` is moved: moving the owning pointer leaves the connection where it is, so
    // this reference stays good while `conn` owns it.
    auto& socket = raw->Socket();
    // Until the reactor has seen the socket readable (taking nothing).
    auto arrived = [&]() -> Task<void> { (void)co_await socket.async_wait(asio::socket_base::wait_read, kAwait); };
    auto conn = NewBufferedConn(std::move(raw));
    EXPECT_EQ(conn->FillNow(), 0u);
    co_await peer->Write(B("hello"));
    // `FillNow` does not wait, so without this the bytes might not be seen yet and the count could
    // be 0.
    co_await arrived();
    EXPECT_EQ(conn->FillNow(), 5u);
    EXPECT_EQ(S(conn->Held()), "hello");
    std::array<std::byte, 2> two{};
    EXPECT_TRUE(conn->TakeHeld(two));
    EXPECT_EQ(S(two), "he");
    // Three bytes remain, so asking for four must take nothing; the read of "llo" below depends on
    // that.
    std::array<std::byte, 4> four{};
    EXPECT_FALSE(conn->TakeHeld(four));
    EXPECT_EQ(co_await ReadUpTo(*conn, 3), "llo");

    // One layer further down the socket is not this stream's.
    co_await peer->Write(B("more"));
    co_await arrived();
    // `conn` is empty here and "more" still lies in the socket two layers down, so only an awaited
    // read through both layers can fetch it.
    BufferedConn outer(std::move(conn));
    EXPECT_EQ(outer.FillNow(), 0u);
    EXPECT_EQ(co_await ReadUpTo(outer, 4), "more");
  });
}

TEST(BufferedConn, PeekBeyondTheBufferGivesItFull) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [peer, raw] = *pair;
    std::vector<std::byte> big(5000, std::byte{'x'});
    co_await peer->Write(big);
    BufferedConn conn(std::move(raw));
    auto peeked = co_await conn.Peek(5000);
    EXPECT_EQ(peeked.bytes.size(), kBufferedConnSize);
    EXPECT_TRUE(peeked.err && peeked.err->Is(ErrBufferFull));
  });
}

TEST(BufferedConn, CopyTakesHeldBytesThenSkipsTheLayer) {
  RunTask([](auto) -> Task<void> {
    auto in = co_await socket::LoopbackPair();
    auto out = co_await socket::LoopbackPair();
    auto& [client, raw] = *in;
    auto& [dst, sink] = *out;
    co_await client->Write(B("0123456789"));
    BufferedConn conn(std::move(raw));
    // All ten bytes are held before "abc" is sent, so the copy must join two sources: 10 held
    // bytes plus 3 from the socket give 13.
    co_await conn.Peek(10);
    EXPECT_FALSE(conn.ReaderReplaceable());
    co_await client->Write(B("abc"));
    (void)client->CloseWrite();
    auto copied = co_await buf::Copy(*dst, conn);
    EXPECT_TRUE(copied);
    EXPECT_EQ(copied.value_or(0), 13);
    EXPECT_TRUE(conn.ReaderReplaceable());
    EXPECT_EQ(conn.ReadCached().size(), 0u);
    (void)dst->CloseWrite();
    EXPECT_EQ(co_await ReadUpTo(*sink, 100), "0123456789abc");
  });
}

TEST(BufferedConn, AppendData) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [peer, raw] = *pair;
    BufferedConn conn(std::move(raw));
    std::vector<std::byte> chunk(4000, std::byte{'a'});
    EXPECT_TRUE(conn.AppendData(chunk));
    // 4000 of 4096 bytes are used, leaving 96, so 100 more are refused and the count stays at
    // 4000.
    EXPECT_FALSE(conn.AppendData(std::vector<std::byte>(100)));
    EXPECT_EQ(conn.Buffered(), 4000u);
    std::vector<std::byte> sink(1000);
    co_await conn.Read(sink);  // 3000 left from read index 1000
    // Only 96 bytes are free behind the write index, so this fits only if the 1000 already
    // consumed at the front are reclaimed.
    EXPECT_TRUE(conn.AppendData(B(std::string(100, 'b'))));
    EXPECT_EQ(conn.Buffered(), 3100u);
    co_await peer->Write(B("!"));
    std::string all = co_await ReadUpTo(conn, 3101);
    EXPECT_EQ(all, std::string(3000, 'a') + std::string(100, 'b') + "!");
  });
}

TEST(CachedConn, ReplaysCachedBytesFirst) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [peer, raw] = *pair;
    auto cached = B("12345");
    CachedConn conn(std::move(raw), {cached.begin(), cached.end()});
    co_await peer->Write(B("stream"));
    // Shorter than the five cached bytes, so the read ends inside the cache and leaves "45" for
    // `ReadCached`, which empties it and makes the layer skippable.
    std::byte three[3];
    auto got = co_await conn.Read(three);
    EXPECT_EQ(got.value_or(0), 3u);
    EXPECT_EQ(S(std::span<const std::byte>(three)), "123");
    EXPECT_FALSE(conn.ReaderReplaceable());
    EXPECT_EQ(S(conn.ReadCached()), "45");
    EXPECT_TRUE(conn.ReaderReplaceable());
    EXPECT_TRUE(conn.ReadCached().empty());
    EXPECT_EQ(co_await ReadUpTo(conn, 6), "stream");
  });
}

}  // namespace
}  // namespace zentra::common::net
