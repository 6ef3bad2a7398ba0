#include "app/common/base/utf8.h"

#include <cstdint>

namespace app::common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// The length of the well-formed sequence at `at`, or 0 with `bad` set to the
/// number of bytes that make up its ill-formed part (at least 1).
std::size_t sequenceAt(std::string_view s, std::size_t at, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= s.size()) {
      bad = i;
      return 0;
    }
    const std::uint8_t c = byte(at + i);
    const bool fits = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) {
      bad = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = sequenceAt(bytes, at, bad);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string validUtf8(std::string_view bytes) {
  std::size_t bad = 0;
  std::size_t at = 0;
  // Most text is well-formed: it is copied once, as it is.
  while (at < bytes.size()) {
    const std::size_t n = sequenceAt(bytes, at, bad);
    if (n == 0) break;
    at += n;
  }
  if (at == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, at));
  out.reserve(bytes.size() + 16);
  while (at < bytes.size()) {
    const std::size_t n = sequenceAt(bytes, at, bad);
    if (n == 0) {
      out += kReplacement;
      at += bad;
    } else {
      out.append(bytes.substr(at, n));
      at += n;
    }
  }
  return out;
}

}  // namespace app::common
