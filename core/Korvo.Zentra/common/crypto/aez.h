#pragma once
// AEZ (version 5): the wide-block enciphering scheme used as an AEAD. Keys of
// any length (48 bytes are used as they are, others go through BLAKE2b-384),
// a tweak of nonce and associated-data strings, and a stretch of `tau`
// zero bytes as the authenticator. Its rounds are AES rounds.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/crypto/aes_round.h"

namespace zentra::common::crypto {

class Aez {
 public:
  static constexpr std::size_t kKeySize = 48, kNonceSize = 16, kTagSize = 16;
  explicit Aez(std::span<const std::uint8_t> key);
  ~Aez();

  using Strings = std::vector<std::span<const std::uint8_t>>;
  /// AEZ-hash of the tweak (`tau_bits`, nonce, then `ad`).
  Block16 Hash(std::span<const std::uint8_t> nonce, const Strings& ad, std::size_t tau_bits) const;
  /// AEZ-prf: `size` bytes under `delta`.
  std::vector<std::uint8_t> Prf(const Block16& delta, std::size_t size) const;
  /// `plain.size() + tau` bytes.
  std::vector<std::uint8_t> Encrypt(std::span<const std::uint8_t> nonce, const Strings& ad, std::size_t tau,
                                    std::span<const std::uint8_t> plain) const;
  std::optional<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> nonce, const Strings& ad,
                                                   std::size_t tau, std::span<const std::uint8_t> sealed) const;

  /// The AEAD form: a 16-byte nonce, associated data as one string (none
  /// when empty), 16 bytes of expansion.
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  Block16 E(int j, std::size_t i, const Block16& x) const;
  void Encipher(const Block16& delta, std::span<const std::uint8_t> in, std::uint8_t* out, bool decipher) const;
  void Tiny(const Block16& delta, std::span<const std::uint8_t> in, std::uint8_t* out, bool decipher) const;
  void Core(const Block16& delta, std::span<const std::uint8_t> in, std::uint8_t* out, bool decipher) const;
  Block16 i_{}, j_{}, l_{};
  // 0J to 7J, 0L to 7L, and I doubled 0 to 64 times (enough for a 16 KiB
  // message; longer ones double on from the last).
  std::array<Block16, 8> j_mul_{}, l_mul_{};
  std::array<Block16, 65> i_pow_{};
};

}  // namespace zentra::common::crypto
