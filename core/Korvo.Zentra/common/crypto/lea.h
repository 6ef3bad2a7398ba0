#pragma once
// LEA, the 128-bit block cipher of KS X 3246 with 128-, 192- and 256-bit keys,
// and LEA-GCM: GCM (12-byte nonce, 16-byte tag) over it.

#include <cstdint>
#include <span>
#include <vector>

#include "common/crypto/ghash.h"

namespace zentra::common::crypto {

class Lea {
 public:
  /// `key` is 16, 24 or 32 bytes long.
  explicit Lea(std::span<const std::uint8_t> key);
  void Encrypt(const std::uint8_t in[16], std::uint8_t out[16]) const;

 private:
  int rounds_ = 0;
  std::vector<std::uint32_t> rk_;  // six words a round
};

class LeaGcm {
 public:
  static constexpr std::size_t kNonceSize = 12, kTagSize = 16;
  explicit LeaGcm(std::span<const std::uint8_t> key);
  LeaGcm(const LeaGcm&) = delete;
  LeaGcm& operator=(const LeaGcm&) = delete;
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const {
    gcm_.Seal(out, nonce, aad, plain);
  }
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const {
    return gcm_.Open(out, nonce, aad, sealed);
  }

 private:
  Lea lea_;
  GcmMode gcm_;
};

}  // namespace zentra::common::crypto
