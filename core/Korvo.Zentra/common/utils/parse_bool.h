#pragma once
// Truth values as environment switches and option texts write them.

#include <optional>
#include <string_view>

namespace zentra::common::utils {

/// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
/// "false", "False" are false; anything else is neither.
std::optional<bool> ParseBool(std::string_view text);

/// Whether the environment variable is set to a true value.
bool EnvTrue(const char* name);

}  // namespace zentra::common::utils
