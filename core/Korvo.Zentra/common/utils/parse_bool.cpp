/*
 * Matches text against two fixed, case-exact spelling lists and reads environment switches through
 * the same match, so unset and unrecognised variables both count as false.
 */
#include "common/utils/parse_bool.h"

#include <cstdlib>

namespace zentra::common::utils {

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return std::nullopt;
}

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && ParseBool(v).value_or(false);
}

}  // namespace zentra::common::utils
