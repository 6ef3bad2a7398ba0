/*
 * Turns hex test vectors into bytes and bytes back into lowercase hex, so the two undo each other
 * for even-length lowercase input.
 */
#pragma once
// Hexadecimal test vectors as bytes and back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::common::crypto::cryptotest {

// Pairs digits high nibble first; an odd trailing digit is dropped. Or-ing 0x20 folds case, so
// "4F" and "4f" both give 0x4f.
inline std::vector<std::uint8_t> Hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

inline std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace zentra::common::crypto::cryptotest
