/*
 * Lets a receiver rebuild lost packets from parity sent along with the data. ReedSolomon does the
 * arithmetic over shards of equal length, using lookup tables and small matrices. FecEncoder
 * numbers each outgoing packet and returns parity once a group's data is complete; FecDecoder
 * sorts packets back into groups by that number and solves for the missing ones. Both ends need
 * the same data and parity counts, since the number alone tells where a shard belongs.
 */
#include "transport/kcptun/fec.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zentra::transport::kcptun {
namespace {

struct GfTables {
  std::uint8_t exp[512];
  std::uint8_t log[256];
  std::uint8_t mul[256][256];
  GfTables() {
    // x runs through the powers of 2 and is reduced by 0x11d when it outgrows a byte: 128 doubles
    // to 256, which becomes 29, so exp[8] is 29.
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    // Two logarithms add up to at most 508, so the doubled table spares mul a modulo 255.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    log[0] = 0;
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
  }
};
const GfTables& Gf() {
  static const GfTables t;
  return t;
}

std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) { return Gf().mul[a][b]; }
// For nonzero a only; a logarithm of 0 gives exp[255], which is 1 again. Invert calls it on a
// pivot it has found to be nonzero.
std::uint8_t GfInv(std::uint8_t a) { return Gf().exp[255 - Gf().log[a]]; }
std::uint8_t GfExp(std::uint8_t a, int n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  return Gf().exp[(Gf().log[a] * n) % 255];
}

using Matrix = std::vector<std::vector<std::uint8_t>>;

// The inverse of square `m` by Gauss-Jordan elimination; empty when singular.
Matrix Invert(Matrix m) {
  const std::size_t n = m.size();
  Matrix inv(n, std::vector<std::uint8_t>(n, 0));
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    while (p < n && m[p][c] == 0) ++p;
    if (p == n) return {};
    std::swap(m[p], m[c]);
    std::swap(inv[p], inv[c]);
    const std::uint8_t f = GfInv(m[c][c]);
    for (std::size_t j = 0; j < n; ++j) {
      m[c][j] = GfMul(m[c][j], f);
      inv[c][j] = GfMul(inv[c][j], f);
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      const std::uint8_t g = m[r][c];
      for (std::size_t j = 0; j < n; ++j) {
        m[r][j] ^= GfMul(g, m[c][j]);
        inv[r][j] ^= GfMul(g, inv[c][j]);
      }
    }
  }
  return inv;
}

// out ^= c * in, over the shorter of the two.
void MulAdd(std::uint8_t c, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (c == 0) return;
  const std::size_t n = std::min(in.size(), out.size());
  if (c == 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] ^= in[i];
    return;
  }
  const std::uint8_t* row = Gf().mul[c];
  for (std::size_t i = 0; i < n; ++i) out[i] ^= row[in[i]];
}

std::uint16_t FecLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t FecLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void FecPut16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void FecPut32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

namespace {
std::atomic<std::uint64_t> g_fec_recovered{0};
}  // namespace

std::uint64_t FecRecoveredTotal() { return g_fec_recovered.load(std::memory_order_relaxed); }

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const int total = data + parity;
  // A Vandermonde matrix, times the inverse of its top square: the data rows
  // become the identity and every square choice of rows stays invertible.
  Matrix vm(total, std::vector<std::uint8_t>(data));
  // Row r holds the powers of r, and the values of r must differ, which the byte cast allows for
  // up to 256 rows. With 1 data and 1 parity shard both rows are {1}, so parity is a plain copy.
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) vm[r][c] = GfExp(static_cast<std::uint8_t>(r), c);
  Matrix top(vm.begin(), vm.begin() + data);
  const Matrix inv = Invert(top);
  matrix_.assign(total, std::vector<std::uint8_t>(data, 0));
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) {
      std::uint8_t v = 0;
      for (int k = 0; k < data; ++k) v ^= GfMul(vm[r][k], inv[k][c]);
      matrix_[r][c] = v;
    }
}

void ReedSolomon::Encode(const std::vector<std::span<const std::uint8_t>>& data,
                         const std::vector<std::span<std::uint8_t>>& parity) const {
  for (int p = 0; p < parity_; ++p) {
    std::fill(parity[p].begin(), parity[p].end(), 0);
    for (int d = 0; d < data_; ++d) MulAdd(matrix_[data_ + p][d], data[d], parity[p]);
  }
}

// Solves with the first data_ shards present. With 3 data and 2 parity and shard 1 lost, rows is
// {0, 2, 3}; row 1 of the inverse then combines those three into shard 1.
bool ReedSolomon::ReconstructData(std::vector<std::vector<std::uint8_t>>& shards) const {
  std::vector<int> rows;
  std::size_t len = 0;
  for (int i = 0; i < data_ + parity_ && static_cast<int>(rows.size()) < data_; ++i) {
    if (shards[i].empty()) continue;
    rows.push_back(i);
    len = shards[i].size();
  }
  if (static_cast<int>(rows.size()) < data_) return false;
  Matrix sub(data_);
  for (int i = 0; i < data_; ++i) sub[i] = matrix_[rows[i]];
  const Matrix inv = Invert(sub);
  if (inv.empty()) return false;
  for (int d = 0; d < data_; ++d) {
    if (!shards[d].empty()) continue;
    std::vector<std::uint8_t> out(len, 0);
    for (int j = 0; j < data_; ++j) MulAdd(inv[d][j], shards[rows[j]], out);
    shards[d] = std::move(out);
  }
  return true;
}

