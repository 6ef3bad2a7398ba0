/*
 * Computes 16-byte MD5 values and converts them to and from hexadecimal text and raw bytes. Both
 * readers check their input before they copy, so a failed call leaves the old value in place.
 */
#include "common/utils/hash.h"

#include "common/utils/hex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace zentra::common::utils {

HashType HashType::Of(std::span<const std::uint8_t> data) {
  HashType h;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h.md5_.data(), &len, EVP_md5(), nullptr);
  return h;
}

HashType HashType::Of(std::string_view data) {
  return Of(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

bool HashType::IsValid() const {
  return std::any_of(md5_.begin(), md5_.end(), [](std::uint8_t b) { return b != 0; });
}

std::string HashType::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : md5_) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<void> HashType::UnmarshalText(std::string_view text) {
  // Integer division lets 33 characters through (33 / 2 is 16); DecodeHex then fails on a bad
  // digit or the odd length, so the copy below has exactly 16 bytes.
  if (text.size() / 2 != 16) return Fail(Error("invalid hash length"));
  auto bytes = DecodeHex(text);
  if (!bytes) return Fail(bytes.error());
  std::memcpy(md5_.data(), bytes->data(), 16);
  return {};
}

Result<void> HashType::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() != 16) return Fail(Error("invalid hash length"));
  std::memcpy(md5_.data(), data.data(), 16);
  return {};
}

}  // namespace zentra::common::utils
