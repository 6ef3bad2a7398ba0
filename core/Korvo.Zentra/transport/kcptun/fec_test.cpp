#include "transport/kcptun/fec.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>

namespace zentra::transport::kcptun {
namespace {

// Packets as the session hands them over: FEC header room, then KCP bytes.
std::vector<std::vector<std::uint8_t>> FecPackets(int n, std::mt19937& rng) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> p(kFecHeaderSizePlus2 + 24 + rng() % 1200);
    for (std::size_t k = kFecHeaderSizePlus2; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(rng());
    out.push_back(std::move(p));
  }
  return out;
}

TEST(Fec, HeadersAndGroupLayout) {
  FecEncoder enc(3, 2);
  std::mt19937 rng(1);
  auto packets = FecPackets(3, rng);
  std::vector<std::vector<std::uint8_t>> parity;
  for (auto& p : packets) parity = enc.Encode(p);
  // seqid 0, 1, 2 for data, 3 and 4 for parity; types 0xf1 and 0xf2; the size
  // field counts itself.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i][0], i);
    EXPECT_EQ(packets[i][4], 0xf1);
    EXPECT_EQ(packets[i][5], 0x00);
    EXPECT_EQ(packets[i][6] | packets[i][7] << 8, static_cast<int>(packets[i].size() - kFecHeaderSize));
  }
  ASSERT_EQ(parity.size(), 2u);
  std::size_t longest = 0;
  for (auto& p : packets) longest = std::max(longest, p.size() - kFecHeaderSize);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(parity[i][0], 3 + i);
    EXPECT_EQ(parity[i][4], 0xf2);
    EXPECT_EQ(parity[i].size(), kFecHeaderSize + longest);
  }
}

// Parity of data shards i*8+k+1 (8 bytes each), computed outside this code
// with Debian's Go Reed-Solomon package (golang-github-klauspost-reedsolomon-dev
// 1.9.13), whose default matrix the peers use.
TEST(Fec, ParityKnownAnswers) {
  struct Case {
    int data, parity;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {10, 3, {"5152535455565712", "595a5b5c5d5e5fc3", "6162636465666790"}},
      {3, 2, {"191a1b1c1d1e1f00", "21222324252627a8"}},
  };
  for (const auto& c : cases) {
    ReedSolomon rs(c.data, c.parity);
    std::vector<std::vector<std::uint8_t>> data(c.data, std::vector<std::uint8_t>(8));
    for (int i = 0; i < c.data; ++i)
      for (int k = 0; k < 8; ++k) data[i][k] = static_cast<std::uint8_t>(i * 8 + k + 1);
    std::vector<std::vector<std::uint8_t>> parity(c.parity, std::vector<std::uint8_t>(8));
    std::vector<std::span<const std::uint8_t>> in(data.begin(), data.end());
    std::vector<std::span<std::uint8_t>> out(parity.begin(), parity.end());
    rs.Encode(in, out);
    for (int p = 0; p < c.parity; ++p) {
      std::string hex;
      for (auto b : parity[p]) hex += fmt::format("{:02x}", b);
      EXPECT_EQ(hex, c.want[p]) << c.data << "/" << c.parity << " parity " << p;
    }
  }
}

TEST(Fec, LostDataComesBackFromParity) {
  std::mt19937 rng(7);
  for (const auto& [ds, ps] : {std::pair{10, 3}, std::pair{3, 2}, std::pair{1, 1}}) {
    FecEncoder enc(ds, ps);
    FecDecoder dec(ds, ps);
    auto packets = FecPackets(ds, rng);
    std::vector<std::vector<std::uint8_t>> wire;
    for (auto& p : packets) {
      auto parity = enc.Encode(p);
      wire.push_back(p);
      for (auto& q : parity) wire.push_back(std::move(q));
    }
    // Lose as many data packets as there are parity packets.
    std::vector<std::vector<std::uint8_t>> got;
    for (int i = 0; i < ds + ps; ++i) {
      if (i < ps) continue;
      for (auto& r : dec.Decode(wire[i])) got.push_back(std::move(r));
    }
    ASSERT_EQ(static_cast<int>(got.size()), ps) << ds << "/" << ps;
    for (int i = 0; i < ps; ++i) {
      EXPECT_EQ(got[i], std::vector<std::uint8_t>(packets[i].begin() + kFecHeaderSizePlus2, packets[i].end()));
    }
    // A group decodes once: repeats bring nothing.
    EXPECT_TRUE(dec.Decode(wire.back()).empty());
  }
}

TEST(Fec, MalformedShardsAreDropped) {
  FecDecoder dec(2, 1);
  EXPECT_TRUE(dec.Decode(std::vector<std::uint8_t>(5)).empty());
  // Parity for a group whose data shard is longer than the parity: nothing.
  std::vector<std::uint8_t> data(kFecHeaderSizePlus2 + 40, 1), parity(kFecHeaderSize + 10, 2);
  data[0] = 0;
  data[4] = 0xf1;
  parity[0] = 2;
  parity[4] = 0xf2;
  EXPECT_TRUE(dec.Decode(data).empty());
  EXPECT_TRUE(dec.Decode(parity).empty());
}

}  // namespace
}  // namespace zentra::transport::kcptun
