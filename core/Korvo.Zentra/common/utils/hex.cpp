/*
 * Decodes hexadecimal text two digits at a time and names the first bad byte in its error.
 */
#include "common/utils/hex.h"

#include <fmt/format.h>

namespace zentra::common::utils {
namespace {

// The byte as a code point U+0000..U+00FF, quoted in UTF-8 when printable.
Error InvalidByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", u);
  if (u >= 0x20 && u < 0x7f) {
    text += fmt::format(" '{}'", c);
  } else if (u >= 0xa1 && u != 0xad) {
    // Two-byte UTF-8 form: 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
    const char utf8[] = {static_cast<char>(0xc0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3f)), 0};
    text += fmt::format(" '{}'", utf8);
  }
  return Error(std::move(text));
}

}  // namespace

Result<std::string> DecodeHex(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0) return Fail(InvalidByte(text[2 * i]));
    if (lo < 0) return Fail(InvalidByte(text[2 * i + 1]));
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  // Checked after the pairs, so a bad digit anywhere wins over the odd length: "abz" reports 'z',
  // "abc" the length.
  if (text.size() % 2 != 0) {
    if (HexDigit(text.back()) < 0) return Fail(InvalidByte(text.back()));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace zentra::common::utils
