/*
 * Checks the coalescer through what it writes: Segment builds synthetic frames, and Coalesced
 * feeds them in order to one Coalescer, flushes it and collects each sink call as one Frame. The
 * first test inspects the headers, checksums and payload of a joined run in both IP versions, the
 * second only the payload sizes that show where runs end. Segment leaves the checksums zero, so
 * the values verified are those Flush wrote.
 */
#include "listener/tun/coalesce.h"

#include <cstring>

#include <gtest/gtest.h>

#include "listener/tun/device.h"

namespace zentra::listener::tun::packet {
namespace {

namespace netip = common::netip;
using Frame = std::vector<std::byte>;

void CoPut16(Frame& f, std::size_t at, std::size_t v) {
  f[at] = static_cast<std::byte>((v >> 8) & 0xff);
  f[at + 1] = static_cast<std::byte>(v & 0xff);
}
std::size_t CoGet16(const Frame& f, std::size_t at) {
  return (std::to_integer<std::size_t>(f[at]) << 8) | std::to_integer<std::size_t>(f[at + 1]);
}
// Reads offload header fields, which are in host order, so CoGet16 would swap them on a
// little-endian machine.
std::uint16_t CoHost16(const Frame& f, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, f.data() + at, 2);
  return v;
}

// An offload frame (empty header) holding one TCP segment of `len` bytes.
Frame Segment(bool v6, std::uint32_t seq, std::size_t len, std::uint8_t flags = kAck, std::uint16_t sport = 1024) {
  const std::size_t ip = v6 ? 40 : 20;
  Frame f(kVnetHeaderSize + ip + 20 + len, std::byte{0});
  std::byte* p = f.data() + kVnetHeaderSize;
  const auto src = *netip::ParseAddr(v6 ? "fd00::2" : "198.18.0.2");
  const auto dst = *netip::ParseAddr(v6 ? "fd00::1" : "198.18.0.1");
  if (v6) {
    p[0] = std::byte{0x60};
    // The IPv6 length counts the TCP header and payload only; the IPv4 one below adds its own 20
    // bytes, hence 40.
    CoPut16(f, kVnetHeaderSize + 4, 20 + len);
    p[6] = std::byte{kTCP};
    p[7] = std::byte{64};
    std::memcpy(p + 8, src.data(), 16);
    std::memcpy(p + 24, dst.data(), 16);
  } else {
    // Version 4 and a header of five 32-bit words, which is the 20 bytes without options that Add
    // requires.
    p[0] = std::byte{0x45};
    CoPut16(f, kVnetHeaderSize + 2, 40 + len);
    p[6] = std::byte{0x40};
    p[8] = std::byte{64};
    p[9] = std::byte{kTCP};
    std::memcpy(p + 12, src.data(), 4);
    std::memcpy(p + 16, dst.data(), 4);
  }
  const std::size_t t = kVnetHeaderSize + ip;
  CoPut16(f, t, sport);
  CoPut16(f, t + 2, 40000);
  CoPut16(f, t + 4, seq >> 16);
  CoPut16(f, t + 6, seq & 0xffff);
  // The same in every segment, because a differing acknowledgement would keep two from joining.
  CoPut16(f, t + 10, 77);  // acknowledgement
  // Five 32-bit words: a TCP header without options.
  f[t + 12] = std::byte{0x50};
  f[t + 13] = std::byte{flags};
  CoPut16(f, t + 14, 512);
  // Each byte is the low byte of its own sequence number, so correctly joined segments form one
  // unbroken pattern.
  for (std::size_t i = 0; i < len; ++i) f[t + 20 + i] = static_cast<std::byte>((seq + i) & 0xff);
  return f;
}

// The pieces are copied inside the sink because they point into the coalescer's header block and
// the input frames, and the header block is reused by the next run. The inputs outlive the
// coalescer, as held payloads require.
std::vector<Frame> Coalesced(const std::vector<Frame>& in, std::size_t* joined = nullptr) {
  std::vector<Frame> out;
  Coalescer c([&](std::span<const iovec> parts) {
    Frame f;
    for (const auto& part : parts) {
      const auto* b = static_cast<const std::byte*>(part.iov_base);
      f.insert(f.end(), b, b + part.iov_len);
    }
    out.push_back(std::move(f));
  });
  for (const auto& f : in) {
    auto v = Parse(std::span(f).subspan(kVnetHeaderSize));
    EXPECT_TRUE(v);
    c.Add(f, *v);
  }
  // Writes a run that no later frame has ended.
  c.Flush();
  if (joined) *joined = c.Joined();
  return out;
}

TEST(TunCoalesce, ARunBecomesOneOffloadFrame) {
  for (bool v6 : {false, true}) {
    std::size_t joined = 0;
    // The third segment is shorter than 1000, so Add itself writes the run and the final Flush
    // finds nothing held. The payload is 1000 + 1000 + 500 = 2500 bytes.
    auto out = Coalesced({Segment(v6, 1000, 1000), Segment(v6, 2000, 1000), Segment(v6, 3000, 500)}, &joined);
    ASSERT_EQ(out.size(), 1u) << v6;
    EXPECT_EQ(joined, 1u);
    const Frame& f = out[0];
    const std::size_t ip = v6 ? 40 : 20;
    ASSERT_EQ(f.size(), kVnetHeaderSize + ip + 20 + 2500);
    EXPECT_EQ(std::to_integer<int>(f[0]), 1);          // checksum left partial
    EXPECT_EQ(std::to_integer<int>(f[1]), v6 ? 4 : 1);  // TCP over IPv6 / IPv4
    EXPECT_EQ(CoHost16(f, 2), ip + 20);
    EXPECT_EQ(CoHost16(f, 4), 1000);
    EXPECT_EQ(CoHost16(f, 6), ip);
    EXPECT_EQ(CoHost16(f, 8), 16);
    auto v = Parse(std::span(f).subspan(kVnetHeaderSize));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size, ip + 20 + 2500);
    if (!v6) {
      // A header summed together with its correct checksum finishes to zero. IPv6 has no header
      // checksum, so only IPv4 is checked.
      EXPECT_EQ(Finish(Sum(std::span(f).subspan(kVnetHeaderSize, 20))), 0);
    }
    // The payload runs on from the first sequence number.
    for (std::size_t i = 0; i < 2500; ++i)
      ASSERT_EQ(f[kVnetHeaderSize + v->payload + i], static_cast<std::byte>((1000 + i) & 0xff)) << i;
    // The pseudo-header's sum for the new length, for the kernel to finish.
    const auto p = std::span<const std::byte>(f).subspan(kVnetHeaderSize);
    // The addresses are 32 bytes at offset 8 in IPv6 and 8 bytes at offset 12 in IPv4; the
    // protocol and the TCP length of 2520 are added next.
    std::uint32_t pseudo = v6 ? Sum(p.subspan(8, 32)) : Sum(p.subspan(12, 8));
    pseudo += kTCP + 20 + 2500;
    EXPECT_EQ(CoGet16(f, kVnetHeaderSize + ip + 16), static_cast<std::uint16_t>(~Finish(pseudo)));
  }
}

