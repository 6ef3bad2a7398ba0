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
  std::uint64_t v;
  if (n < 8) {
    v = 0x6161616161616161ULL;  // "aaaaaaaa"
    if (n > 0) std::memcpy(&v, p, n);
    return PlainWord(v);
  }
  for (; n > 8; p += 8, n -= 8) {
    std::memcpy(&v, p, 8);
    if (!PlainWord(v)) return false;
  }
  std::memcpy(&v, p + n - 8, 8);
  return PlainWord(v);
}

}  // namespace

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
    if (!value.empty()) std::memcpy(w, value.data(), value.size());
    w += value.size();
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
  assert(NeedsNoEscape(key));
  if (!NeedsNoEscape(value)) return PlainKey(key).String(value);
  const std::size_t quote = as_text_ ? 2 : 1;
  const std::size_t add = (need_comma_ ? 1 : 0) + 4 * quote + key.size() + 1 + value.size();
  const std::size_t at = out_.size();
  out_.resize_and_overwrite(at + add, [&](char* p, std::size_t) {
    char* w = p + at;
    auto quoted = [&](std::string_view text) {
      if (as_text_) *w++ = '\\';
      *w++ = '"';
      if (!text.empty()) std::memcpy(w, text.data(), text.size());
      w += text.size();
      if (as_text_) *w++ = '\\';
      *w++ = '"';
    };
    if (need_comma_) *w++ = ',';
    quoted(key);
    *w++ = ':';
    quoted(value);
    return at + add;
  });
  need_comma_ = true;
  return *this;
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

JsonWriter& JsonWriter::Int(std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  AppendNumber(std::string_view(digits, static_cast<std::size_t>(end - digits)));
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
