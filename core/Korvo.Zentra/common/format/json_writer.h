#pragma once
// Compact JSON text written straight into a string, for records made often
// (one per connection): no document tree, no second pass. The text equals
// the JSON library's compact dump of the same document, invalid UTF-8
// replaced as that dump replaces it.

#include <cstdint>
#include <string>
#include <string_view>

namespace zentra::common::format {

class JsonWriter {
 public:
  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }
  /// The key of the next value in an object.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Null();

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  JsonWriter& Open(char c);
  JsonWriter& Close(char c);
  void Separate();
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace zentra::common::format
