// The JSON reader of config.json: any input gives a value or an error.
#include <nlohmann/json.hpp>

#include "common/value/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zentra::common::value::JSONDepthWithin(text);
  auto v = zentra::common::value::ParseJSON(text);
  if (v) (void)zentra::common::value::ToJSON(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
