// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/dns.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/net/socket/loopback.h"
#include "component/dnsrelay/dnsrelay.h"
#include "testing/bytes.h"

namespace zentra::adapter::outbound {
namespace {

using common::net::socket::RunTask;
namespace dnsrelay = component::dnsrelay;

// Answers a query with its bytes reversed; a query starting with 'w' waits
// for its context, counting the answers given up.
class FakeRelay final : public dnsrelay::Relay {
 public:
  // Reverses whatever each read delivers, and ends with the read error once the other side closes.
  Task<Result<void>> RelayDnsConn(const context::Context&, common::net::Conn& conn,
                                  std::chrono::milliseconds) override {
    std::byte buf[64];
    while (true) {
      auto n = co_await conn.Read(buf);
      if (!n) co_return Fail(n.error());
      std::reverse(buf, buf + *n);
      if (auto w = co_await conn.Write(std::span(buf, *n)); !w) co_return Fail(w.error());
    }
  }
  Task<Result<dnsrelay::PacketAnswer>> RelayDnsPacket(const context::Context& ctx, std::span<const std::byte> query,
                                                      std::span<std::byte> answer, std::size_t) override {
    if (!query.empty() && query[0] == std::byte{'w'}) {
      // Returns only when the context is cancelled or times out, which holds the answer open for
      // the close test.
      co_await ctx.Wait();
      ++given_up;
      co_return Fail(*ctx.Err());
    }
    // The adapter passes query and answer as views of the same block, so the bytes are reversed in
    // a copy before they are written back.
    std::vector<std::byte> copy(query.begin(), query.end());
    std::reverse(copy.begin(), copy.end());
    std::memcpy(answer.data(), copy.data(), copy.size());
    // The empty second field says that the answer lies in the caller's block.
    co_return dnsrelay::PacketAnswer{copy.size(), {}};
  }
  int given_up = 0;
};

// Installs `relay` for one test.
// `relay` (none when null) in the handler slot for a scope, then what was
// there before: a test that installed the engine's DNS side left its handler.
struct WithRelay {
  // The slot is shared by the whole process, so the guard must be alive for as long as the test's
  // coroutine runs.
  explicit WithRelay(dnsrelay::RelayPtr relay) : before_(dnsrelay::RelaySlot.Load()) {
    dnsrelay::RelaySlot.Store(std::move(relay));
  }
  ~WithRelay() { dnsrelay::RelaySlot.Store(std::move(before_)); }
  // A copy would restore the old handler a second time.
  WithRelay(const WithRelay&) = delete;
  WithRelay& operator=(const WithRelay&) = delete;

 private:
  dnsrelay::RelayPtr before_;
};

std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span(s)); }
using ::zentra::testing::Text;

std::shared_ptr<Dns> NewTestDns() {
  DnsOption o;
  o.Name = "dns-out";
  return NewDnsWithOption(o);
}

// Uses one connection throughout, so an answer to the oversized query would turn up in the first
// read and fail the checks there.
Task<void> PacketsAreAnsweredUpToTheSizeLimit(asio::any_io_executor) {
  auto dns = NewTestDns();
  auto ctx = context::Context::Background();
  constant::Metadata m;
  auto pc = co_await dns->ListenPacketContext(ctx, m);
  EXPECT_TRUE(pc.has_value());
  if (!pc) co_return;
  EXPECT_EQ((*pc)->LocalAddr().host, "127.0.0.1");
  EXPECT_EQ((*pc)->LocalAddr().port, 53);
  EXPECT_EQ((*pc)->Chains(), constant::Chain{"dns-out"});
  (void)co_await (*pc)->ResolveUDP(ctx, m);
  // `m` started without an IP, so the adapter filled in its fixed one.
  EXPECT_EQ(m.DstIP.String(), "127.0.0.2");

  const common::net::Addr to{"udp", "127.0.0.2", 53};
  // 2049 bytes, one over the limit.
  const std::string too_long(kDnsPacketSize + 1, 'a');
  auto w = co_await (*pc)->WriteTo(AsBytes(too_long), to);
  EXPECT_EQ(w.value_or(0), too_long.size());  // taken, never answered
  // Exactly 2048 bytes, the longest query that is answered. The leading 'b' comes back as the last
  // byte, which proves that the answer was reversed and belongs to this query.
  std::string full(kDnsPacketSize, 'a');
  full[0] = 'b';
  w = co_await (*pc)->WriteTo(AsBytes(full), to);
  EXPECT_EQ(w.value_or(0), full.size());
  // Larger than the limit, so the size checked below is the answer's own and not a cut made by the
  // read.
  std::vector<std::byte> buf(4096);
  auto r = co_await (*pc)->ReadFrom(buf);
  EXPECT_TRUE(r.has_value());
  if (r) {
    EXPECT_EQ(r->size, full.size());
    EXPECT_EQ(Text(std::span(buf.data(), r->size)).back(), 'b');
    // An answer is reported as coming from the address its query was sent to.
    EXPECT_EQ(r->from.host, "127.0.0.2");
    EXPECT_EQ(r->from.port, 53);
  }
  const std::string q = "xyz";
  (void)co_await (*pc)->WriteTo(AsBytes(q), to);
  auto z = co_await (*pc)->WaitReadFrom();
  EXPECT_FALSE(z.err.has_value());
  EXPECT_EQ(Text(z.data), "zyx");
  // Gives the block back, so `z.data` must not be read after this.
  z.put();
  (void)(*pc)->Close();
  w = co_await (*pc)->WriteTo(AsBytes(q), to);
  EXPECT_TRUE(!w && w.error().Is(common::net::ErrClosed));
}

