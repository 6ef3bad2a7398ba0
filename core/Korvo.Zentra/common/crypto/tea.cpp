/*
 * Runs TEA over single 8-byte blocks, with the key words loaded once in the constructor. Each loop
 * pass does two half cycles, so a round count of 64 gives 32 passes, and decryption undoes the
 * passes last to first.
 */
#include "common/crypto/tea.h"

namespace zentra::common::crypto {
namespace {

constexpr std::uint32_t kTeaDelta = 0x9e3779b9;

std::uint32_t TeaLoad(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void TeaStore(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

Tea::Tea(std::span<const std::uint8_t, 16> key, int rounds) : rounds_(rounds) {
  for (int i = 0; i < 4; ++i) k_[i] = TeaLoad(key.data() + 4 * i);
}

void Tea::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  std::uint32_t v0 = TeaLoad(in), v1 = TeaLoad(in + 4), sum = 0;
  for (int i = 0; i < rounds_ / 2; ++i) {
    sum += kTeaDelta;
    v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
    v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
  }
  TeaStore(out, v0);
  TeaStore(out + 4, v1);
}

void Tea::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  std::uint32_t v0 = TeaLoad(in), v1 = TeaLoad(in + 4);
  // Starts from the sum the last encryption pass used, modulo 2^32: 32 passes give 0xc6ef3720.
  std::uint32_t sum = kTeaDelta * static_cast<std::uint32_t>(rounds_ / 2);
  for (int i = 0; i < rounds_ / 2; ++i) {
    // v1 goes first because encryption changed it last, using the new v0. The sum drops only after
    // both halves, as both used the same one.
    v1 -= ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
    v0 -= ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
    sum -= kTeaDelta;
  }
  TeaStore(out, v0);
  TeaStore(out + 4, v1);
}

}  // namespace zentra::common::crypto
