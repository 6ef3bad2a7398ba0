/*
 * Supplies the non-template helpers behind Result's text form and hash.
 */
#include "app/common/base/result.h"

#include <fmt/format.h>

namespace app::common::detail {

std::string resultText(std::string_view dataName, const std::optional<std::string>& data, enums::ResultType type,
                       const std::string& message) {
  // Absent data prints as null.
  return fmt::format("Result<{}>(data: {}, type: {}, message: {})", dataName, data.value_or("null"),
                     enums::toText(type), message);
}
std::string dataText(bool v) { return v ? "true" : "false"; }
std::string dataText(const JsonValue& v) { return v.canonical(); }
std::size_t dataHash(bool v) { return std::hash<bool>{}(v); }
// Hashing the canonical text keeps the hash in step with equality, so key order does not matter.
std::size_t dataHash(const JsonValue& v) { return std::hash<std::string>{}(v.canonical()); }
std::size_t resultHash(std::optional<std::size_t> data, enums::ResultType type, const std::string& message) {
  // The added constant keeps data that hashes to 0 apart from no data, which starts at 0.
  std::size_t h = data ? *data + 0x9e3779b97f4a7c15ULL : 0;
  for (std::size_t v : {static_cast<std::size_t>(type), std::hash<std::string>{}(message)}) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

}  // namespace app::common::detail
