// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/tun/reassembly.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "listener/tun/stack.h"
#include "testing/io_loop.h"
#include "testing/wait_until.h"

namespace zentra::listener::tun::packet {
namespace {

namespace netip = common::netip;
using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

// Dereferences without a check, so the text must be a valid address and port; IPv6 literals need
// their brackets.
AddrPort FragAP(const char* text) { return *netip::ParseAddrPort(text); }

// Byte i is (7i + 3) mod 256, so the pattern repeats only every 256 bytes. A cut at 1480 falls 200
// bytes into a period, so a piece put back in the wrong place shows up in a compare. A shorter
// payload is also a prefix of a longer one, which lets a receiver rebuild the expected bytes from
// the length alone.
Bytes Payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>(i * 7 + 3);
  return b;
}

// A piece of a whole IPv4 packet as a router would cut it.
Bytes Cut4(const Bytes& whole, std::size_t off, std::size_t len, bool more, std::uint16_t id = 0x1234) {
  // Takes the header as 20 bytes without options. `off` counts from the end of that header and
  // must be a multiple of 8, since the field below drops the remainder.
  Bytes f(whole.begin(), whole.begin() + 20);
  f.insert(f.end(), whole.begin() + 20 + static_cast<std::ptrdiff_t>(off),
           whole.begin() + 20 + static_cast<std::ptrdiff_t>(off + len));
  const std::size_t total = f.size();
  f[2] = static_cast<std::byte>(total >> 8);
  f[3] = static_cast<std::byte>(total);
  f[4] = static_cast<std::byte>(id >> 8);
  f[5] = static_cast<std::byte>(id);
  // The more-fragments flag sits above a 13-bit offset in units of 8 bytes: offset 1480 with more
  // to come gives 185 | 0x2000 = 0x20b9.
  const std::uint16_t field = static_cast<std::uint16_t>((more ? 0x2000 : 0) | (off / 8));
  f[6] = static_cast<std::byte>(field >> 8);
  f[7] = static_cast<std::byte>(field);
  // The checksum is summed over the header with its own field zero, so it is cleared first and
  // written last, after length, id and offset have changed.
  f[10] = f[11] = std::byte{0};
  const std::uint16_t c = Finish(Sum(std::span(f).first(20)));
  f[10] = static_cast<std::byte>(c >> 8);
  f[11] = static_cast<std::byte>(c);
  return f;
}

// The same for IPv6: a fragment header after the fixed header.
Bytes Cut6(const Bytes& whole, std::size_t off, std::size_t len, bool more, std::uint32_t id = 0xabcdef01) {
  Bytes f(whole.begin(), whole.begin() + 40);
  // The transport protocol moves into the fragment header, so it has to be read before 44, the
  // fragment header's number, takes its place.
  const std::uint8_t next = std::to_integer<std::uint8_t>(f[6]);
  f[6] = std::byte{44};
  // Here the offset fills the upper 13 bits and the more flag is the lowest. For a multiple of 8
  // the shifts cancel: offset 1232 with more to come gives 1232 | 1 = 1233.
  const std::uint16_t field = static_cast<std::uint16_t>(((off / 8) << 3) | (more ? 1 : 0));
  const std::byte fh[8] = {std::byte{next},
                           std::byte{0},
                           static_cast<std::byte>(field >> 8),
                           static_cast<std::byte>(field),
                           static_cast<std::byte>(id >> 24),
                           static_cast<std::byte>(id >> 16),
                           static_cast<std::byte>(id >> 8),
                           static_cast<std::byte>(id)};
  f.insert(f.end(), std::begin(fh), std::end(fh));
  f.insert(f.end(), whole.begin() + 40 + static_cast<std::ptrdiff_t>(off),
           whole.begin() + 40 + static_cast<std::ptrdiff_t>(off + len));
  // The IPv6 payload length leaves out the fixed header but counts the 8-byte fragment header: a
  // 1232-byte piece says 1240.
  const std::size_t plen = f.size() - 40;
  f[4] = static_cast<std::byte>(plen >> 8);
  f[5] = static_cast<std::byte>(plen);
  return f;
}

// Yields the whole datagram if this piece completed it. A packet that does not parse as a fragment
// fails the test here; otherwise the many EXPECT_FALSE(Feed(...)) checks would pass on a badly cut
// piece. With the default `now`, all pieces arrive at the same instant and no timeout plays a
// part.
std::optional<Bytes> Feed(Reassembler& r, const Bytes& pkt, Reassembler::Clock::time_point now = {}) {
  auto f = ParseFragment(pkt);
  EXPECT_TRUE(f.has_value());
  if (!f) return std::nullopt;
  return r.Add(*f, now);
}

TEST(TunReassembly, WholePacketsAreNoFragments) {
  const auto udp = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:53"), Payload(100));
  EXPECT_FALSE(ParseFragment(udp));
  EXPECT_TRUE(Parse(udp));
  // A fragment has no whole view.
  EXPECT_FALSE(Parse(Cut4(BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:53"), Payload(3000)), 0, 1480, true)));
}

TEST(TunReassembly, Ipv4OutOfOrderWithARepeat) {
  // The whole packet is 20 + 8 + 3000 = 3028 bytes. Its body is cut into 0-1480, 1480-2960 and a
  // last piece of 48 bytes, fed from the back.
  const auto whole = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  const std::size_t body = whole.size() - 20;  // 3008
  Reassembler r;
  EXPECT_FALSE(Feed(r, Cut4(whole, 2960, body - 2960, false)));
  EXPECT_FALSE(Feed(r, Cut4(whole, 1480, 1480, true)));
  EXPECT_FALSE(Feed(r, Cut4(whole, 1480, 1480, true)));  // an exact repeat is harmless
  EXPECT_GT(r.HeldBytes(), 0u);
  auto got = Feed(r, Cut4(whole, 0, 1480, true));
  ASSERT_TRUE(got);
  EXPECT_EQ(r.HeldBytes(), 0u);
  EXPECT_EQ(r.Datagrams(), 0u);
  ASSERT_EQ(got->size(), whole.size());
  EXPECT_EQ(Finish(Sum(std::span(*got).first(20))), 0);  // header checksum holds
  // The mask takes in the more flag (0x20) and the top five offset bits (0x1f), leaving the
  // don't-fragment bit out of the check.
  EXPECT_EQ(std::to_integer<int>((*got)[6]) & 0x3f, 0);  // no fragment bits left
  // Cut4 writes its own id and checksum, so the headers are checked by their rules above and only
  // the bodies are compared byte for byte.
  EXPECT_TRUE(std::equal(got->begin() + 20, got->end(), whole.begin() + 20));
  auto v = Parse(*got);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dport, 9);
  EXPECT_EQ(v->size - v->payload, 3000u);
}

TEST(TunReassembly, Ipv6TakesTheFragmentHeaderOut) {
  const auto whole = BuildUDP(FragAP("[fd00::1]:1000"), FragAP("[fd00::2]:9"), Payload(2500));
  const std::size_t body = whole.size() - 40;
  Reassembler r;
  EXPECT_FALSE(Feed(r, Cut6(whole, 1232, body - 1232, false)));
  auto got = Feed(r, Cut6(whole, 0, 1232, true));
  ASSERT_TRUE(got);
  // Full equality means that the next-header value and the payload length were restored too, not
  // just the 2508 body bytes joined.
  EXPECT_EQ(*got, whole);
  // An atomic fragment (offset 0, no more) is whole at once.
  auto atomic = Feed(r, Cut6(whole, 0, body, false, 7));
  ASSERT_TRUE(atomic);
  EXPECT_EQ(*atomic, whole);
  EXPECT_EQ(r.Datagrams(), 0u);
}

TEST(TunReassembly, OverlapsAndBadLengthsAreRefused) {
  const auto whole = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(4000));
  const std::size_t body = whole.size() - 20;  // 4008
  struct Case {
    const char* what;
    std::vector<std::tuple<std::size_t, std::size_t, bool>> first;  // offset, length, more
  };
  // Each case feeds pieces that contradict one another. In the first, 0-1480 and 1472-2952 share 8
  // bytes; in the fifth, one last piece ends the body at 4008 and the other at 4000.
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
    // A refusal also lets go of the pieces accepted before it. The datagram itself must stay
    // marked as refused: the loop below feeds a full, correct set with the same id and still gets
    // nothing.
    EXPECT_EQ(r.HeldBytes(), 0u) << c.what;
    // What would have completed the datagram no longer does.
    for (std::size_t off = 0; off < body; off += 1480)
      EXPECT_FALSE(Feed(r, Cut4(whole, off, std::min<std::size_t>(1480, body - off), off + 1480 < body))) << c.what;
  }
  // A piece ending past the largest datagram is refused outright.
  Reassembler r;
  // The offset is patched in afterwards because Cut4 could not copy bytes from there: 0x1fff * 8 =
  // 65528, and 1480 more bytes end at 67008.
  auto big = Cut4(whole, 0, 1480, false);
  big[6] = std::byte{0x1f};  // offset 65528: it ends past 65535
  big[7] = std::byte{0xff};
  EXPECT_FALSE(Feed(r, big));
  EXPECT_EQ(r.Refused(), 1u);
  EXPECT_EQ(r.Datagrams(), 0u);
}

TEST(TunReassembly, BoundedPerSourceInAllAndInTime) {
  const auto whole = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  const auto other = BuildUDP(FragAP("10.0.0.3:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  const auto third = BuildUDP(FragAP("10.0.0.5:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  ReassemblyLimits limits;
  // The limits are small enough that a few pieces reach each of them in turn: first the datagram
  // count, then one source's bytes, then the bytes of all sources.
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
  EXPECT_EQ(r.Refused(), 2u);
  // A first piece counts with its IP header (1480 + 20), a later one only with its body. Datagram
  // 1 would have brought the source to 3000 + 1480 = 4480, so it goes and datagram 2 keeps its
  // 1500.
  EXPECT_EQ(r.HeldBytes(), 1500u);
  // The bytes of all sources: another source fits, a third passes 5000.
  EXPECT_FALSE(Feed(r, Cut4(other, 0, 1480, true, 1), t0));
  EXPECT_FALSE(Feed(r, Cut4(other, 1480, 1480, true, 1), t0));
  // 1500 from the first source plus 1500 + 1480 from this one. A first piece of the third source
  // would make 5980.
  EXPECT_EQ(r.HeldBytes(), 4480u);
  EXPECT_FALSE(Feed(r, Cut4(third, 0, 1480, true, 1), t0));
  EXPECT_EQ(r.Refused(), 3u);
  // After the timeout everything is let go.
  r.Expire(t0 + 31s);
  EXPECT_EQ(r.Datagrams(), 0u);
  EXPECT_EQ(r.HeldBytes(), 0u);
  // A piece arriving after its datagram timed out starts it anew.
  const auto small = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(2000));
  EXPECT_FALSE(Feed(r, Cut4(small, 0, 1480, true, 9), t0 + 32s));
  // The first piece is 38 seconds old by now, past the 30-second limit, although Expire was not
  // called in between. Add must notice that itself, or this last piece would complete a stale
  // datagram.
  EXPECT_FALSE(Feed(r, Cut4(small, 1480, 528, false, 9), t0 + 70s));
  EXPECT_EQ(r.Datagrams(), 1u);
  EXPECT_EQ(r.HeldBytes(), 528u);
  EXPECT_TRUE(Feed(r, Cut4(small, 0, 1480, true, 9), t0 + 70s));
}

// Keeps the first datagram of each flow.
class FirstDatagram final : public StackHandler {
 public:
  Task<Result<void>> NewConnection(common::net::ConnPtr conn, bridge::InboundContext) override {
    (void)conn->Close();
    co_return Result<void>{};
  }
  // Reads once and returns, which drops the connection and so closes the flow: each flow adds at
  // most one size.
  Task<Result<void>> NewPacketConnection(common::net::PacketConnPtr conn, bridge::InboundContext) override {
    std::vector<std::byte> buf(65536);
    auto got = co_await conn->ReadFrom(buf);
    if (got) {
      std::lock_guard lock(mu);
      sizes.push_back(got->size);
      ok = ok && std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size),
                            Payload(got->size).begin());
    }
    co_return Result<void>{};
  }
  // An empty control tells the stack to answer an echo request itself.
  Task<Result<std::optional<component::dialer::Control>>> PrepareConnection(std::string, netip::Addr,
                                                                           netip::Addr) override {
    co_return std::optional<component::dialer::Control>();
  }
  std::mutex mu;
  std::vector<std::size_t> sizes;
  bool ok = true;
};

