/*
 * Turns the provider enumerations into display text and configuration words back into enumerators.
 * The text functions share one bounds-checked table lookup, so a number outside the enumeration
 * gives "Unknown", while the parsers report an unmatched word as an error that quotes it.
 */
#include "constant/provider/provider.h"

#include <array>

namespace zentra::constant::provider {

namespace {
// Table order must follow the enumerators, since the value is the index. The table may be a
// temporary: the returned view points at a string literal, which outlives it.
template <std::size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& texts, auto e) {
  auto v = static_cast<std::int64_t>(e);
  if (v < 0 || static_cast<std::size_t>(v) >= N) return "Unknown";
  return texts[static_cast<std::size_t>(v)];
}
}  // namespace

std::string_view String(VehicleType t) {
  return Lookup(std::array<std::string_view, 4>{"File", "HTTP", "Compatible", "Inline"}, t);
}
std::string_view String(ProviderType t) { return Lookup(std::array<std::string_view, 2>{"Proxy", "Rule"}, t); }
std::string_view String(RuleBehavior b) {
  return Lookup(std::array<std::string_view, 3>{"Domain", "IPCIDR", "Classical"}, b);
}
std::string_view String(RuleFormat f) {
  return Lookup(std::array<std::string_view, 3>{"YamlRule", "TextRule", "VktRule"}, f);
}

std::uint8_t Byte(RuleBehavior b) {
  auto v = static_cast<std::int64_t>(b);
  // The range is tested before narrowing; otherwise 256 would wrap to 0 and pass for Domain.
  return v >= 0 && v <= 2 ? static_cast<std::uint8_t>(v) : 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return Fail(Errorf("unsupported behavior type: {}", text));
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "vkt") return RuleFormat::VktRule;
  return Fail(Errorf("unsupported format type: {}", text));
}

}  // namespace zentra::constant::provider
