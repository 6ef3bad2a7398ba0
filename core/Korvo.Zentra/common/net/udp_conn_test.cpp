#include "common/net/socket/udp_conn.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/net/packet/packet.h"
#include "common/net/socket/loopback.h"
#include "testing/bytes.h"
#include "testing/netns.h"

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
      if (!read) {
        EXPECT_TRUE(read.error().Is(ErrDeadlineExceeded)) << read.error().Text();
      }

      EXPECT_TRUE((*released)->Close());
      (*released)->ReleaseAddress();  // closed: nothing to do
      EXPECT_EQ((*released)->NativeHandle(), -1);
    });
  }
}

// The receive buffer a socket read by the UDP road gets: the kernel's limit
// for any socket, and past it, where this process may force it, 4 MiB; the
// socket form of a packet connection raises its own the same way. (The
// kernel reports twice what was asked for.)
int ReceiveBuffer(int fd) {
  int have = 0;
  socklen_t len = sizeof have;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len);
  return have;
}

TEST(UdpConn, ReceiveBufferGrowsAsFarAsTheKernelLets) {
  int limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int forced = 4 << 20;
  const bool may_force = ::setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &forced, sizeof forced) == 0;
  ::close(probe);
  const int want = 2 * (may_force ? std::max(limit, forced) : limit);
  socket::RunTask([&](auto ex) -> Task<void> {
    auto a = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    auto b = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    (*a)->GrowReceiveBuffer();
    EXPECT_GE(ReceiveBuffer((*a)->NativeHandle()), want) << "forced: " << may_force;
    const int fd = (*b)->NativeHandle();
    auto wrapped = packet::NewEnhancePacketConn(std::move(*b));
    EXPECT_GE(ReceiveBuffer(fd), want) << "forced: " << may_force;
    co_return;
  });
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

// Datagram `seq` of a batch test: `len` bytes that name it.
std::string Datagram(std::size_t seq, std::size_t len) {
  std::string d(len, '\0');
  for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<char>(seq * 131 + i * 7);
  if (len >= 2) d[0] = static_cast<char>(seq), d[1] = static_cast<char>(seq >> 8);
  return d;
}

struct Sent {
  std::size_t to;  // index of the receiver
  std::string bytes;
};

// Sends `plan` through `from` as one batch (receiver 2 is an address that is
// no IP: refused) and reads it back at `to`: every other datagram arrives
// once, whole and in its receiver's order.
Task<void> SendAndCheck(socket::UdpConn& from, std::vector<std::unique_ptr<socket::UdpConn>>& to,
                        const std::vector<Sent>& plan) {
  const Addr bad{"udp", "not-an-ip", 1};
  std::vector<Addr> addrs;
  for (auto& r : to) addrs.push_back(r->LocalAddr());
  std::vector<OutDatagram> batch;
  std::vector<std::vector<std::string>> want(to.size());
  std::size_t bytes = 0;
  for (const auto& d : plan) {
    batch.push_back({std::as_bytes(std::span(d.bytes)), d.to < to.size() ? &addrs[d.to] : &bad});
    if (d.to < to.size()) want[d.to].push_back(d.bytes), bytes += d.bytes.size();
  }
  auto sent = co_await from.WriteBatch(batch);
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().Text());
  EXPECT_EQ(sent ? sent->datagrams : 0, plan.size() - std::count_if(plan.begin(), plan.end(), [&](const Sent& d) {
                                           return d.to >= to.size();
                                         }));
  EXPECT_EQ(sent ? sent->bytes : 0, bytes);
  std::vector<std::byte> buf(70000);
  for (std::size_t r = 0; r < to.size(); ++r) {
    (void)to[r]->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    for (std::size_t i = 0; i < want[r].size(); ++i) {
      auto got = co_await to[r]->ReadFrom(buf);
      EXPECT_TRUE(got) << "waited for datagram " << i << " at receiver " << r;
      if (!got) break;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->size), want[r][i])
          << "datagram " << i << " at receiver " << r;
    }
    (void)to[r]->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
    auto extra = co_await to[r]->ReadFrom(buf);
    EXPECT_FALSE(extra) << "a datagram too many at receiver " << r;
  }
}

// One batched write: runs of one size to one receiver go out together (past
// the kernel's bound of segments, with a shorter last one, broken by a longer
// one or by another receiver), an empty datagram and one to no address among
// them; each arrives once and unchanged, in order.
TEST(UdpConn, BatchWriteDeliversEachDatagramInOrder) {
  socket::RunTask([](auto ex) -> Task<void> {
    auto from = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    std::vector<std::unique_ptr<socket::UdpConn>> to;
    for (int i = 0; i < 2; ++i) {
      auto r = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
      EXPECT_TRUE(r);
      if (!r) co_return;
      (*r)->GrowReceiveBuffer();
      to.push_back(std::move(*r));
    }
    EXPECT_TRUE(from);
    if (!from) co_return;
    std::vector<Sent> plan;
    std::size_t seq = 0;
    auto add = [&](std::size_t r, std::size_t len, int n) {
      for (int i = 0; i < n; ++i) plan.push_back({r, Datagram(seq++, len)});
    };
    add(0, 1200, 70);  // more than one send takes
    add(0, 700, 1);    // ends the run
    add(0, 900, 3);
    add(0, 1000, 1);   // longer: a new run
    add(1, 1000, 4);   // same size, other receiver
    add(0, 0, 1);
    add(2, 500, 1);    // refused; the rest goes on
    add(0, 500, 2);
    add(1, 30000, 3);  // two fit one send
    co_await SendAndCheck(**from, to, plan);
  });
}

// Where the kernel will not offload a run (here its datagrams are longer
// than the path's MTU), the run still arrives, datagram by datagram, and
// shorter runs after it are still sent.
TEST(UdpConn, BatchWriteFallsBackWhereOffloadIsRefused) {
  zentra::testing::Netns ns("zentra-udp-batch-" + std::to_string(::getpid()));
  if (!ns.Ok()) GTEST_SKIP() << "needs root and ip netns";
  ASSERT_TRUE(ns.Exec("ip link set lo mtu 1500"));
  ns.Run([] {
    socket::RunTask([](auto ex) -> Task<void> {
      auto from = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
      auto r = socket::UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
      EXPECT_TRUE(from && r);
      if (!from || !r) co_return;
      (*r)->GrowReceiveBuffer();
      std::vector<std::unique_ptr<socket::UdpConn>> to;
      to.push_back(std::move(*r));
      for (std::size_t len : {3000u, 1000u, 3000u}) {
        SCOPED_TRACE(len);
        std::vector<Sent> plan;
        for (std::size_t i = 0; i < 10; ++i) plan.push_back({0, Datagram(i, len)});
        co_await SendAndCheck(**from, to, plan);
      }
    });
  });
}

}  // namespace
}  // namespace zentra::common::net
