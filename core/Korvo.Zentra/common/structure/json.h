#pragma once
// The JSON mode of the options decoder: a JSON object read into a record by
// the "json" entries of its field table, with the JSON library's texts for
// values of the wrong type ("json: cannot unmarshal ...", common/errors/
// unmarshal.h). The engine's action parameters are read through it.
//
// JSON types only (a number is no text, a text no number); null counts as
// absent; no key is required; the first error ends the decode. A text-coded
// field fails with its text reader's own error.

#include <string>
#include <string_view>

#include "common/structure/structure.h"

namespace zentra::common::structure {

/// How a record's texts name it.
struct JSONForm {
  /// The record in "into Go value of type <record>", when the document is
  /// not an object.
  std::string_view record;
  /// Fields in the record-field form ("Go struct field <record>.<key> of
  /// type <type>"); otherwise the bare form ("<key> of type <type>").
  bool struct_fields = true;
  /// A field holding a value of the wrong type keeps its default instead of
  /// failing the decode.
  bool lenient = false;
};

/// The failure of a text that is not JSON at all; its text is the JSON
/// reader's own.
inline const Error ErrNotJSON{"not JSON"};

/// The decoder of one form.
const Decoder& JSONDecoder(const JSONForm& form);

/// Reads `text` as one JSON object; a failure is `ErrNotJSON` or the
/// "Go value of type <record>" text.
Result<value::Map> ParseJSONObject(std::string_view text, std::string_view record);

/// Fills `out` from the JSON object in `text`.
template <Record T>
Result<void> DecodeJSON(std::string_view text, const JSONForm& form, T& out) {
  auto m = ParseJSONObject(text, form.record);
  if (!m) return Fail(m.error());
  std::vector<std::string> errs;
  JSONDecoder(form).DecodeFields(form.struct_fields ? std::string(form.record) : std::string(), *m, out, errs);
  if (!errs.empty()) return Fail(Error(errs.front()));
  return {};
}

}  // namespace zentra::common::structure
