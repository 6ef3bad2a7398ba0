/*
 * Holds the non-template side of the enumerations: colours, codes, kernel words, key usages and
 * error texts. Several functions cast between a member and its position, so the tables here and
 * the member order in the header must change together. Parsers return their error text as the
 * unexpected value, built by unsupportedValueMessage.
 */
#include "app/enum/enum.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace app::enums {
namespace {

constexpr std::uint32_t kGrey400 = 0xFFBDBDBD;
constexpr std::uint32_t kGrey700 = 0xFF616161;
constexpr std::uint32_t kOrangeAccent = 0xFFFFAB40;
constexpr std::uint32_t kRedAccent = 0xFFFF5252;

// `argb` with its HSL lightness lowered by `points` percent, alpha kept.
std::uint32_t darken(std::uint32_t argb, double points) {
  const double r = ((argb >> 16) & 0xFF) / 255.0, g = ((argb >> 8) & 0xFF) / 255.0, b = (argb & 0xFF) / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
  double h = 0;
  if (d > 0) {
    if (mx == r) {
      // Negative when blue exceeds green, as fmod keeps the sign; adding 360 below brings the hue
      // back into range.
      h = std::fmod((g - b) / d, 6.0);
    } else if (mx == g) {
      h = (b - r) / d + 2;
    } else {
      h = (r - g) / d + 4;
    }
    h *= 60;
    if (h < 0) h += 360;
  }
  double l = (mx + mn) / 2;
  // Greys have no saturation; the test also avoids 0 / 0 for black and white.
  const double s = d == 0 ? 0 : d / (1 - std::fabs(2 * l - 1));
  // For 0xFFFFAB40 and 10 points, lightness falls from about 0.625 to 0.525 and the result is
  // 0xFFFF950D.
  l = std::clamp(l - points / 100.0, 0.0, 1.0);
  const double c = (1 - std::fabs(2 * l - 1)) * s;
  const double x = c * (1 - std::fabs(std::fmod(h / 60, 2.0) - 1));
  const double m = l - c / 2;
  double rr = 0, gg = 0, bb = 0;
  // Each 60-degree sector decides which channel gets c and which gets x; the third stays 0 until m
  // is added to all three. A hue of 33.6 gives red c and green x.
  if (h < 60) { rr = c; gg = x; }
  else if (h < 120) { rr = x; gg = c; }
  else if (h < 180) { gg = c; bb = x; }
  else if (h < 240) { gg = x; bb = c; }
  else if (h < 300) { rr = x; bb = c; }
  else { rr = c; bb = x; }
  auto ch = [](double v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return (argb & 0xFF000000u) | ch(rr + m) << 16 | ch(gg + m) << 8 | ch(bb + m);
}

// Position i holds the word of the GroupType with value i; parseProfileType and kernelWord rely on
// it.
constexpr std::array<std::string_view, 5> kKernelWords = {"select", "url-test", "fallback", "load-balance", "relay"};

}  // namespace

std::string unsupportedValueMessage(std::string_view value, std::string_view supported) {
  return fmt::format("`{}` is not one of the supported values: {}", value, supported);
}

std::string missingValueMessage(std::string_view supported) {
  return fmt::format("A value must be provided. Supported values: {}", supported);
}

int resultTypeCode(ResultType t) { return t == ResultType::success ? 0 : -1; }

std::expected<ResultType, std::string> resultTypeFromCode(std::int64_t code) {
  if (code == 0) return ResultType::success;
  if (code == -1) return ResultType::error;
  return std::unexpected(unsupportedValueMessage(std::to_string(code), "0, -1"));
}

std::optional<std::uint32_t> color(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return kGrey400;
    case LogLevel::info: return std::nullopt;
    case LogLevel::warning: return darken(kOrangeAccent, 10);
    case LogLevel::error: return kRedAccent;
    case LogLevel::silent: return kGrey700;
  }
  // Reached only by a value outside the enumeration.
  return std::nullopt;
}

Mode next(Mode m) {
  const auto all = allMembers<Mode>();
  // The remainder wraps the last member: direct is 2, and (2 + 1) % 3 is 0, rule.
  return all[(static_cast<std::size_t>(m) + 1) % all.size()];
}

bool isComputedSelected(GroupType t) { return t == GroupType::URLTest || t == GroupType::Fallback; }

// The span views a static array, so it stays valid for the whole run.
std::span<const std::string_view> groupTypeValueList() { return EnumInfo<GroupType>::kMembers; }

std::expected<GroupType, std::string> parseProfileType(std::string_view word) {
  for (std::size_t i = 0; i < kKernelWords.size(); ++i) {
    if (kKernelWords[i] == word) return static_cast<GroupType>(i);
  }
  return std::unexpected(unsupportedValueMessage(word, "select, url-test, fallback, load-balance, relay"));
}

// Unchecked index: t must be a declared member.
std::string_view kernelWord(GroupType t) { return kKernelWords[static_cast<std::size_t>(t)]; }

// In the pairs the right key's usage is 4 above the left one's, as 0xE0 and 0xE4 for control.
std::vector<std::uint32_t> physicalKeys(KeyboardModifier m) {
  switch (m) {
    case KeyboardModifier::alt: return {0x000700E2, 0x000700E6};
    case KeyboardModifier::capsLock: return {0x00070039};
    case KeyboardModifier::control: return {0x000700E0, 0x000700E4};
    case KeyboardModifier::fn: return {0x00FF0003};  // vendor page of the built-in keyboard's fn key
    case KeyboardModifier::meta: return {0x000700E3, 0x000700E7};
    case KeyboardModifier::shift: return {0x000700E1, 0x000700E5};
  }
  return {};
}

}  // namespace app::enums
