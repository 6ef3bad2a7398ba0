/*
 * Drives the callback wrappers over a fake connection that records what reaches it. Each test
 * keeps a raw pointer to the fake before moving it into the wrapper, which owns it from then on,
 * so the pointer is good only while the wrapper lives. Coroutine calls run to completion on a
 * local io_context, so the expectations after them see their effects.
 */
#include "common/callback/callback.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zentra::common::callback {
namespace {

// A connection whose writes fail while `fail` is set; it counts closes.
class FakeConn : public constant::Conn {
 public:
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    ++reads;
    co_return b.size();
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    if (fail) co_return Fail(broken);
    co_return b.size();
  }
  Result<void> Close() override {
    // Only the first close succeeds, which lets a test tell whether a wrapper passes on the inner
    // result or makes up its own.
    if (++closes > 1) return Fail(net::ErrClosed);
    return {};
  }
  net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1", 1}; }
  net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1", 2}; }
  Result<void> SetDeadline(net::Deadline d) override {
    deadline = d;
    return {};
  }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"node"}; }
  std::string RemoteDestination() const override { return "127.0.0.1"; }

  bool fail = false;
  int reads = 0;
  // Atomic because one test closes from four threads at once; the other fields are touched by one
  // thread at a time.
  std::atomic<int> closes{0};
  net::Deadline deadline{};
  Error broken{"broken pipe"};
};

template <class F>
void RunTask(F f) {
  asio::io_context io;
  asio::co_spawn(io, f, asio::detached);
  // Returns once the coroutine has finished, so the lambdas may capture the test's locals by
  // reference.
  io.run();
}

TEST(FirstWriteCallBackConn, ReportsTheFirstWriteOnce) {
  auto inner = std::make_unique<FakeConn>();
  FakeConn* raw = inner.get();
  raw->fail = true;
  std::vector<std::optional<Error>> seen;
  FirstWriteCallBackConn c(std::move(inner), [&](std::optional<Error> e) { seen.push_back(e); });
  EXPECT_FALSE(c.WriterReplaceable());
  EXPECT_TRUE(c.ReaderReplaceable());
  const std::byte data[3]{};
  RunTask([&]() -> Task<void> {
    EXPECT_FALSE((co_await c.Write(data)).has_value());
    // The second write succeeds, yet the callback must stay silent: a failed write already counted
    // as the first one.
    raw->fail = false;
    EXPECT_EQ(co_await c.Write(data), 3u);
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], raw->broken);
  EXPECT_TRUE(c.WriterReplaceable());
  EXPECT_EQ(net::FindCapability<net::Wrapper>(c)->Upstream(), raw);
}

TEST(CloseCallbackConn, RunsOnceAndClosesEveryTime) {
  auto inner = std::make_unique<FakeConn>();
  FakeConn* raw = inner.get();
  std::atomic<int> ran{0};
  CloseCallbackConn c(std::move(inner), [&] { ++ran; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)c.Close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 1);
  // Every Close reaches the fake though the callback ran once, so the fifth one below meets an
  // already closed connection.
  EXPECT_EQ(raw->closes.load(), 4);
  auto again = c.Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), net::ErrClosed);  // the wrapped connection's own result
}

TEST(CloseCallbackConn, ForwardsEverythingElse) {
  auto inner = std::make_unique<FakeConn>();
  FakeConn* raw = inner.get();
  auto c = NewCloseCallbackConn(std::move(inner), nullptr);
  std::byte buf[4];
  RunTask([&]() -> Task<void> { EXPECT_EQ(co_await c->Read(buf), 4u); });
  EXPECT_EQ(raw->reads, 1);
  const auto at = net::Clock::now();
  ASSERT_TRUE(c->SetDeadline(at).has_value());
  // Comparing the stored value, not just the result, proves that the call reached the fake.
  EXPECT_EQ(raw->deadline, at);
  EXPECT_EQ(c->Chains(), constant::Chain{"node"});
  EXPECT_EQ(c->RemoteDestination(), "127.0.0.1");
}

}  // namespace
}  // namespace zentra::common::callback
