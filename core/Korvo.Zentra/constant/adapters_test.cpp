#include "constant/adapters.h"

#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/net/socket/loopback.h"

namespace zentra::constant {
namespace {

TEST(Chain, String) {
  EXPECT_EQ((Chain{"node", "group-a", "group-b"}).String(), "group-b[node]");
  EXPECT_EQ((Chain{"node"}).String(), "node");
  EXPECT_EQ(Chain{}.String(), "");
}

TEST(ProxyState, Json) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1'700'000'000) + nanoseconds(120'000'000));
  ProxyState s{true, {{t, 42}, {system_clock::time_point(seconds(1'700'000'005)), 0}}};
  const nlohmann::json j = s;
  EXPECT_EQ(j.dump(),
            R"({"alive":true,"history":[{"delay":42,"time":"2023-11-14T22:13:20.12Z"},)"
            R"({"delay":0,"time":"2023-11-14T22:13:25Z"}]})");
  EXPECT_EQ(j.get<ProxyState>(), s);
  auto offset = nlohmann::json::parse(R"({"time":"2023-11-15T00:13:20.12+02:00","delay":42})").get<DelayHistory>();
  EXPECT_EQ(offset, s.history[0]);
}

TEST(LastDelay, UsableOnlyWhenAliveAndNonZero) {
  const DelayHistory ok{{}, 80}, failed{{}, 0};
  EXPECT_EQ(LastDelay(nullptr), kNoDelay);  // never tested
  EXPECT_EQ(kNoDelay, 65535);
  const ProxyState cases[] = {{true, {ok}}, {true, {ok, failed}}, {false, {ok}}, {true, {}}};
  const std::uint16_t want[] = {80, kNoDelay, kNoDelay, kNoDelay};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(LastDelay(&cases[i]), want[i]) << i;
}

// Hands out one queued datagram per read, cut to the caller's view.
class QueuePacketConn final : public PacketConn {
 public:
  std::vector<std::pair<std::string, net_addr>> queue;

  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte> into) override {
    if (queue.empty()) co_return Fail(common::net::ErrClosed);
    auto [data, from] = queue.front();
    queue.erase(queue.begin());
    const std::size_t n = std::min(data.size(), into.size());
    std::memcpy(into.data(), data.data(), n);
    co_return common::net::Received{n, from};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net_addr&) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  net_addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }
  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }
  Task<Result<void>> ResolveUDP(const context::Context&, Metadata&) override { co_return Result<void>{}; }
};

TEST(PacketConn, WaitReadFromKeepsWholeDatagrams) {
  QueuePacketConn pc;
  const std::string big(60000, 'x');  // above a default buffer, below the UDP limit
  pc.queue = {{"hello", {"udp", "127.0.0.1", 53}}, {big, {"udp", "::1", 853}}};
  common::net::socket::RunTask([&](auto) -> Task<void> {
    auto first = co_await pc.WaitReadFrom();
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->data.Bytes().data()), first->data.Len()), "hello");
    EXPECT_EQ(first->from.String(), "127.0.0.1:53");
    auto second = co_await pc.WaitReadFrom();
    EXPECT_TRUE(second.has_value());
    if (!second) co_return;
    EXPECT_EQ(second->data.Len(), big.size());
    EXPECT_EQ(second->from.String(), "[::1]:853");
    auto closed = co_await pc.WaitReadFrom();
    EXPECT_FALSE(closed.has_value());
  });
}

}  // namespace
}  // namespace zentra::constant
