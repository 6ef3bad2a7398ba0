#include "common/format/json_writer.h"

#include <cassert>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace zentra::common::format {
namespace {

// Whether the eight bytes of `v` are all printable ASCII other than '"' and
// '\\'.
inline bool PlainWord(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
  // A byte's high bit: 0x80 or above, below 0x20, or a zero byte of the
  // differences (a quote or a backslash).
  const std::uint64_t flagged =
      v | ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  return (flagged & kHigh) == 0;
}

// Whether the text is printable ASCII without '"' and '\\': written as it is.
// Eight bytes at a time, as nearly every text of a record is: a rest shorter
// than eight is read as the last eight bytes again, and a text shorter than
// eight is padded with a letter.
bool NeedsNoEscape(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  if (n == 0) return true;  // most texts of a record
  std::uint64_t v;
  if (n < 8) {
    // Two overlapping halves, or the first, middle and last byte: every byte
    // is looked at, some twice, without a call.
    if (n >= 4) {
      std::uint32_t low, high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      v = low | static_cast<std::uint64_t>(high) << 32;
    } else {
      v = 0x6161616161000000ULL |  // "aaaaa" above the three bytes
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    return PlainWord(v);
  }
  for (; n > 8; p += 8, n -= 8) {
    std::memcpy(&v, p, 8);
    if (!PlainWord(v)) return false;
  }
  std::memcpy(&v, p + n - 8, 8);
  return PlainWord(v);
}

// Copies the first and the last word of `n` bytes (sizeof(Word) <= n <=
// 2 * sizeof(Word)), overlapping in the middle.
template <class Word>
inline void CopyEnds(char* to, const char* from, std::size_t n) {
  Word head, tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies `n` bytes to `to`; texts of up to 16 bytes (nearly every key and
// value of a record) as overlapping words, without a call.
inline char* CopyShort(char* to, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    CopyEnds<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    CopyEnds<std::uint32_t>(to, from, n);
  } else if (n > 0) {
    const char first = from[0], middle = from[n / 2], last = from[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
  return to + n;
}

}  // namespace

IntText::IntText(std::int64_t value)
    : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr - digits_)) {}

JsonWriter JsonWriter::AsText() {
  JsonWriter w;
  w.as_text_ = true;
  w.out_ = '"';
  return w;
}

void JsonWriter::AppendEscaped(std::string_view text) {
  if (!as_text_) {
    out_ += text;
    return;
  }
  for (const char c : text) {
    if (c == '"' || c == '\\') out_ += '\\';
    out_ += c;
  }
}

void JsonWriter::Separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = false;
}

JsonWriter& JsonWriter::Open(char c) {
  Separate();
  out_ += c;
  return *this;
}

JsonWriter& JsonWriter::Close(char c) {
  out_ += c;
  need_comma_ = true;
  return *this;
}

void JsonWriter::AppendPlain(std::string_view value, bool key) {
  // The separator, the quoted text and a key's colon in one growth of the
  // text: a record is some fifty of these.
  const bool comma = need_comma_;
  const std::size_t quote = as_text_ ? 2 : 1;
  const std::size_t add = (comma ? 1 : 0) + 2 * quote + value.size() + (key ? 1 : 0);
  const std::size_t at = out_.size();
  // The size asked for, not the one handed in: this library may hand the
  // grown capacity instead.
  out_.resize_and_overwrite(at + add, [&](char* p, std::size_t) {
    char* w = p + at;
    if (comma) *w++ = ',';
    if (as_text_) *w++ = '\\';
    *w++ = '"';
    w = CopyShort(w, value.data(), value.size());
    if (as_text_) *w++ = '\\';
    *w++ = '"';
    if (key) *w = ':';
    return at + add;
  });
}

void JsonWriter::AppendNumber(std::string_view digits) {
  if (need_comma_) {
    const std::size_t at = out_.size(), add = digits.size() + 1;
    out_.resize_and_overwrite(at + add, [&](char* p, std::size_t) {
      p[at] = ',';
      std::memcpy(p + at + 1, digits.data(), digits.size());
      return at + add;
    });
  } else {
    out_ += digits;
  }
  need_comma_ = true;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (NeedsNoEscape(key)) {
    AppendPlain(key, true);
  } else {
    String(key);
    out_ += ':';
  }
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::PlainKey(std::string_view key) {
  assert(NeedsNoEscape(key));
  AppendPlain(key, true);
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::Field(std::string_view key, std::string_view value) {
  const JsonMember member{key, value};
  return Members({&member, 1});
}

JsonWriter& JsonWriter::String(std::string_view value) {
  if (NeedsNoEscape(value)) {
    AppendPlain(value, false);
  } else {
    Separate();
    // Escapes and UTF-8 checks exactly as the library's dump does them.
    AppendEscaped(nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Members(std::span<const JsonMember> members) {
  if (members.empty()) return *this;
  const std::size_t quote = as_text_ ? 2 : 1;
  // A comma before each member but the first, and before the first when a
  // value precedes it.
  std::size_t add = members.size() - 1 + (need_comma_ ? 1 : 0);
  for (const auto& m : members) {
    assert(NeedsNoEscape(m.key));
    if (!m.json && !NeedsNoEscape(m.value)) {
      // A text to escape: each member on its own, as written apart.
      for (const auto& each : members) {
        PlainKey(each.key);
        if (each.json) {
          AppendNumber(each.value);
        } else {
          String(each.value);
        }
      }
      return *this;
    }
    add += 2 * quote + m.key.size() + 1 + m.value.size() + (m.json ? 0 : 2 * quote);
  }
  const std::size_t at = out_.size();
  out_.resize_and_overwrite(at + add, [&](char* p, std::size_t) {
    char* w = p + at;
    const bool as_text = as_text_;
    auto quoted = [&](std::string_view text) {
      if (as_text) *w++ = '\\';
      *w++ = '"';
      w = CopyShort(w, text.data(), text.size());
      if (as_text) *w++ = '\\';
      *w++ = '"';
    };
    bool comma = need_comma_;
    for (const auto& m : members) {
      if (comma) *w++ = ',';
      comma = true;
      quoted(m.key);
      *w++ = ':';
      if (m.json) {
        w = CopyShort(w, m.value.data(), m.value.size());
      } else {
        quoted(m.value);
      }
    }
    return at + add;
  });
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  AppendNumber(IntText(value).View());
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  AppendNumber(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

}  // namespace zentra::common::format
