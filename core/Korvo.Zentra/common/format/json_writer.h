#pragma once
// Compact JSON text written straight into a string, for records made often
// (one per connection): no document tree, no second pass. The text equals
// the JSON library's compact dump of the same document, invalid UTF-8
// replaced as that dump replaces it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zentra::common::format {

/// A member of an object for `JsonWriter::Members`: its key (a literal that
/// needs no escape) and its value, a text or, with `json` set, the JSON text
/// of a number or of null as it stands.
struct JsonMember {
  std::string_view key;
  std::string_view value;
  bool json = false;
};

/// The decimal text of an integer, held in place: a number's value for a
/// `JsonMember`.
class IntText {
 public:
  explicit IntText(std::int64_t value);
  std::string_view View() const { return {digits_, size_}; }

 private:
  char digits_[20];  // "-9223372036854775808"
  std::size_t size_;
};

class JsonWriter {
 public:
  JsonWriter() = default;
  /// A writer of the document as a JSON text value that holds it: quoted,
  /// its quotes and backslashes escaped, as the library's dump of the
  /// document's text as a string would be. A reply that carries a document
  /// as text is written in one pass.
  static JsonWriter AsText();

  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }
  /// The key of the next value in an object.
  JsonWriter& Key(std::string_view key);
  /// `Key` for a key the caller knows needs no escaping (a literal of
  /// letters): written without the look for characters to escape.
  JsonWriter& PlainKey(std::string_view key);
  JsonWriter& String(std::string_view value);
  /// `PlainKey(key).String(value)`: a field whose text needs no escape is
  /// written in one growth of the text.
  JsonWriter& Field(std::string_view key, std::string_view value);
  /// `PlainKey` and the value of each member, in order. When no text needs an
  /// escape (nearly always), in one growth of the text: a connection's
  /// record is some thirty members.
  JsonWriter& Members(std::span<const JsonMember> members);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Null();

  /// Room for `n` bytes of text before the writer grows.
  void Reserve(std::size_t n) { out_.reserve(n); }
  /// The text so far (an as-text writer's without its closing quote).
  const std::string& Text() const { return out_; }
  std::string Take() {
    if (as_text_) out_ += '"';
    return std::move(out_);
  }

 private:
  JsonWriter& Open(char c);
  JsonWriter& Close(char c);
  void Separate();
  // `value`, which needs no escape, quoted (a key with its colon after).
  void AppendPlain(std::string_view value, bool key);
  void AppendNumber(std::string_view digits);
  // Appends a text already escaped once, escaped again for an as-text writer.
  void AppendEscaped(std::string_view text);
  std::string out_;
  bool need_comma_ = false;
  bool as_text_ = false;
};

}  // namespace zentra::common::format
