/*
 * Stores JSON as two compact texts, parsing the first again whenever the value is requested.
 */
#include "app/common/base/json_value.h"

#include <nlohmann/json.hpp>

namespace app::common {

JsonValue::JsonValue() : text_("null"), canonical_("null") {}

// Reparsing as nlohmann::json sorts the keys; text_ must be declared before canonical_, which is
// built from it.
JsonValue::JsonValue(const nlohmann::ordered_json& value)
    : text_(value.dump()), canonical_(nlohmann::json::parse(text_).dump()) {}

nlohmann::ordered_json JsonValue::value() const { return nlohmann::ordered_json::parse(text_); }

bool JsonValue::isNull() const { return text_ == "null"; }

}  // namespace app::common