TEST(TunCoalesce, WhatCannotJoinGoesOutInOrder) {
  struct Case {
    const char* what;
    std::vector<Frame> in;
    std::vector<std::size_t> sizes;  // payload bytes of each frame out
  };
  // In the push case the second segment joins before the run ends, giving 200, and the third
  // starts a new run. In the FIN case the run of 200 must leave before the empty FIN frame. The
  // larger segment is in sequence but exceeds the 100 bytes that fixed the run's segment size.
  const Case cases[] = {
      {"a gap in the sequence", {Segment(false, 0, 100), Segment(false, 200, 100)}, {100, 100}},
      {"a push ends the run", {Segment(false, 0, 100), Segment(false, 100, 100, kAck | 0x08), Segment(false, 200, 100)},
       {200, 100}},
      {"a short segment ends it", {Segment(false, 0, 100), Segment(false, 100, 50), Segment(false, 150, 100)},
       {150, 100}},
      {"a larger one starts anew", {Segment(false, 0, 100), Segment(false, 100, 200)}, {100, 200}},
      {"a FIN passes after the run", {Segment(false, 0, 100), Segment(false, 100, 100), Segment(false, 200, 0, kAck | kFin)},
       {200, 0}},
      {"another connection", {Segment(false, 0, 100), Segment(false, 100, 100, kAck, 1025)}, {100, 100}},
      {"bare acknowledgements", {Segment(false, 0, 0), Segment(false, 0, 0)}, {0, 0}},
      {"another family", {Segment(false, 0, 100), Segment(true, 100, 100)}, {100, 100}},
  };
  for (const auto& c : cases) {
    auto out = Coalesced(c.in);
    std::vector<std::size_t> sizes;
    for (const auto& f : out) {
      auto v = Parse(std::span(f).subspan(kVnetHeaderSize));
      ASSERT_TRUE(v) << c.what;
      // Payload size comes from the parsed headers, so a wrong length written by Flush would show
      // here too.
      sizes.push_back(v->size - v->payload);
    }
    EXPECT_EQ(sizes, c.sizes) << c.what;
  }
}

}  // namespace
}  // namespace zentra::listener::tun::packet
