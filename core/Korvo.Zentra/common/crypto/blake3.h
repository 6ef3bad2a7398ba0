#pragma once
// BLAKE3 in its three modes (plain hash, keyed hash, key derivation), with
// output of any length. A portable implementation: the protocols that use it
// hash short inputs (keys, salts, handshake transcripts).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zentra::common::crypto {

class Blake3 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kOutSize = 32;

  /// The plain hash.
  Blake3();
  /// The keyed hash under a 32-byte key.
  static Blake3 Keyed(std::span<const std::uint8_t, kKeySize> key);
  /// The key derivation for `context` (a fixed, application-wide text); the
  /// key material goes in through `Update`.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const std::uint8_t> data);
  /// Fills `out` (any length) with the output; the state is unchanged, so
  /// more input may follow.
  void Finalize(std::span<std::uint8_t> out) const;

 private:
  struct Chunk {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::size_t block_len = 0;
    std::size_t blocks_done = 0;
    std::uint32_t flags = 0;
  };
  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void PushCv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  Chunk chunk_;
  std::vector<std::array<std::uint32_t, 8>> stack_;
};

/// The 32-byte plain hash of `data`.
std::array<std::uint8_t, 32> Blake3Sum(std::span<const std::uint8_t> data);
/// Derives `out.size()` bytes for `context` from `material`.
void Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out);

}  // namespace zentra::common::crypto
