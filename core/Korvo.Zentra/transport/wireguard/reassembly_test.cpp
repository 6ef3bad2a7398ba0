#include "transport/wireguard/reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentra::transport::wireguard {
namespace {

using Clock = Reassembly::Clock;

// A payload whose every byte tells its place.
std::vector<std::uint8_t> Payload(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

struct Piece {
  std::size_t from, to;  // of the payload
  bool more;
};

// Fragments fed in the order given: the datagram once whole, or none.
TEST(Reassembly, FragmentsMakeTheDatagramInAnyOrder) {
  const auto payload = Payload(4000);
  const struct {
    const char* what;
    std::vector<Piece> pieces;
    bool whole;
  } cases[] = {
      {"in order", {{0, 1480, true}, {1480, 2960, true}, {2960, 4000, false}}, true},
      {"last first", {{2960, 4000, false}, {0, 1480, true}, {1480, 2960, true}}, true},
      {"again and overlapping", {{0, 1480, true}, {0, 1480, true}, {1000, 2960, true}, {2960, 4000, false}}, true},
      {"the middle missing", {{0, 1480, true}, {2960, 4000, false}}, false},
      {"no last fragment", {{0, 1480, true}, {1480, 4000, true}}, false},
      {"two different ends", {{0, 1480, true}, {2960, 4000, false}, {2960, 3000, false}, {1480, 2960, true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reassembly r;
    const auto now = Clock::now();
    std::optional<std::vector<std::uint8_t>> got;
    for (const auto& p : c.pieces) {
      EXPECT_FALSE(got) << "whole before the last piece";
      got = r.Feed("k", p.from, p.more, std::span(payload).subspan(p.from, p.to - p.from), now);
    }
    EXPECT_EQ(got.has_value(), c.whole);
    if (got) EXPECT_TRUE(*got == payload);
    if (c.whole) EXPECT_EQ(r.Waiting(), 0u);
  }
}

// Datagrams of other keys are apart; a datagram that waits too long, or the
// least recently touched one past the limit, is dropped; a payload past the
// IP length is refused.
TEST(Reassembly, KeysAgeAndLimits) {
  const auto payload = Payload(3000);
  const auto head = std::span(payload).first(1500), tail = std::span(payload).subspan(1500);
  Reassembly r;
  auto now = Clock::now();
  EXPECT_FALSE(r.Feed("a", 0, true, head, now));
  EXPECT_FALSE(r.Feed("b", 1500, false, tail, now));
  EXPECT_TRUE(r.Feed("a", 1500, false, tail, now));
  EXPECT_TRUE(r.Feed("b", 0, true, head, now));

  EXPECT_FALSE(r.Feed("old", 0, true, head, now));
  now += Reassembly::kMaxAge + std::chrono::seconds(1);
  EXPECT_FALSE(r.Feed("old", 1500, false, tail, now)) << "joined a fragment past its age";

  Reassembly full;
  for (std::size_t i = 0; i <= Reassembly::kReassemblies; ++i)
    EXPECT_FALSE(full.Feed(std::to_string(i), 0, true, head, now));
  EXPECT_EQ(full.Waiting(), Reassembly::kReassemblies);
  EXPECT_TRUE(full.Feed("1", 1500, false, tail, now));
  EXPECT_FALSE(full.Feed("0", 1500, false, tail, now)) << "the least recent one was kept";

  const std::size_t waiting = r.Waiting();
  EXPECT_FALSE(r.Feed("big", Reassembly::kMaxPayload - 10, false, head, now));
  EXPECT_EQ(r.Waiting(), waiting) << "a payload past the IP length waits";
}

}  // namespace
}  // namespace zentra::transport::wireguard