// paws_ is the largest multiple of the group size that fits 32 bits, so numbering wraps at a group
// boundary: for 10 and 3 it is 330382099 * 13 = 4294967287.
FecEncoder::FecEncoder(int data, int parity)
    : rs_(data, parity),
      data_(data),
      shard_size_(data + parity),
      paws_(0xffffffffu / static_cast<std::uint32_t>(data + parity) * static_cast<std::uint32_t>(data + parity)) {}

std::vector<std::vector<std::uint8_t>> FecEncoder::Encode(std::span<std::uint8_t> packet) {
  FecPut32(packet.data(), next_);
  FecPut16(packet.data() + 4, kTypeData);
  next_ = (next_ + 1) % paws_;
  const auto shard = packet.subspan(kFecHeaderSize);
  FecPut16(shard.data(), static_cast<std::uint16_t>(shard.size()));
  // This copy is padded later for the parity sums, while the packet itself stays unpadded; the
  // size field lets the decoder strip the zeros.
  cache_.emplace_back(shard.begin(), shard.end());
  max_size_ = std::max(max_size_, shard.size());
  std::vector<std::vector<std::uint8_t>> out;
  if (static_cast<int>(cache_.size()) < data_) return out;
  std::vector<std::span<const std::uint8_t>> data;
  for (auto& s : cache_) {
    // Shards of 26, 40 and 30 bytes are padded to 40, which makes each parity packet 46 bytes with
    // its header.
    s.resize(max_size_, 0);
    data.emplace_back(s);
  }
  out.resize(shard_size_ - data_);
  std::vector<std::span<std::uint8_t>> parity;
  for (auto& p : out) {
    p.resize(kFecHeaderSize + max_size_);
    FecPut32(p.data(), next_);
    FecPut16(p.data() + 4, kTypeParity);
    next_ = (next_ + 1) % paws_;
    parity.emplace_back(p.data() + kFecHeaderSize, max_size_);
  }
  rs_.Encode(data, parity);
  cache_.clear();
  max_size_ = 0;
  return out;
}

FecDecoder::FecDecoder(int data, int parity) : rs_(data, parity), data_(data), shard_size_(data + parity) {}

std::vector<std::vector<std::uint8_t>> FecDecoder::Decode(std::span<const std::uint8_t> packet) {
  std::vector<std::vector<std::uint8_t>> out;
  // Leaves a shard of at least 2 bytes: enough for the size field, and not empty, as an empty slot
  // stands for a missing shard.
  if (packet.size() < kFecHeaderSizePlus2) return out;
  const std::uint32_t seq = FecLe32(packet.data());
  const auto shard = packet.subspan(kFecHeaderSize);
  // In groups of 13, number 17 belongs to the group starting at 13, at index 4.
  const std::uint32_t begin = seq - seq % static_cast<std::uint32_t>(shard_size_);
  const int index = static_cast<int>(seq - begin);
  auto [it, fresh] = groups_.try_emplace(begin);
  Group& g = it->second;
  if (fresh) {
    g.shards.resize(shard_size_);
    order_.push_back(begin);
    // Only the latest few groups can still be completed.
    constexpr std::size_t kKeptGroups = 16;
    // The group just added is at the back and so is not dropped, which keeps g valid.
    while (order_.size() > kKeptGroups) {
      groups_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Duplicates must not count towards present, and a finished group takes no more shards.
  if (g.done || !g.shards[index].empty()) return out;
  g.shards[index].assign(shard.begin(), shard.end());
  ++g.present;
  if (g.present < data_) return out;
  g.done = true;
  bool missing = false;
  for (int i = 0; i < data_; ++i) missing |= g.shards[i].empty();
  if (!missing) return out;
  // Every shard of a group is as long as its parity shards.
  std::size_t len = 0;
  // With data_ shards present and a data shard missing, at least one parity shard is here, so len
  // gets set.
  for (int i = data_; i < shard_size_; ++i)
    if (!g.shards[i].empty()) len = g.shards[i].size();
  std::vector<bool> had(data_);
  for (int i = 0; i < shard_size_; ++i) {
    auto& s = g.shards[i];
    if (i < data_) had[i] = !s.empty();
    if (!s.empty() && s.size() != len) {
      // A data shard may be shorter, as it travelled unpadded, and is filled up with zeros; other
      // mismatches drop the group.
      if (i >= data_ || s.size() > len) return out;
      s.resize(len, 0);
    }
  }
  if (!rs_.ReconstructData(g.shards)) return out;
  for (int i = 0; i < data_; ++i) {
    if (had[i]) continue;
    const auto& s = g.shards[i];
    const std::size_t size = FecLe16(s.data());
    // The size comes out of rebuilt bytes, so it is checked before use: 26 means 2 size bytes and
    // 24 KCP bytes, with the rest padding.
    if (size < 2 || size > s.size()) continue;
    out.emplace_back(s.begin() + 2, s.begin() + static_cast<std::ptrdiff_t>(size));
    g_fec_recovered.fetch_add(1, std::memory_order_relaxed);
  }
  g.shards.clear();
  g.shards.resize(shard_size_);
  return out;
}

}  // namespace zentra::transport::kcptun