TEST(Dns, PacketsAreAnsweredUpToTheSizeLimit) {
  WithRelay relay(std::make_shared<FakeRelay>());
  RunTask(PacketsAreAnsweredUpToTheSizeLimit);
}

// Takes both arguments by reference, so the caller has to stay alive until `done` is set.
Task<void> ReadAfterClose(common::net::PacketConn& pc, bool& done) {
  std::byte buf[16];
  auto r = co_await pc.ReadFrom(buf);
  EXPECT_TRUE(!r && r.error().Is(common::net::ErrClosed));
  done = true;
}

// Closing while an answer is being worked out wakes the reader with the
// closed error and ends the answer task (its block goes back with it).
Task<void> CloseWakesReaderAndEndsPendingAnswers(asio::any_io_executor ex, FakeRelay& relay) {
  auto dns = NewTestDns();
  auto ctx = context::Context::Background();
  const constant::Metadata m;
  auto pc = co_await dns->ListenPacketContext(ctx, m);
  if (!pc) co_return;
  // The first letter makes the fake handler hold the answer back.
  const std::string wait = "wait";
  const common::net::Addr to{"udp", "127.0.0.2", 53};
  (void)co_await (*pc)->WriteTo(AsBytes(wait), to);
  bool done = false;
  asio::co_spawn(ex, ReadAfterClose(**pc, done), asio::detached);
  // Gives the detached reader and the answer task time to start and suspend.
  asio::steady_timer t(ex, std::chrono::milliseconds(20));
  co_await t.async_wait(kAwait);
  EXPECT_FALSE(done);
  (void)(*pc)->Close();
  // A second pause lets the tasks woken by `Close` finish before their results are checked.
  t.expires_after(std::chrono::milliseconds(20));
  co_await t.async_wait(kAwait);
  EXPECT_TRUE(done);
  // Some 40 ms have passed, far below the 5 s answer limit, so it was `Close` that cancelled the
  // handler's context.
  EXPECT_EQ(relay.given_up, 1);
}

TEST(Dns, CloseWakesReaderAndEndsPendingAnswers) {
  // The test keeps its own pointer to read the counter after the slot has been given the handler.
  auto relay = std::make_shared<FakeRelay>();
  WithRelay installed(relay);
  RunTask([&](asio::any_io_executor ex) { return CloseWakesReaderAndEndsPendingAnswers(ex, *relay); });
}

// `installed` says which outcome to expect; the caller sets up the handler slot to match.
Task<void> StreamIsServedByTheRelay(asio::any_io_executor, bool installed) {
  auto dns = NewTestDns();
  auto ctx = context::Context::Background();
  const constant::Metadata m;
  auto c = co_await dns->DialContext(ctx, m);
  EXPECT_TRUE(c.has_value());  // never fails, whatever the handler
  if (!c) co_return;
  const std::string q = "abc";
  (void)co_await (*c)->Write(AsBytes(q));
  std::byte buf[16];
  auto r = co_await (*c)->Read(buf);
  if (installed) {
    EXPECT_EQ(Text(std::span(buf, r.value_or(0))), "cba");
  } else {
    EXPECT_FALSE(r.has_value());  // no handler: the served end is closed
  }
  (void)(*c)->Close();
}

TEST(Dns, StreamIsServedByTheRelay) {
  {
    // The inner scope puts the previous handler back before the second half installs none.
    WithRelay relay(std::make_shared<FakeRelay>());
    RunTask([](asio::any_io_executor ex) { return StreamIsServedByTheRelay(ex, true); });
  }
  WithRelay none(nullptr);
  RunTask([](asio::any_io_executor ex) { return StreamIsServedByTheRelay(ex, false); });
}

Task<void> WithoutHandlerQueriesGoUnanswered(asio::any_io_executor) {
  std::byte answer[16];
  const std::string q = "q";
  auto ctx = context::Context::Background();
  // Asks the relay function directly, because through the adapter a missing handler only means
  // silence and a read would wait without end.
  auto r = co_await dnsrelay::RelayDnsPacket(ctx, AsBytes(q), answer, sizeof answer);
  EXPECT_TRUE(!r && r.error().Is(dnsrelay::ErrNoHandler));
}

TEST(Dns, WithoutHandlerQueriesGoUnanswered) {
  WithRelay none(nullptr);
  RunTask(WithoutHandlerQueriesGoUnanswered);
}

}  // namespace
}  // namespace zentra::adapter::outbound
