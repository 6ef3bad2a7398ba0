#include "common/ippacket/fragmentation.h"

#include <gtest/gtest.h>

#include "common/ippacket/fragments_testing.h"
#include "common/ippacket/reassembly.h"

namespace zentra::common::ippacket {
namespace {

using testing::Bytes;
using testing::Cut4;
using testing::FragAP;
using testing::Payload;

unsigned At(const Bytes& b, std::size_t i) { return std::to_integer<unsigned>(b[i]); }
unsigned At16(const Bytes& b, std::size_t i) { return At(b, i) << 8 | At(b, i + 1); }

std::vector<Bytes> Cut(const Bytes& pkt, std::size_t mtu, std::uint32_t id, bool* ok = nullptr) {
  std::vector<Bytes> pieces;
  std::vector<std::byte> scratch;
  const bool done = EmitFragmented(pkt, mtu, id, scratch,
                                   [&](std::span<const std::byte> f) { pieces.emplace_back(f.begin(), f.end()); });
  if (ok != nullptr) *ok = done;
  return pieces;
}

// Feeds every piece to a reassembler: the datagram once the last is in,
// none before.
std::optional<Bytes> Reassemble(const std::vector<Bytes>& pieces) {
  Reassembler r;
  std::optional<Bytes> whole;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto f = ParseFragment(pieces[i]);
    EXPECT_TRUE(f) << "piece " << i << " is no fragment";
    if (!f) return std::nullopt;
    auto got = r.Add(*f, {});
    EXPECT_EQ(got.has_value(), i + 1 == pieces.size()) << "piece " << i;
    if (got) whole = std::move(got);
  }
  return whole;
}

// What every piece of a cut must hold, read from its own headers: within
// the MTU, one identification, offsets that continue each other in 8-byte
// blocks, the more-fragments flag on all but the last, no don't-fragment,
// a header checksum that holds. IPv6: the fragment header lies at
// `frag_header_at`.
void ExpectPieces(const std::vector<Bytes>& pieces, std::size_t mtu, int version, std::uint32_t id,
                  std::size_t frag_header_at = 40) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    const Bytes& f = pieces[i];
    const bool last = i + 1 == pieces.size();
    EXPECT_LE(f.size(), mtu);
    std::size_t off = 0, data = 0;
    bool more = false;
    if (version == 4) {
      const std::size_t ihl = (At(f, 0) & 15) * 4;
      EXPECT_EQ(At16(f, 2), f.size());
      EXPECT_EQ(At16(f, 4), id & 0xffff);
      EXPECT_EQ(At(f, 6) & 0x40, 0u) << "don't-fragment on a piece";
      more = (At(f, 6) & 0x20) != 0;
      off = (At16(f, 6) & 0x1fff) * 8u;
      EXPECT_EQ(Finish(Sum(std::span(f).first(ihl))), 0);
      data = f.size() - ihl;
    } else {
      EXPECT_EQ(At(f, frag_header_at == 40 ? 6 : 40), 44u) << "the fragment header is not named";
      EXPECT_EQ(At16(f, 4), f.size() - 40);
      const std::size_t fh = frag_header_at;
      more = (At(f, fh + 3) & 1) != 0;
      off = At16(f, fh + 2) & ~7u;
      EXPECT_EQ(At16(f, fh + 4) << 16 | At16(f, fh + 6), id);
      data = f.size() - fh - 8;
    }
    EXPECT_EQ(off, next);
    EXPECT_EQ(more, !last);
    if (!last) {
      EXPECT_EQ(data % 8, 0u);
    }
    next = off + data;
  }
}

