#pragma once
// Enumerations of proxy and rule providers.

#include <cstdint>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::constant::provider {

/// Where a provider's content comes from.
enum class VehicleType : std::int64_t { File, HTTP, Compatible, Inline };
std::string_view String(VehicleType t);

enum class ProviderType : std::int64_t { Proxy, Rule };
std::string_view String(ProviderType t);

/// What a rule set holds.
enum class RuleBehavior : std::int64_t { Domain, IPCIDR, Classical };
std::string_view String(RuleBehavior b);
/// The one-byte code in binary rule-set headers: 0, 1, 2, or 255 for others.
std::uint8_t Byte(RuleBehavior b);
/// "domain", "ipcidr", "classical" (exact); "unsupported behavior type: %s".
Result<RuleBehavior> ParseBehavior(std::string_view text);

/// The file format of a rule set.
enum class RuleFormat : std::int64_t { YamlRule, TextRule, VktRule };
std::string_view String(RuleFormat f);
/// "" or "yaml", "text", "vkt" (exact); "unsupported format type: %s".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace zentra::constant::provider
