#include "common/format/json_writer.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace zentra::common::format {
namespace {

// Whether the text is printable ASCII without '"' and '\\': written as it is.
// Eight bytes at a time, as nearly every text of a record is.
bool NeedsNoEscape(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
    // A byte's high bit: 0x80 or above, below 0x20, or a zero byte of the
    // differences (a quote or a backslash).
    const std::uint64_t flagged = v | ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) |
                                  ((backslash - kOnes) & ~backslash);
    if ((flagged & kHigh) != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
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

JsonWriter& JsonWriter::Key(std::string_view key) {
  String(key);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  Separate();
  if (NeedsNoEscape(value)) {
    const std::string_view quote = as_text_ ? "\\\"" : "\"";
    out_ += quote;
    out_ += value;
    out_ += quote;
  } else {
    // Escapes and UTF-8 checks exactly as the library's dump does them.
    AppendEscaped(nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  Separate();
  out_ += std::to_string(value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  Separate();
  out_ += std::to_string(value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

}  // namespace zentra::common::format