TEST(IpFragmentation, CutsAsAHostDoes) {
  struct Case {
    const char* what;
    const char* src;
    const char* dst;
    std::size_t payload;
    std::size_t mtu;
    std::size_t pieces;
  };
  const Case cases[] = {
      {"IPv4, 3,000 bytes into a 1,408 MTU", "10.0.0.2:5000", "10.0.0.1:9", 3000, 1408, 3},
      {"IPv4, the last piece as full as the others", "10.0.0.2:5000", "10.0.0.1:9", 2 * 1384 - 8, 1404, 2},
      {"IPv4, one byte past one packet", "10.0.0.2:5000", "10.0.0.1:9", 1408 - 28 + 1, 1408, 2},
      {"IPv4, the largest datagram", "10.0.0.2:5000", "10.0.0.1:9", kMaxUDPPayload4, 1408, 48},
      {"IPv4, the smallest MTU", "10.0.0.2:5000", "10.0.0.1:9", 100, 68, 3},
      {"IPv6, 3,000 bytes into a 1,280 MTU", "[fd00::2]:5000", "[fd00::1]:9", 3000, 1280, 3},
      {"IPv6, one byte past one packet", "[fd00::2]:5000", "[fd00::1]:9", 1408 - 48 + 1, 1408, 2},
      {"IPv6, the largest datagram", "[fd00::2]:5000", "[fd00::1]:9", kMaxUDPPayload6, 1408, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes whole = BuildUDP(FragAP(c.src), FragAP(c.dst), Payload(c.payload));
    const int version = std::string_view(c.src).front() == '[' ? 6 : 4;
    const std::uint32_t id = 0x8badf00d;
    bool ok = false;
    const auto pieces = Cut(whole, c.mtu, id, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(pieces.size(), c.pieces);
    ExpectPieces(pieces, c.mtu, version, id);
    auto joined = Reassemble(pieces);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->size(), whole.size());
    const std::size_t ip = version == 4 ? 20 : 0;  // IPv4: the flags differ, no fragment is left
    EXPECT_TRUE(std::equal(joined->begin() + ip, joined->end(), whole.begin() + ip));
    auto v = Parse(*joined);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size - v->payload, c.payload);
  }
}

TEST(IpFragmentation, WhatFitsGoesAsItIs) {
  for (const char* src : {"10.0.0.2:5000", "[fd00::2]:5000"}) {
    const char* dst = src[0] == '[' ? "[fd00::1]:9" : "10.0.0.1:9";
    const Bytes whole = BuildUDP(FragAP(src), FragAP(dst), Payload(1000));
    for (std::size_t mtu : {whole.size(), std::size_t{65535}}) {
      const auto pieces = Cut(whole, mtu, 1);
      ASSERT_EQ(pieces.size(), 1u) << src;
      EXPECT_EQ(pieces[0], whole) << src;  // don't-fragment kept on IPv4
    }
    // Bytes past the header's length are not sent.
    Bytes padded = whole;
    padded.resize(whole.size() + 5);
    const auto pieces = Cut(padded, whole.size(), 1);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], whole);
  }
}

