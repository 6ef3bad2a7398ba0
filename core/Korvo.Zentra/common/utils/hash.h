#pragma once
// The MD5 content hash by which providers and the cache recognise unchanged
// downloads.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::common::utils {

class HashType {
 public:
  /// The all-zero value: no hash at all.
  HashType() = default;
  /// The MD5 digest of the bytes.
  static HashType Of(std::span<const std::uint8_t> data);
  static HashType Of(std::string_view data);

  bool Equal(const HashType& o) const { return md5_ == o.md5_; }
  bool IsValid() const;
  static constexpr std::size_t Len() { return 16; }
  std::array<std::uint8_t, 16> Bytes() const { return md5_; }

  /// 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  /// Hexadecimal text of 32 digits (either case); "invalid hash length" when
  /// half the length is not 16.
  Result<void> UnmarshalText(std::string_view text);
  std::array<std::uint8_t, 16> MarshalBinary() const { return md5_; }
  /// Exactly 16 bytes; "invalid hash length" otherwise.
  Result<void> UnmarshalBinary(std::span<const std::uint8_t> data);

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  std::array<std::uint8_t, 16> md5_{};
};

}  // namespace zentra::common::utils
