#pragma once
// The AEGIS-128L and AEGIS-256 AEADs (16-byte tags), built on the AES round.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::common::crypto {

/// AEGIS-128L: 16-byte key and nonce. AEGIS-256: 32-byte key and nonce.
class Aegis {
 public:
  enum class Kind { k128L, k256 };
  Aegis(Kind kind, std::span<const std::uint8_t> key);
  ~Aegis();
  std::size_t KeySize() const { return kind_ == Kind::k128L ? 16 : 32; }
  std::size_t NonceSize() const { return KeySize(); }
  /// Seals `plain` into `out` (`plain.size() + 16` bytes; may be in place).
  void Seal(std::uint8_t* out, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  /// Opens `sealed` into `out`; false when the tag does not match (then
  /// `out` holds nothing of the plaintext).
  bool Open(std::uint8_t* out, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  Kind kind_;
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace zentra::common::crypto
