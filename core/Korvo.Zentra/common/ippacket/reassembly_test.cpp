/*
 * Feeds fragments cut from whole UDP packets into a Reassembler and checks what comes back, what
 * is refused and how many bytes stay held. Each test builds a packet, slices its IP payload with
 * Cut4 or Cut6 and passes the slices through Feed, which parses them and hands them to Add. Time
 * is passed in as an argument, so timeouts are tested without waiting.
 */
#include "common/ippacket/reassembly.h"

#include <cstring>

#include <gtest/gtest.h>

#include "common/ippacket/fragments_testing.h"

namespace zentra::common::ippacket {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Cut4;
using testing::Cut6;
using testing::FragAP;
using testing::Payload;

// Parses one cut packet and adds it. A packet that does not parse as a fragment fails the test and
// yields nullopt, so the empty optional is not dereferenced. Without a `now` all pieces arrive at
// the clock's epoch, and no timeout can come into play.
std::optional<Bytes> Feed(Reassembler& r, const Bytes& pkt, Reassembler::Clock::time_point now = {}) {
  auto f = ParseFragment(pkt);
  EXPECT_TRUE(f.has_value());
  if (!f) return std::nullopt;
  return r.Add(*f, now);
}

TEST(IpReassembly, WholePacketsAreNoFragments) {
  // ParseFragment and Parse divide the packets between them: the whole one is accepted by Parse
  // alone, and a first fragment is turned down by Parse.
  const auto udp = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:53"), Payload(100));
  EXPECT_FALSE(ParseFragment(udp));
  EXPECT_TRUE(Parse(udp));
  // A fragment has no whole view.
  EXPECT_FALSE(Parse(Cut4(BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:53"), Payload(3000)), 0, 1480, true)));
}

TEST(IpReassembly, Ipv4OutOfOrderWithARepeat) {
  const auto whole = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  // The 8-byte UDP header plus 3000 bytes of payload. Cuts at 0, 1480 and 2960 leave a last piece
  // of 48 bytes, and each offset is a multiple of 8, as the IPv4 offset field requires.
  const std::size_t body = whole.size() - 20;  // 3008
  Reassembler r;
  EXPECT_FALSE(Feed(r, Cut4(whole, 2960, body - 2960, false)));
  EXPECT_FALSE(Feed(r, Cut4(whole, 1480, 1480, true)));
  EXPECT_FALSE(Feed(r, Cut4(whole, 1480, 1480, true)));  // an exact repeat is harmless
  EXPECT_GT(r.HeldBytes(), 0u);
  // The piece at offset 0 comes last. The total, 2960 + 48 = 3008, has been known since the first
  // call, so filling this gap completes the datagram.
  auto got = Feed(r, Cut4(whole, 0, 1480, true));
  ASSERT_TRUE(got);
  EXPECT_EQ(r.HeldBytes(), 0u);
  EXPECT_EQ(r.Datagrams(), 0u);
  ASSERT_EQ(got->size(), whole.size());
  // The joined header differs from the fragments' in length and fragment field, so its checksum
  // has to be new. Summed with its own checksum included, a correct header finishes to 0.
  EXPECT_EQ(Finish(Sum(std::span(*got).first(20))), 0);  // header checksum holds
  // The mask covers the more-fragments bit and the top five offset bits, and leaves out the
  // don't-fragment bit, 0x40.
  EXPECT_EQ(std::to_integer<int>((*got)[6]) & 0x3f, 0);  // no fragment bits left
  EXPECT_TRUE(std::equal(got->begin() + 20, got->end(), whole.begin() + 20));
  auto v = Parse(*got);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dport, 9);
  EXPECT_EQ(v->size - v->payload, 3000u);
}

TEST(IpReassembly, Ipv6TakesTheFragmentHeaderOut) {
  const auto whole = BuildUDP(FragAP("[fd00::1]:1000"), FragAP("[fd00::2]:9"), Payload(2500));
  // The fixed IPv6 header is 40 bytes, so 2508 remain: 1232 in the first piece and 1276 in the
  // last.
  const std::size_t body = whole.size() - 40;
  Reassembler r;
  EXPECT_FALSE(Feed(r, Cut6(whole, 1232, body - 1232, false)));
  auto got = Feed(r, Cut6(whole, 0, 1232, true));
  ASSERT_TRUE(got);
  // Byte equality also proves that the next-header and payload-length fields are back to their
  // values from before the cut.
  EXPECT_EQ(*got, whole);
  // An atomic fragment (offset 0, no more) is whole at once.
  auto atomic = Feed(r, Cut6(whole, 0, body, false, 7));
  ASSERT_TRUE(atomic);
  EXPECT_EQ(*atomic, whole);
  EXPECT_EQ(r.Datagrams(), 0u);
}

TEST(IpReassembly, OverlapsAndBadLengthsAreRefused) {
  const auto whole = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(4000));
  const std::size_t body = whole.size() - 20;  // 4008
  struct Case {
    const char* what;
    std::vector<std::tuple<std::size_t, std::size_t, bool>> first;  // offset, length, more
  };
  // In each case the first piece is accepted and the second refused. In the first, bytes 0 to 1479
  // are held and the new piece starts at 1472, so 8 bytes overlap. The two ends that conflict are
  // 2960 + 1048 = 4008 and 2960 + 1040 = 4000.
  const Case cases[] = {
      {"overlaps the previous piece", {{0, 1480, true}, {1472, 1480, true}}},
      {"overlaps the next piece", {{1480, 1480, true}, {8, 1480, true}}},
      {"same offset, other length", {{0, 1480, true}, {0, 1472, true}}},
      {"a piece past the last", {{2960, body - 2960, false}, {2960 + 1480, 8, true}}},
      {"two different ends", {{2960, body - 2960, false}, {2960, body - 2968, false}}},
      {"a last piece before one held", {{2960, 1040, true}, {1480, 1480, false}}},
      {"a middle piece not of 8-byte blocks", {{0, 1480, true}, {1480, 1479, true}}},
  };
  for (const auto& c : cases) {
    Reassembler r;
    for (const auto& [off, len, more] : c.first) EXPECT_FALSE(Feed(r, Cut4(whole, off, len, more))) << c.what;
    EXPECT_GE(r.Refused(), 1u) << c.what;
    // A refusal frees the bytes at once. The pieces sent next would make a full set by themselves,
    // so the refused datagram has to be remembered for them to be dropped too.
    EXPECT_EQ(r.HeldBytes(), 0u) << c.what;
    // What would have completed the datagram no longer does.
    for (std::size_t off = 0; off < body; off += 1480)
      EXPECT_FALSE(Feed(r, Cut4(whole, off, std::min<std::size_t>(1480, body - off), off + 1480 < body))) << c.what;
  }
  // A piece ending past the largest datagram is refused outright.
  Reassembler r;
  // The offset field counts 8-byte units, so 0x1fff is 8191 * 8 = 65528. With 1480 bytes the piece
  // would end at 67008. It is refused without leaving a table entry behind.
  auto big = Cut4(whole, 0, 1480, false);
  big[6] = std::byte{0x1f};  // offset 65528: it ends past 65535
  big[7] = std::byte{0xff};
  EXPECT_FALSE(Feed(r, big));
  EXPECT_EQ(r.Refused(), 1u);
  EXPECT_EQ(r.Datagrams(), 0u);
}

TEST(IpReassembly, BoundedPerSourceInAllAndInTime) {
  const auto whole = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  const auto other = BuildUDP(FragAP("10.0.0.3:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  const auto third = BuildUDP(FragAP("10.0.0.5:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  // The limits are small enough for a few 1480-byte pieces to reach each one in turn. A piece at
  // offset 0 counts 1500 bytes, because its 20-byte header is held as well.
  ReassemblyLimits limits;
  limits.max_source_datagrams = 2;
  limits.max_source_bytes = 3500;
  limits.max_held_bytes = 5000;
  limits.timeout = 30s;
  Reassembler r(limits);
  const Reassembler::Clock::time_point t0{};
  // Two datagrams of one source (1500 bytes each); the third is refused.
  EXPECT_FALSE(Feed(r, Cut4(whole, 0, 1480, true, 1), t0));
  EXPECT_FALSE(Feed(r, Cut4(whole, 0, 1480, true, 2), t0));
  EXPECT_FALSE(Feed(r, Cut4(whole, 0, 1480, true, 3), t0));
  EXPECT_EQ(r.Datagrams(), 2u);
  EXPECT_EQ(r.Refused(), 1u);
  // The source's bytes: one more piece would pass 3500; that datagram goes.
  EXPECT_FALSE(Feed(r, Cut4(whole, 1480, 1480, true, 1), t0));
  // The source holds 3000 bytes and 1480 more would make 4480. Datagram 1 gives up its 1500 bytes,
  // which leaves those of datagram 2.
  EXPECT_EQ(r.Refused(), 2u);
  EXPECT_EQ(r.HeldBytes(), 1500u);
  // The bytes of all sources: another source fits, a third passes 5000.
  EXPECT_FALSE(Feed(r, Cut4(other, 0, 1480, true, 1), t0));
  EXPECT_FALSE(Feed(r, Cut4(other, 1480, 1480, true, 1), t0));
  // 1500 from the first source plus 1500 + 1480 from the second.
  EXPECT_EQ(r.HeldBytes(), 4480u);
  // This source is far below its own limits, but 4480 + 1500 = 5980 passes the limit for all
  // sources.
  EXPECT_FALSE(Feed(r, Cut4(third, 0, 1480, true, 1), t0));
  EXPECT_EQ(r.Refused(), 3u);
  // After the timeout everything is let go.
  r.Expire(t0 + 31s);
  EXPECT_EQ(r.Datagrams(), 0u);
  EXPECT_EQ(r.HeldBytes(), 0u);
  // A piece arriving after its datagram timed out starts it anew.
  const auto small = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(2000));
  EXPECT_FALSE(Feed(r, Cut4(small, 0, 1480, true, 9), t0 + 32s));
  // This comes 38 s after the first piece, past the 30 s timeout. Expire is not called in between,
  // so Add itself has to discard the old datagram.
  EXPECT_FALSE(Feed(r, Cut4(small, 1480, 528, false, 9), t0 + 70s));
  EXPECT_EQ(r.Datagrams(), 1u);
  // Only the new piece counts: 2008 - 1480 = 528 bytes, with no header held until offset 0
  // arrives.
  EXPECT_EQ(r.HeldBytes(), 528u);
  EXPECT_TRUE(Feed(r, Cut4(small, 0, 1480, true, 9), t0 + 70s));
}

}  // namespace
}  // namespace zentra::common::ippacket
