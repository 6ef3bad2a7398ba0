#include "app/common/base/result.h"

#include <fmt/format.h>

namespace app::common::detail {

std::string resultText(std::string_view dataName, const std::optional<std::string>& data, enums::ResultType type,
                       const std::string& message) {
  return fmt::format("Result<{}>(data: {}, type: {}, message: {})", dataName, data.value_or("null"),
                     enums::toText(type), message);
}
std::string dataText(bool v) { return v ? "true" : "false"; }
std::string dataText(const JsonValue& v) { return v.canonical(); }

}  // namespace app::common::detail
