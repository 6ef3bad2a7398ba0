#pragma once
// The JSON form of `Metadata` written straight as text, for the records made
// once per connection.

#include "common/format/json_writer.h"
#include "constant/metadata.h"

namespace zentra::constant {

/// Writes the object of `to_json` (metadata.h) as the next value.
void WriteJson(common::format::JsonWriter& w, const Metadata& m);

}  // namespace zentra::constant
