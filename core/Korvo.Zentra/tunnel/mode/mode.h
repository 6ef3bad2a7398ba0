#pragma once
// The tunnel's outbound mode and process-lookup mode, with their texts.

#include <cstdint>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::tunnel::mode {

/// How connections are routed: to the "GLOBAL" group, by the rules, or direct.
enum class TunnelMode : std::int32_t { Global = 0, Rule = 1, Direct = 2 };
/// "global", "rule", "direct"; "Unknown" for other values.
std::string_view String(TunnelMode m);
/// Lower-cases the text and accepts the three mode texts; "invalid mode" otherwise.
Result<TunnelMode> ParseTunnelMode(std::string_view text);

/// When the process behind a connection is looked up.
enum class FindProcessMode : std::int32_t { Strict = 0, Always = 1, Off = 2 };
/// "strict", "always", "off"; "Unknown" for other values.
std::string_view String(FindProcessMode m);
/// Lower-cases the text; "invalid find process mode" otherwise.
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);

}  // namespace zentra::tunnel::mode

namespace zentra::tunnel {
using mode::FindProcessMode;
using mode::TunnelMode;
}  // namespace zentra::tunnel
