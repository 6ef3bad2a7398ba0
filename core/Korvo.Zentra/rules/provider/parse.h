#pragma once
// Readers of rule-set files: YAML with a "payload" (or "rules") list read a
// line at a time, plain text with one entry a line, and the zstd-compressed
// binary form that carries a ready-built domain set or prefix set.

#include <cstddef>
#include <string_view>

#include "constant/provider/provider.h"
#include "rules/provider/strategy.h"

namespace zentra::rules::provider {

using constant::provider::RuleFormat;

/// The first bytes of a decompressed binary rule set.
inline constexpr std::string_view kVktMagic{"VKT\x01", 4};
/// The most bytes a binary rule set may decompress to.
inline constexpr std::size_t kMaxVktSize = std::size_t{256} << 20;

/// Decompresses a whole zstd stream; more than `limit` bytes fail.
Result<std::string> DecompressBounded(std::string_view in, std::size_t limit = kMaxVktSize);

/// Resets `strategy` and fills it from `bytes` in `format`.
Result<StrategyPtr> RulesParse(std::string_view bytes, StrategyPtr strategy, RuleFormat format);

/// Reads the binary form into `strategy`; on failure the strategy is still
/// returned beside the error.
std::pair<StrategyPtr, Result<void>> RulesVktParse(std::string_view bytes, StrategyPtr strategy);

}  // namespace zentra::rules::provider
