/*
 * Parses JSON text into the untyped map that the options decoder reads, and keeps the decoders for
 * it. ParseJSONObject checks the nesting depth, parses, insists on an object at the top and
 * converts the tree with FromJSON. JSONDecoder then supplies the decoder that fills a record from
 * that map.
 */
#include "common/structure/json.h"

#include <nlohmann/json.hpp>

#include "common/errors/unmarshal.h"

namespace zentra::common::structure {
namespace {

// The document as untyped values; integers keep their signedness as the
// JSON library reads them, so that a fraction is no integer.
Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    // The library reads -5 as signed and 5 as unsigned, so both cases are needed for whole
    // numbers.
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      value::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      value::Map m;
      for (const auto& [k, e] : j.items()) m.Set(k, FromJSON(e));
      return Value(std::move(m));
    }
    // JSON null ends up here and becomes the null value.
    default: return Value();
  }
}

}  // namespace

const Decoder& JSONDecoder(const JSONForm& form) {
  auto make = [](JSONTexts texts, bool lenient) {
    DecoderOptions o;
    o.TagKey = "json";
    o.ExactKeys = true;
    o.JSON = texts;
    o.Lenient = lenient;
    return Decoder(std::move(o));
  };
  // The record's name plays no part in the choice, so these four serve all records. They are built
  // once, on the first call, and the returned references stay valid afterwards.
  static const Decoder bare = make(JSONTexts::Bare, false), named = make(JSONTexts::StructField, false),
                       bare_lenient = make(JSONTexts::Bare, true), named_lenient = make(JSONTexts::StructField, true);
  if (form.lenient) return form.struct_fields ? named_lenient : bare_lenient;
  return form.struct_fields ? named : bare;
}

Result<value::Map> ParseJSONObject(std::string_view text, std::string_view record) {
  // The conversion below recurses: deep documents are refused first.
  if (!value::JSONDepthWithin(text))
    return Fail(Error::Wrap(fmt::format("JSON nesting deeper than {} levels", value::kMaxDepth), ErrNotJSON));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Wrap(e.what(), ErrNotJSON));
  }
  // null, numbers and arrays are valid JSON, so they get the "Go value" text and not ErrNotJSON.
  if (!j.is_object()) return Fail(UnmarshalValueError(j.type_name(), record));
  Value v = FromJSON(j);
  return std::move(*v.Get<value::Map>());
}

}  // namespace zentra::common::structure
