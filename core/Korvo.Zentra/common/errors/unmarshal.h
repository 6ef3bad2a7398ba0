#pragma once
// The one source of the JSON type-mismatch texts ("json: cannot unmarshal
// ..."), which the app shows and matches on: a JSON value of the wrong type
// read into a typed value or record field.

#include <string_view>

#include "common/errors/error.h"

namespace zentra {

/// "json: cannot unmarshal <got> into <target>": the bare form, for targets
/// that are neither a whole value nor a record field.
inline Error UnmarshalError(std::string_view got, std::string_view target) {
  return Errorf("json: cannot unmarshal {} into {}", got, target);
}

/// "json: cannot unmarshal <got> into Go value of type <want>": a whole value.
inline Error UnmarshalValueError(std::string_view got, std::string_view want) {
  return UnmarshalError(got, fmt::format("Go value of type {}", want));
}

/// "json: cannot unmarshal <got> into Go struct field <path> of type <want>":
/// one field of a record, `path` being "<record>.<field>".
inline Error UnmarshalFieldError(std::string_view got, std::string_view path, std::string_view want) {
  return UnmarshalError(got, fmt::format("Go struct field {} of type {}", path, want));
}

}  // namespace zentra
