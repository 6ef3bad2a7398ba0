/*
 * Expands a key into six 32-bit words per round and encrypts 16-byte blocks with additions,
 * rotations and XORs on four little-endian words. The constructor fills the round keys, and the
 * block function reads them in the same order. GCM runs the cipher forwards for sealing and
 * opening alike, so no block decryption is needed.
 */
#include "common/crypto/lea.h"

#include <bit>

namespace zentra::common::crypto {
namespace {

constexpr std::uint32_t kLeaDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                        0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};
constexpr int kLeaShift[6] = {1, 3, 6, 11, 13, 17};

std::uint32_t LeaLoad(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void LeaStore(std::uint32_t v, std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Lea::Lea(std::span<const std::uint8_t> key) {
  const int words = static_cast<int>(key.size() / 4);
  rounds_ = words == 4 ? 24 : words == 6 ? 28 : 32;
  std::uint32_t t[8] = {};
  for (int i = 0; i < words; ++i) t[i] = LeaLoad(key.data() + 4 * i);
  rk_.resize(static_cast<std::size_t>(rounds_) * 6);
  for (int i = 0; i < rounds_; ++i) {
    std::uint32_t* rk = rk_.data() + 6 * i;
    const std::uint32_t d = kLeaDelta[i % words];
    if (words == 4) {
      for (int j = 0; j < 4; ++j) t[j] = std::rotl(t[j] + std::rotl(d, i + j), kLeaShift[j]);
      // Repeating t[1] fills six slots from four state words, so Encrypt needs no case for the key
      // size.
      rk[0] = t[0], rk[1] = t[1], rk[2] = t[2], rk[3] = t[1], rk[4] = t[3], rk[5] = t[1];
    } else if (words == 6) {
      for (int j = 0; j < 6; ++j) rk[j] = t[j] = std::rotl(t[j] + std::rotl(d, i + j), kLeaShift[j]);
    } else {
      for (int j = 0; j < 6; ++j) {
        // Six of the eight words are updated per round, going round in a circle: round 0 takes
        // words 0 to 5, round 1 takes 6, 7, 0, 1, 2, 3.
        std::uint32_t& w = t[(6 * i + j) % 8];
        rk[j] = w = std::rotl(w + std::rotl(d, i + j), kLeaShift[j]);
      }
    }
  }
}

void Lea::Encrypt(const std::uint8_t in[16], std::uint8_t out[16]) const {
  std::uint32_t x0 = LeaLoad(in), x1 = LeaLoad(in + 4), x2 = LeaLoad(in + 8), x3 = LeaLoad(in + 12);
  for (int i = 0; i < rounds_; ++i) {
    const std::uint32_t* rk = rk_.data() + 6 * i;
    const std::uint32_t n0 = std::rotl((x0 ^ rk[0]) + (x1 ^ rk[1]), 9);
    const std::uint32_t n1 = std::rotr((x1 ^ rk[2]) + (x2 ^ rk[3]), 5);
    const std::uint32_t n2 = std::rotr((x2 ^ rk[4]) + (x3 ^ rk[5]), 3);
    x3 = x0, x0 = n0, x1 = n1, x2 = n2;
  }
  LeaStore(x0, out), LeaStore(x1, out + 4), LeaStore(x2, out + 8), LeaStore(x3, out + 12);
}

// The lambda captures this, so the object must not be copied or moved.
LeaGcm::LeaGcm(std::span<const std::uint8_t> key)
    : lea_(key), gcm_([this](const std::uint8_t in[16], std::uint8_t out[16]) { lea_.Encrypt(in, out); }) {}

}  // namespace zentra::common::crypto
