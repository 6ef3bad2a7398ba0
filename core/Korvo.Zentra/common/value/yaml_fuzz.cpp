// The YAML reader of configurations and subscriptions: any input gives a
// value or an error, within the depth and expansion bounds.
#include <nlohmann/json.hpp>

#include "common/value/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = zentra::common::value::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) (void)zentra::common::value::ToJSON(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