TEST(TunReassembly, TheStackHandsOnWholeDatagrams) {
  auto handler = std::make_shared<FirstDatagram>();
  StackOptions o;
  o.Handler = handler;
  auto s = *NewStack("system", std::move(o));
  ASSERT_TRUE(s->Start());
  // The reassembler has no lock and belongs to the stack's context, so packets are injected there
  // and not from the test's thread.
  auto inject = [&](Bytes p) { zentra::testing::RunIn(s->Context().get_executor(), [&] { s->Inject(p); }); };
  const auto v4 = BuildUDP(FragAP("10.0.0.1:1000"), FragAP("10.0.0.2:9"), Payload(3000));
  const auto v6 = BuildUDP(FragAP("[fd00::1]:1000"), FragAP("[fd00::2]:9"), Payload(2000));
  // The pieces of two datagrams are interleaved, and both first pieces, which carry the UDP ports,
  // are held back. No flow can exist until they arrive.
  inject(Cut4(v4, 1480, 1480, true));
  inject(Cut6(v6, 1232, v6.size() - 40 - 1232, false));
  inject(Cut4(v4, 2960, v4.size() - 20 - 2960, false));
  EXPECT_GT(s->Counters().fragment_bytes, 0u);
  EXPECT_EQ(s->Counters().udp_flows, 0u);
  inject(Cut4(v4, 0, 1480, true));
  inject(Cut6(v6, 0, 1232, true));
  // Overlapping pieces never make a datagram.
  inject(Cut4(v4, 0, 1480, true, 77));
  // Starts 8 bytes before the end of the piece above, so the pair is refused and its bytes let go;
  // the counters below rely on both.
  inject(Cut4(v4, 1472, v4.size() - 20 - 1472, false, 77));
  (void)zentra::testing::WaitUntil([&] {
    std::lock_guard lock(handler->mu);
    return handler->sizes.size() >= 2;
  });
  const auto c = s->Counters();
  EXPECT_EQ(c.reassembled, 2u);
  EXPECT_EQ(c.fragments_refused, 1u);
  EXPECT_EQ(c.fragment_bytes, 0u);
  // A refused fragment has its own counter; `dropped` counts packets that are neither a whole
  // packet nor a fragment.
  EXPECT_EQ(c.dropped, 0u);
  {
    std::lock_guard lock(handler->mu);
    // The two flows' handlers may finish in either order.
    std::sort(handler->sizes.begin(), handler->sizes.end());
    EXPECT_EQ(handler->sizes, (std::vector<std::size_t>{2000, 3000}));
    EXPECT_TRUE(handler->ok);
  }
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace zentra::listener::tun::packet
