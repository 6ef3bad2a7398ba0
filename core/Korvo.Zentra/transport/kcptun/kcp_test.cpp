/*
 * Runs the protocol without sockets or real time. One test joins two ends through queues that drop
 * datagrams at random and checks that the stream arrives intact; the other captures the output of
 * a single end and checks its bytes, then feeds damaged copies back.
 */
#include "transport/kcptun/kcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace zentra::transport::kcptun {
namespace {

// Two KCP ends joined by a link that loses, on a clock the test moves.
struct KcpLink {
  static constexpr int kReserved = 20;
  explicit KcpLink(int loss_percent) : loss(loss_percent) {}
  int loss;
  // The fixed seed makes the same datagrams drop on every run.
  std::mt19937 rng{11};
  std::deque<std::vector<std::uint8_t>> to_b, to_a;
  Kcp a{42, [this](std::span<std::uint8_t> d) { Carry(d, to_b); }};
  Kcp b{42, [this](std::span<std::uint8_t> d) { Carry(d, to_a); }};
  std::size_t sent = 0;
  void Carry(std::span<std::uint8_t> d, std::deque<std::vector<std::uint8_t>>& q) {
    ++sent;
    if (static_cast<int>(rng() % 100) < loss) return;
    q.emplace_back(d.begin() + kReserved, d.end());  // the outer headers' room
  }
  void Step(std::uint32_t now) {
    a.SetNow(now);
    b.SetNow(now);
    // Input comes before `Update`, so what an end sends in one step reaches the other in the next:
    // a delay of 10 ms each way.
    while (!to_b.empty()) {
      b.Input(to_b.front(), false);
      to_b.pop_front();
    }
    while (!to_a.empty()) {
      a.Input(to_a.front(), false);
      to_a.pop_front();
    }
    a.Update(now);
    b.Update(now);
  }
};

TEST(Kcp, StreamArrivesWholeAndInOrderOverALossyLink) {
  for (int loss : {0, 10, 30}) {
    KcpLink link(loss);
    for (auto* k : {&link.a, &link.b}) {
      k->SetNoDelay(1, 10, 2, 1);
      k->SetWndSize(128, 128);
      ASSERT_TRUE(k->SetMtu(1350, KcpLink::kReserved));
    }
    std::vector<std::uint8_t> data(300000), got;
    // `i * 7` alone repeats every 256 bytes; the added `i / 251` breaks the repeat, so misplaced
    // blocks show up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::size_t queued = 0;
    for (std::uint32_t now = 0; now < 120000 && got.size() < data.size(); now += 10) {
      // Queues only while fewer segments wait than the send window holds, as a real sender would.
      while (queued < data.size() && link.a.WaitSnd() < link.a.SndWnd()) {
        const std::size_t n = std::min<std::size_t>(5000, data.size() - queued);
        link.a.Send(std::span(data).subspan(queued, n));
        queued += n;
      }
      link.Step(now);
      std::uint8_t buf[4096];
      while (link.b.Readable() > 0) {
        const std::size_t n = link.b.Recv(buf);
        got.insert(got.end(), buf, buf + n);
      }
    }
    EXPECT_EQ(got.size(), data.size()) << loss << "% loss, " << link.sent << " sent";
    EXPECT_TRUE(got == data) << loss << "% loss";
  }
}

TEST(Kcp, SegmentsFillTheMtuAndJoinInStreamMode) {
  std::vector<std::vector<std::uint8_t>> out;
  Kcp k(7, [&](std::span<std::uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  k.SetNoDelay(0, 10, 0, 1);
  ASSERT_TRUE(k.SetMtu(200, 8));
  EXPECT_EQ(k.Mss(), 200u - 8 - 24);
  const std::vector<std::uint8_t> three(3, 'x');
  k.Send(three);
  k.Send(three);  // joined to the first segment
  k.SetNow(0);
  k.Flush();
  ASSERT_EQ(out.size(), 1u);
  const auto& p = out[0];
  ASSERT_EQ(p.size(), 8 + 24 + 6u);
  EXPECT_EQ(p[8], 7);        // conv
  EXPECT_EQ(p[12], 81);      // push
  EXPECT_EQ(p[13], 0);       // stream mode: no fragment count
  EXPECT_EQ(p[8 + 20], 6);   // len
  // The header still says 6 bytes but only 5 follow.
  EXPECT_FALSE(k.Input(std::vector<std::uint8_t>(p.begin() + 8, p.end() - 1), false));  // cut short
  std::vector<std::uint8_t> other(p.begin() + 8, p.end());
  other[0] = 8;
  EXPECT_FALSE(k.Input(other, false));  // another conversation
  // Refused because 40 is below the minimum of 50.
  EXPECT_FALSE(k.SetMtu(40, 20));
}

}  // namespace
}  // namespace zentra::transport::kcptun
