#pragma once
// The Ascon-128 and Ascon-128a AEADs (16-byte key, nonce and tag).

#include <array>
#include <cstdint>
#include <span>

namespace zentra::common::crypto {

class Ascon {
 public:
  enum class Kind { k128, k128a };
  Ascon(Kind kind, std::span<const std::uint8_t> key);
  ~Ascon();
  /// Seals `plain` into `out` (ciphertext, then the tag; may be in place).
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, 16> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  /// Opens `sealed` into `out`; false when the tag does not match.
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, 16> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  struct State;
  void Start(State& s, std::span<const std::uint8_t, 16> nonce, std::span<const std::uint8_t> aad) const;
  void Finish(State& s, std::uint8_t tag[16]) const;
  Kind kind_;
  std::uint64_t k0_ = 0, k1_ = 0;
};

}  // namespace zentra::common::crypto