TEST(IpFragmentation, RefusesWhatCannotBeCut) {
  const Bytes v4 = BuildUDP(FragAP("10.0.0.2:5000"), FragAP("10.0.0.1:9"), Payload(100));
  const Bytes v6 = BuildUDP(FragAP("[fd00::2]:5000"), FragAP("[fd00::1]:9"), Payload(100));
  Bytes short_ip = v4;
  short_ip.resize(60);  // shorter than its total length
  Bytes v6_fragment = testing::Cut6(v6, 0, 56, true);
  struct Case {
    const char* what;
    Bytes pkt;
    std::size_t mtu;
  };
  const Case cases[] = {
      {"IPv4: no room for 8 bytes", v4, 27},
      {"IPv6: no room for 8 bytes beside the fragment header", v6, 55},
      {"a packet shorter than its length", short_ip, 40},
      {"an IPv6 packet that is already a piece", v6_fragment, 80},
      {"no IP packet", Bytes(40, std::byte{0x35}), 30},
      {"nothing", Bytes{}, 30},
  };
  for (const auto& c : cases) {
    bool ok = true;
    const auto pieces = Cut(c.pkt, c.mtu, 1, &ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_TRUE(pieces.empty()) << c.what;
  }
  // The smallest MTUs that do carry them.
  EXPECT_FALSE(Cut(v4, 28, 1).empty());
  EXPECT_FALSE(Cut(v6, 56, 1).empty());
}

// IPv4 options: the first piece keeps them all, later ones only those
// marked to be copied.
TEST(IpFragmentation, Ipv4OptionsMarkedToBeCopiedRepeat) {
  Bytes whole = BuildUDP(FragAP("10.0.0.2:5000"), FragAP("10.0.0.1:9"), Payload(2000));
  // A record-route option (not copied, 7 bytes), a no-operation, and a
  // copied option of 4 bytes: 12 bytes of options.
  const std::uint8_t opts[12] = {7, 7, 4, 0, 0, 0, 0, 1, 0x94, 4, 0, 0};
  whole.insert(whole.begin() + 20, reinterpret_cast<const std::byte*>(opts),
               reinterpret_cast<const std::byte*>(opts) + 12);
  whole[0] = std::byte{0x48};
  whole[2] = static_cast<std::byte>(whole.size() >> 8);
  whole[3] = static_cast<std::byte>(whole.size());
  whole[10] = whole[11] = std::byte{0};
  const std::uint16_t c = Finish(Sum(std::span(whole).first(32)));
  whole[10] = static_cast<std::byte>(c >> 8);
  whole[11] = static_cast<std::byte>(c);
  const auto pieces = Cut(whole, 1000, 77);
  ASSERT_EQ(pieces.size(), 3u);
  ExpectPieces(pieces, 1000, 4, 77);
  EXPECT_EQ(At(pieces[0], 0), 0x48u);
  EXPECT_TRUE(std::equal(pieces[0].begin() + 20, pieces[0].begin() + 32, whole.begin() + 20));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_EQ(At(pieces[i], 0), 0x46u) << i;  // the copied option, padded to 4 bytes
    EXPECT_EQ(At(pieces[i], 20), 0x94u) << i;
  }
  auto joined = Reassemble(pieces);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(std::equal(joined->begin() + 20, joined->end(), whole.begin() + 20));
}

// An IPv6 hop-by-hop header goes in front of the fragment header of every
// piece.
TEST(IpFragmentation, Ipv6HopByHopHeaderRepeats) {
  Bytes whole = BuildUDP(FragAP("[fd00::2]:5000"), FragAP("[fd00::1]:9"), Payload(2500));
  const std::uint8_t hbh[8] = {17, 0, 1, 4, 0, 0, 0, 0};  // next: UDP; a PadN option
  whole.insert(whole.begin() + 40, reinterpret_cast<const std::byte*>(hbh),
               reinterpret_cast<const std::byte*>(hbh) + 8);
  whole[6] = std::byte{0};
  const std::size_t plen = whole.size() - 40;
  whole[4] = static_cast<std::byte>(plen >> 8);
  whole[5] = static_cast<std::byte>(plen);
  const auto pieces = Cut(whole, 1280, 0x01020304);
  ASSERT_EQ(pieces.size(), 3u);
  ExpectPieces(pieces, 1280, 6, 0x01020304, 48);
  for (const auto& f : pieces) {
    EXPECT_EQ(At(f, 6), 0u);
    EXPECT_EQ(At(f, 48), 17u);  // the fragment header names UDP
  }
  auto joined = Reassemble(pieces);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, whole);
}

// A piece cut again keeps its place in the datagram and the flag that more
// follow it.
TEST(IpFragmentation, Ipv4PieceCutAgainKeepsItsPlace) {
  const Bytes whole = BuildUDP(FragAP("10.0.0.2:5000"), FragAP("10.0.0.1:9"), Payload(3000));
  const std::size_t body = whole.size() - 20;
  const Bytes first = Cut4(whole, 0, 1480, true, 9);
  const Bytes second = Cut4(whole, 1480, 1480, true, 9);
  const Bytes third = Cut4(whole, 2960, body - 2960, false, 9);
  std::vector<Bytes> all = Cut(first, 576, 9);
  const auto again = Cut(second, 576, 9);
  all.insert(all.end(), again.begin(), again.end());
  all.push_back(third);
  ExpectPieces(all, 1500, 4, 9);
  auto joined = Reassemble(all);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(std::equal(joined->begin() + 20, joined->end(), whole.begin() + 20));
}

}  // namespace
}  // namespace zentra::common::ippacket
