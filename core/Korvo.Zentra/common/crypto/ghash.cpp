#include "common/crypto/ghash.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zentra::common::crypto {

GhashBlock GhashMul(const GhashBlock& x, const GhashBlock& y) {
  GhashBlock z{}, v = y;
  for (int i = 0; i < 128; ++i) {
    if (x[i / 8] >> (7 - i % 8) & 1) {
      for (int b = 0; b < 16; ++b) z[b] ^= v[b];
    }
    const bool lsb = v[15] & 1;
    for (int b = 15; b > 0; --b) v[b] = static_cast<std::uint8_t>(v[b] >> 1 | v[b - 1] << 7);
    v[0] >>= 1;
    if (lsb) v[0] ^= 0xe1;
  }
  return z;
}

void Ghash::Update(std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); i += 16) {
    const std::size_t n = std::min<std::size_t>(16, data.size() - i);
    for (std::size_t b = 0; b < n; ++b) y_[b] ^= data[i + b];
    y_ = GhashMul(y_, h_);
  }
}

GcmMode::GcmMode(BlockFn encrypt) : encrypt_(std::move(encrypt)) {
  const std::uint8_t zero[16] = {};
  encrypt_(zero, h_.data());
}

GhashBlock GcmMode::Tag(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> cipher) const {
  Ghash g(h_);
  g.Update(aad);
  g.Update(cipher);
  std::uint8_t lens[16];
  const std::uint64_t a = aad.size() * 8, c = cipher.size() * 8;
  for (int i = 0; i < 8; ++i) {
    lens[7 - i] = static_cast<std::uint8_t>(a >> (8 * i));
    lens[15 - i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  g.Update(lens);
  std::uint8_t j0[16] = {}, ej0[16];
  std::memcpy(j0, nonce.data(), 12);
  j0[15] = 1;
  encrypt_(j0, ej0);
  GhashBlock tag = g.Sum();
  for (int i = 0; i < 16; ++i) tag[i] ^= ej0[i];
  return tag;
}

void GcmMode::Ctr(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> in,
                  std::uint8_t* out) const {
  std::uint8_t ctr[16] = {}, ks[16];
  std::memcpy(ctr, nonce.data(), 12);
  std::uint32_t n = 2;  // block 1 masks the tag
  for (std::size_t off = 0; off < in.size(); off += 16, ++n) {
    ctr[12] = static_cast<std::uint8_t>(n >> 24);
    ctr[13] = static_cast<std::uint8_t>(n >> 16);
    ctr[14] = static_cast<std::uint8_t>(n >> 8);
    ctr[15] = static_cast<std::uint8_t>(n);
    encrypt_(ctr, ks);
    const std::size_t take = std::min<std::size_t>(16, in.size() - off);
    for (std::size_t i = 0; i < take; ++i) out[off + i] = in[off + i] ^ ks[i];
  }
}

void GcmMode::Seal(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                   std::span<const std::uint8_t> plain) const {
  Ctr(nonce, plain, out);
  const GhashBlock tag = Tag(nonce, aad, std::span<const std::uint8_t>(out, plain.size()));
  std::memcpy(out + plain.size(), tag.data(), 16);
}

bool GcmMode::Open(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                   std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < 16) return false;
  const auto body = sealed.first(sealed.size() - 16);
  const GhashBlock tag = Tag(nonce, aad, body);
  if (sodium_memcmp(tag.data(), sealed.data() + body.size(), 16) != 0) return false;
  Ctr(nonce, body, out);
  return true;
}

}  // namespace zentra::common::crypto
