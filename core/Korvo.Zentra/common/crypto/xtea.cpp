/*
 * Runs XTEA over single 8-byte blocks. The constructor folds the key and running sum into 64 table
 * words, two per cycle, and the block methods read that table forwards to encrypt and backwards to
 * decrypt.
 */
#include "common/crypto/xtea.h"

namespace zentra::common::crypto {
namespace {

constexpr std::uint32_t kXteaDelta = 0x9e3779b9;

std::uint32_t XteaLoad(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void XteaStore(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

Xtea::Xtea(std::span<const std::uint8_t, 16> key) {
  std::uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = XteaLoad(key.data() + 4 * i);
  std::uint32_t sum = 0;
  for (int i = 0; i < 32; ++i) {
    // The first half uses the sum before the delta is added, the second the sum after it. In the
    // first cycle that gives k[0], then 0x9e3779b9 + k[3], as bits 11 and 12 of that sum are both
    // set.
    table_[2 * i] = sum + k[sum & 3];
    sum += kXteaDelta;
    table_[2 * i + 1] = sum + k[(sum >> 11) & 3];
  }
}

void Xtea::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  std::uint32_t v0 = XteaLoad(in), v1 = XteaLoad(in + 4);
  for (int i = 0; i < 32; ++i) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ table_[2 * i];
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ table_[2 * i + 1];
  }
  XteaStore(out, v0);
  XteaStore(out + 4, v1);
}

void Xtea::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  std::uint32_t v0 = XteaLoad(in), v1 = XteaLoad(in + 4);
  for (int i = 31; i >= 0; --i) {
    // Encryption changed v1 last, from the final v0, so v1 must be restored before v0.
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ table_[2 * i + 1];
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ table_[2 * i];
  }
  XteaStore(out, v0);
  XteaStore(out + 4, v1);
}

}  // namespace zentra::common::crypto
