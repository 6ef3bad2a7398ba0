#pragma once
// AES-GCM-SIV (RFC 8452) with 16- or 32-byte keys, 12-byte nonces and
// 16-byte tags. The AES blocks come from OpenSSL (AES-NI where present);
// POLYVAL is computed here.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::common::crypto {

class AesGcmSiv {
 public:
  /// `key` is 16 or 32 bytes.
  explicit AesGcmSiv(std::span<const std::uint8_t> key);
  ~AesGcmSiv();
  /// Seals `plain` into `out` (`plain.size() + 16` bytes; may be in place).
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  /// Opens `sealed` into `out`; false when the tag does not match.
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  std::vector<std::uint8_t> key_;
};

}  // namespace zentra::common::crypto
