// The YAML reader of configurations and subscriptions: any input gives a
// value or an error, within the depth and expansion bounds; read with its
// scalar texts noted, the same value.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/value/value.h"

namespace {

// The value as JSON text: two reads of ".nan" give values that compare
// unequal (NaN is not equal to itself) but the same text.
std::string Dump(const zentra::common::value::Value& v) {
  return zentra::common::value::ToJSON(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zentra::common::value::ParseYAML(text);
  zentra::common::value::ScalarTexts texts;
  auto noted = zentra::common::value::ParseYAML(text, texts);
  if (v.has_value() != noted.has_value() || (v && Dump(*v) != Dump(*noted))) std::abort();
  return 0;
}
