#pragma once
// Hexadecimal digits and text.

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::common::utils {

/// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The bytes of a hexadecimal text (either case). Fails with
/// "encoding/hex: invalid byte: U+0067 'g'" at the first byte that is not a
/// digit, else with "encoding/hex: odd length hex string" for an odd length.
Result<std::string> DecodeHex(std::string_view text);

}  // namespace zentra::common::utils
