/*
 * Converts between bytes and base64 text by moving bits through an integer accumulator, six per
 * character and eight per byte. The encoding value selects both the alphabet and whether padding
 * is written or demanded. Decode consumes characters up to the first '=', then checks the leftover
 * bits and finally the padding, so the earliest broken rule decides the reported position.
 */
#include "common/base64/base64.h"

#include <array>

namespace zentra::common::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Alphabet(Encoding e) { return e == Encoding::Std || e == Encoding::RawStd ? kStd : kURL; }
bool Padded(Encoding e) { return e == Encoding::Std || e == Encoding::URL; }

struct Table {
  std::array<signed char, 256> v{};
  explicit Table(std::string_view alpha) {
    // -1 marks bytes outside the alphabet; this includes line breaks and spaces, which Decode
    // therefore rejects.
    v.fill(-1);
    for (std::size_t i = 0; i < alpha.size(); ++i) v[static_cast<unsigned char>(alpha[i])] = static_cast<signed char>(i);
  }
};

const Table& TableFor(Encoding e) {
  // Both tables are built once, on the first call, and shared by later ones.
  static const Table std_table(kStd), url_table(kURL);
  return Alphabet(e) == kStd ? std_table : url_table;
}

Error Illegal(std::size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string Encode(std::string_view data, Encoding enc) {
  std::string_view a = Alphabet(enc);
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters, enough for the padded forms.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += a[n & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits, which is what Decode requires of the last character's
    // unused bits.
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    if (rest == 2) out += a[(n >> 6) & 63];
    if (Padded(enc)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Encoding enc) {
  const Table& t = TableFor(enc);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned acc = 0;
  int bits = 0, group = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') break;
    int v = t.v[c];
    if (v < 0) return Fail(Illegal(i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++group;
    // For "aGk" the values are 26, 6 and 36: after 'G' 12 bits are held, 'h' (104) is output and 4
    // bits stay; 'k' makes 10, giving 'i' and leaving 2.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
    if (group == 4) group = 0, acc = 0, bits = 0;
  }
  // A lone character holds six bits, too few for a byte.
  if (group == 1) return Fail(Illegal(i == text.size() ? i - 1 : i));
  // The last partial group must not carry set bits beyond its bytes.
  if (group > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Illegal(i - 1));
  if (i < text.size()) {
    // Padding: only in padded forms, exactly what completes the group, last.
    if (!Padded(enc) || group == 0) return Fail(Illegal(i));
    // The group is 2 or 3 here, since 0 and 1 have already failed.
    std::size_t need = group == 2 ? 2 : 1;
    for (std::size_t k = 0; k < need; ++k)
      if (i + k >= text.size() || text[i + k] != '=') return Fail(Illegal(i + k >= text.size() ? text.size() : i + k));
    if (i + need != text.size()) return Fail(Illegal(i + need));
  } else if (Padded(enc) && group != 0) {
    // Missing padding is reported one past the last byte, so unpadded "aGk" gives 3.
    return Fail(Illegal(text.size()));
  }
  return out;
}

}  // namespace zentra::common::base64
