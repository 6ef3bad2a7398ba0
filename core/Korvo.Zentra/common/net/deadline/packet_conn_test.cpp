#include "common/net/deadline/packet_conn.h"

#include <gtest/gtest.h>

#include "common/net/packet/memory_conn.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"

namespace zentra::common::net::deadline {
namespace {

using packet::MemoryBufferPacketConn;
using packet::MemoryPacketConn;
using socket::RunTask;
using namespace std::chrono_literals;

using ::zentra::testing::B;
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

using ::zentra::testing::Sleep;

const buf::SocksAddr kSender = buf::SocksAddr::Parse("127.0.0.9", 99);

TEST(NewNetPacketConn, ShapeFollowsWhatTheConnectionOffers) {
  RunTask([](auto ex) -> Task<void> {
    auto both_raw = packet::NewEnhancePacketConn(std::make_unique<MemoryBufferPacketConn>(ex, false));
    Layer* both_given = both_raw.get();
    auto both = NewNetPacketConn(ex, std::move(both_raw));
    EXPECT_NE(dynamic_cast<EnhanceSingPacketConn*>(both.get()), nullptr);

    auto plain_raw = std::make_unique<MemoryPacketConn>(ex);
    Layer* plain_given = plain_raw.get();
    auto plain = NewNetPacketConn(ex, std::move(plain_raw));
    EXPECT_EQ(dynamic_cast<packet::EnhancePacketConn*>(plain.get()), nullptr);
    EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(plain.get()), nullptr);

    auto sing = NewNetPacketConn(ex, std::make_unique<MemoryBufferPacketConn>(ex, false));
    EXPECT_NE(dynamic_cast<SingPacketConn*>(sing.get()), nullptr);
    EXPECT_EQ(dynamic_cast<packet::EnhancePacketConn*>(sing.get()), nullptr);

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
    auto from = co_await both.ReadFrom(view);
    EXPECT_TRUE(!from && IsTimeout(from.error()));
    auto wait = co_await both.WaitReadFrom();
    EXPECT_TRUE(wait.err && IsTimeout(*wait.err));
    EXPECT_TRUE(wait.data.empty());
    buf::Buffer b = buf::Buffer::NewSize(64);
    auto packet = co_await both.ReadPacket(b);
    EXPECT_TRUE(!packet && IsTimeout(packet.error()));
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
    auto r = co_await conn->ReadFrom(big);
    EXPECT_TRUE(!r && IsTimeout(r.error()));

    m->Push(std::string(1500, 'x'), kSender);
    co_await Sleep(5ms);
    (void)conn->SetReadDeadline(Clock::now() + 20ms);
    std::vector<std::byte> small(1000);
    r = co_await conn->ReadFrom(small);
    EXPECT_EQ(r ? r->size : 0, 1000u);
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
    co_await Sleep(5ms);

    (void)conn->SetReadDeadline(Clock::now() + 30ms);
    std::byte view[64];
    auto other = co_await conn->ReadFrom(view);  // cannot take it
    EXPECT_TRUE(!other && IsTimeout(other.error()));

    (void)conn->SetReadDeadline(Clock::now() + 200ms);
    bool read_done = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          std::byte v[64];
          auto r = co_await conn->ReadFrom(v);
          EXPECT_EQ(r ? S(std::span(v, r->size)) : "", "for read");
          read_done = true;
        },
        asio::detached);
    co_await Sleep(5ms);
    EXPECT_FALSE(read_done);  // still retrying
    auto w = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(w.data), "for wait");
    EXPECT_TRUE(w.put);
    m->Push("for read", kSender);
    co_await Sleep(20ms);
    EXPECT_TRUE(read_done);
  });
}

TEST(DeadlinePacketConn, ReadPacketAndTheReadWaiterKeepLateDatagrams) {
  RunTask([](auto ex) -> Task<void> {
    auto mem = std::make_unique<MemoryBufferPacketConn>(ex, true);
    auto* m = mem.get();
    auto conn = NewNetPacketConn(ex, std::move(mem));
    auto& sing = dynamic_cast<SingPacketConn&>(*conn);

    (void)sing.SetReadDeadline(Clock::now() + 10ms);
    buf::Buffer b = buf::Buffer::NewSize(4);
    auto r = co_await sing.ReadPacket(b);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    m->Push("abcdef", kSender);
    co_await Sleep(5ms);
    buf::Buffer into = buf::Buffer::NewSize(4);
    (void)sing.SetReadDeadline(kNoDeadline);
    r = co_await sing.ReadPacket(into);
    EXPECT_EQ(r.value_or(buf::SocksAddr{}), kSender);
    EXPECT_EQ(S(into.Bytes()), "abcd");

    auto waiter = sing.CreateReadWaiter();
    EXPECT_NE(waiter, nullptr);
    if (!waiter) co_return;
    EXPECT_FALSE(waiter->InitializeReadWaiter({}));
    (void)sing.SetReadDeadline(Clock::now() + 10ms);
    auto p = co_await waiter->WaitReadPacket();
    EXPECT_TRUE(!p && IsTimeout(p.error()));
    m->Push("waited", kSender);
    co_await Sleep(5ms);
    (void)sing.SetReadDeadline(Clock::now() + 50ms);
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
    EXPECT_EQ(dynamic_cast<SingPacketConn&>(*conn).CreateReadWaiter(), nullptr);
    co_return;
  });
}

TEST(DeadlinePacketConn, OverAUdpSocketALateDatagramIsKept) {
  RunTask([](auto ex) -> Task<void> {
    auto sender = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    auto udp = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    if (!sender || !udp) co_return;
    const Addr at = (*udp)->LocalAddr();
    auto conn = NewEnhancePacketConn(ex, packet::NewEnhancePacketConn(std::move(*udp)));
    (void)conn->SetReadDeadline(Clock::now() + 100ms);
    auto r = co_await conn->WaitReadFrom();
    EXPECT_TRUE(r.err && IsTimeout(*r.err));
    co_await (*sender)->WriteTo(B("late"), at);
    co_await Sleep(10ms);
    (void)conn->SetReadDeadline(kNoDeadline);
    r = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(r.data), "late");
    EXPECT_EQ(r.addr, (*sender)->LocalAddr());
    EXPECT_FALSE(r.err.has_value());
  });
}

}  // namespace
}  // namespace zentra::common::net::deadline
