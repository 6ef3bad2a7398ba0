#include "common/strings/utf8.h"

namespace zentra::common::strings {
namespace {

// The length of the well-formed sequence at the start of `s` (not empty),
// or, as a negative number, that of its maximal ill-formed subsequence.
int SequenceAt(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -k;
  }
  return n;
}

// Where the first ill-formed sequence of `s` starts, or its size.
std::size_t FirstIllFormed(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const int n = SequenceAt(s.substr(i));
    if (n < 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

}  // namespace

bool IsValidUTF8(std::string_view s) { return FirstIllFormed(s) == s.size(); }

void MakeValidUTF8(std::string& s) {
  std::size_t i = FirstIllFormed(s);
  if (i == s.size()) return;
  std::string out(s, 0, i);
  out.reserve(s.size() + 8);
  const std::string_view v = s;
  while (i < v.size()) {
    const int n = SequenceAt(v.substr(i));
    if (n > 0) {
      out.append(v.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  s = std::move(out);
}

std::string ValidUTF8(std::string s) {
  MakeValidUTF8(s);
  return s;
}

}  // namespace zentra::common::strings
