#include "common/net/relay.h"

#include <gtest/gtest.h>

#include "common/net/buffered_conn.h"
#include "common/net/socket/loopback.h"
#include "testing/bytes.h"
#include "testing/read.h"

namespace zentra::common::net {
namespace {

using socket::RunTask;

using ::zentra::testing::B;

// Everything `c` sends until its end of stream; a read that fails otherwise
// adds "<its error>".
Task<std::string> ReadAll(Conn& c) {
  auto [got, end] = co_await ::zentra::testing::ReadUntilFailure(c);
  co_return end.Is(ErrEof) ? got : got + "<" + end.Text() + ">";
}

TEST(Relay, HalfCloseLetsTheOtherDirectionFinish) {
  RunTask([](auto ex) -> Task<void> {
    auto a = co_await socket::LoopbackPair();
    auto b = co_await socket::LoopbackPair();
    auto& [client, left] = *a;
    auto& [right, server] = *b;
    bool relayed = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          co_await Relay(*left, *right);
          relayed = true;
        },
        asio::detached);

    // The server answers and ends its sending side first.
    co_await server->Write(B("pong"));
    (void)server->CloseWrite();
    EXPECT_EQ(co_await ReadAll(*client), "pong");
    // The client still gets its bytes through after that.
    co_await client->Write(B("ping after"));
    (void)client->CloseWrite();
    EXPECT_EQ(co_await ReadAll(*server), "ping after");
    asio::steady_timer t(ex);
    for (int i = 0; i < 100 && !relayed; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kAwait);
    }
    EXPECT_TRUE(relayed);
    // Both relay ends were closed.
    std::byte one[1];
    EXPECT_FALSE(co_await left->Read(one));
    EXPECT_FALSE(co_await right->Read(one));
  });
}

TEST(Relay, FailedWriteClosesAndEnds) {
  RunTask([](auto) -> Task<void> {
    auto a = co_await socket::LoopbackPair();
    auto b = co_await socket::LoopbackPair();
    auto& [client, left] = *a;
    auto& [right, server] = *b;
    (void)right->Close();  // every write to the right side fails
    co_await client->Write(B("data"));
    co_await Relay(*left, *right);
    // The left side was closed under unread bytes: the client sees its end
    // (a reset), and nothing was delivered anywhere.
    std::string seen = co_await ReadAll(*client);
    EXPECT_EQ(seen.find("data"), std::string::npos);
  });
}

// The spawned relay carries bursts that come after quiet spells (its copies
// end while idle and start again), half-closes, and releases both
// connections once both directions have ended.
TEST(SpawnRelay, CarriesBurstsAfterQuietSpellsAndReleasesBoth) {
  RunTask([](auto ex) -> Task<void> {
    auto a = co_await socket::LoopbackPair();
    auto b = co_await socket::LoopbackPair();
    auto& [client, left] = *a;
    auto& [right, server] = *b;
    int released = 0;
    auto counted = [&](Conn* c) {
      ++released;
      delete c;
    };
    SpawnRelay(ex, std::move(left), std::shared_ptr<Conn>(right.release(), counted));
    asio::steady_timer t(ex);
    std::byte got[64];
    for (std::string_view part : {"one", "two", "three"}) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(kAwait);
      co_await client->Write(B(part));
      auto n = co_await server->Read(got);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), n.value_or(0)), part);
      co_await server->Write(B(part));
      n = co_await client->Read(got);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), n.value_or(0)), part);
    }
    (void)server->CloseWrite();
    EXPECT_EQ(co_await ReadAll(*client), "");
    co_await client->Write(B("after half-close"));
    (void)client->CloseWrite();
    EXPECT_EQ(co_await ReadAll(*server), "after half-close");
    for (int i = 0; i < 100 && released == 0; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kAwait);
    }
    EXPECT_EQ(released, 1);
  });
}

TEST(CloseWrite, HalfClosesThroughLayersElseCloses) {
  RunTask([](auto ex) -> Task<void> {
    auto a = co_await socket::LoopbackPair();
    auto& [mine, peer] = *a;
    auto wrapped = NewBufferedConn(std::move(mine));
    CloseWrite(*wrapped);
    EXPECT_EQ(co_await ReadAll(*peer), "");  // end of stream, not an error
    co_await peer->Write(B("still open"));
    std::byte buf[32];
    auto n = co_await wrapped->Read(buf);
    EXPECT_EQ(n.value_or(0), 10u);
    (void)ex;
  });
}

TEST(MaskWebSocket, MatchesTheBytewiseRule) {
  const std::uint32_t key = 0x04030201;  // wire order 01 02 03 04
  std::vector<std::byte> six(6);
  MaskWebSocket(key, six);
  const std::vector<std::byte> want{std::byte{1}, std::byte{2}, std::byte{3},
                                    std::byte{4}, std::byte{1}, std::byte{2}};
  EXPECT_EQ(six, want);

  for (std::size_t size : {0, 3, 7, 8, 131, 200}) {
    std::vector<std::byte> p(size), expect(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::byte>(i * 7 + 3);
    const auto original = p;
    for (std::size_t i = 0; i < size; ++i)
      expect[i] = p[i] ^ static_cast<std::byte>(0xdeadbeefu >> (8 * (i % 4)));
    MaskWebSocket(0xdeadbeef, p);
    EXPECT_EQ(p, expect) << size;
    MaskWebSocket(0xdeadbeef, p);
    EXPECT_EQ(p, original) << size;
  }
}

}  // namespace
}  // namespace zentra::common::net
