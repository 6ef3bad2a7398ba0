#include "common/utils/hash.h"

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
  if (text.size() / 2 != 16) return Fail(Error("invalid hash length"));
  if (text.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                         std::string("'") + bad + "'"));
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  md5_ = out;
  return {};
}

Result<void> HashType::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() != 16) return Fail(Error("invalid hash length"));
  std::memcpy(md5_.data(), data.data(), 16);
  return {};
}

}  // namespace zentra::common::utils
