#include "common/net/owned_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "common/coro/thread_loop.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"

namespace zentra::common::net {
namespace {

using namespace std::chrono_literals;
using coro::ThreadLoop;

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }
using ::zentra::testing::Text;

// Returns once work posted to `caller`, then to `owner`, has run: what the
// caller started before has reached the owner and waits there.
void ReachedTheOwner(ThreadLoop& caller, ThreadLoop& owner) {
  for (ThreadLoop* l : {&caller, &owner}) {
    std::promise<void> ran;
    asio::post(l->io, [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
}

// Reads once from `c` on the calling task.
Task<Result<std::string>> ReadOnce(Conn& c) {
  std::array<std::byte, 64> buf{};
  auto n = co_await c.Read(buf);
  if (!n) co_return Fail(n.error());
  co_return Text(std::span(buf).first(*n));
}

TEST(OwnedConn, StreamUsedFromAnotherContext) {
  ThreadLoop owner, caller;
  auto [near, far] = deadline::Pipe(owner.Executor());
  auto conn = NewOwnedConn(owner.Executor(), std::move(near));
  auto& c = *conn;

  // Both ways, with the caller's buffers used in place.
  auto write = [&]() -> Task<Result<std::size_t>> { co_return co_await c.Write(Bytes("ping")); };
  auto got = std::async([&] { return owner.Run(ReadOnce(*far)); });
  EXPECT_EQ(caller.Run(write()).value(), 4u);
  EXPECT_EQ(got.get().value(), "ping");
  auto reply = [&]() -> Task<Result<std::size_t>> { co_return co_await far->Write(Bytes("pong")); };
  auto replied = std::async([&] { return owner.Run(reply()); });
  EXPECT_EQ(caller.Run(ReadOnce(c)).value(), "pong");
  EXPECT_TRUE(replied.get().has_value());

  // A deadline set from the caller fails the read that waits on the owner.
  auto pending = asio::co_spawn(caller.io, ReadOnce(c), asio::use_future);
  ReachedTheOwner(caller, owner);
  EXPECT_TRUE(c.SetReadDeadline(Clock::now() - 1s).has_value());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto late = pending.get();
  EXPECT_TRUE(!late && late.error().Is(ErrDeadlineExceeded)) << (late ? *late : late.error().Text());
  EXPECT_TRUE(c.SetReadDeadline(kNoDeadline).has_value());

  // Closing fails the waiting read with the pipe's own error, ends the other
  // end's stream, and refuses what comes after.
  pending = asio::co_spawn(caller.io, ReadOnce(c), asio::use_future);
  ReachedTheOwner(caller, owner);
  EXPECT_TRUE(c.Close().has_value());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto closed = pending.get();
  EXPECT_TRUE(!closed && closed.error().Is(deadline::ErrClosedPipe)) << (closed ? *closed : closed.error().Text());
  auto eof = owner.Run(ReadOnce(*far));
  EXPECT_TRUE(!eof && eof.error().Is(ErrEof));
  auto after = caller.Run(write());
  EXPECT_TRUE(!after && after.error().Is(ErrClosed));
  EXPECT_FALSE(c.Close().has_value());
}

// Half-closing from the caller ends the owned connection's sending side only:
// the far end reads the end of stream and still answers.
TEST(OwnedConn, HalfClosesFromAnotherContext) {
  ThreadLoop owner, caller;
  auto pair = owner.Run(socket::LoopbackPair());
  ASSERT_TRUE(pair);
  auto& [near, far] = *pair;
  auto conn = NewOwnedConn(owner.Executor(), std::move(near));
  auto& c = *conn;
  auto write = [&]() -> Task<Result<std::size_t>> { co_return co_await c.Write(Bytes("ping")); };
  EXPECT_EQ(caller.Run(write()).value(), 4u);
  CloseWrite(c);
  EXPECT_EQ(owner.Run(ReadOnce(*far)).value(), "ping");
  auto eof = owner.Run(ReadOnce(*far));
  EXPECT_TRUE(!eof && eof.error().Is(ErrEof));
  auto reply = [&]() -> Task<Result<std::size_t>> { co_return co_await far->Write(Bytes("pong")); };
  EXPECT_TRUE(owner.Run(reply()).has_value());
  EXPECT_EQ(caller.Run(ReadOnce(c)).value(), "pong");
}

TEST(OwnedConn, PacketHandsOverThePooledBlock) {
  ThreadLoop owner, caller;
  const Addr any{"udp", "127.0.0.1", 0};
  auto a = socket::UdpConn::Listen(owner.Executor(), any);
  auto b = socket::UdpConn::Listen(owner.Executor(), any);
  ASSERT_TRUE(a && b);
  const Addr a_at = (*a)->LocalAddr(), b_at = (*b)->LocalAddr();
  auto pc = NewOwnedPacketConn(owner.Executor(), std::move(*a));
  auto& peer = **b;
  EXPECT_EQ(pc->LocalAddr(), a_at);

  auto send = [&]() -> Task<Result<std::size_t>> { co_return co_await pc->WriteTo(Bytes("hi"), b_at); };
  EXPECT_EQ(caller.Run(send()).value(), 2u);
  auto receive = [&]() -> Task<Result<std::pair<std::string, Addr>>> {
    std::array<std::byte, 64> buf{};
    auto r = co_await peer.ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return std::pair(Text(std::span(buf).first(r->size)), r->from);
  };
  EXPECT_EQ(owner.Run(receive()).value(), std::pair(std::string("hi"), a_at));

  auto answer = [&]() -> Task<Result<std::size_t>> { co_return co_await peer.WriteTo(Bytes("back"), a_at); };
  EXPECT_TRUE(owner.Run(answer()).has_value());
  auto wait = [&]() -> Task<std::pair<std::string, Addr>> {
    auto r = co_await pc->WaitReadFrom();
    EXPECT_FALSE(r.err.has_value());
    std::pair out(Text(r.data), r.addr);
    r.put();  // released on the caller's context
    co_return out;
  };
  EXPECT_EQ(caller.Run(wait()), std::pair(std::string("back"), b_at));

  // Closing fails a waiting read with the connection's own error.
  auto waiting = [&]() -> Task<std::optional<Error>> { co_return (co_await pc->WaitReadFrom()).err; };
  auto pending = asio::co_spawn(caller.io, waiting(), asio::use_future);
  ReachedTheOwner(caller, owner);
  EXPECT_TRUE(pc->Close().has_value());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto err = pending.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrClosed)) << err->Text();
  auto after = caller.Run(send());
  EXPECT_TRUE(!after && after.error().Is(ErrClosed));
  // The peer socket belongs to the owner: it goes there.
  owner.Run([](std::unique_ptr<socket::UdpConn> s) -> Task<void> { s.reset(); co_return; }(std::move(*b)));
}

}  // namespace
}  // namespace zentra::common::net
