/*
 * Turns the semicolon-separated header text into four signed 64-bit figures, and those into a JSON
 * object. The header is lowercased and stripped of spaces before it is split, so keys match in any
 * case. An item whose value does not parse is logged and passed over, which leaves that figure at
 * 0 and the others intact.
 */
#include "adapter/provider/subscription.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/strings/strings.h"
#include "log/log.h"

namespace zentra::adapter::provider {

nlohmann::ordered_json SubscriptionInfo::ToJSON() const {
  return {{"Upload", Upload}, {"Download", Download}, {"Total", Total}, {"Expire", Expire}};
}

Result<std::int64_t> ParseSubscriptionValue(std::string_view text) {
  std::int64_t n = 0;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  // `from_chars` takes no leading plus sign, so one is stepped over first.
  const char* start = (b != e && *b == '+') ? b + 1 : b;
  // The whole text must be consumed: "12.7" stops at the dot here and goes on to the
  // floating-point attempt, which gives 12.
  if (auto [p, ec] = std::from_chars(start, e, n); ec == std::errc() && p == e && start != e) return n;
  double d = 0;
  if (auto [p, ec] = std::from_chars(start, e, d); ec == std::errc() && p == e && start != e && std::isfinite(d)) {
    const double t = std::trunc(d);
    // The upper bound is strict because the largest int64 rounds up to 2^63 as a double, which the
    // cast could not hold. "1.5e3" gives 1500, while "1e19" fails.
    if (t >= static_cast<double>(std::numeric_limits<std::int64_t>::min()) &&
        t < static_cast<double>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(t);
  }
  return Fail(Errorf("failed to parse value '{}'", text));
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text = common::strings::Lower(header);
  std::erase(text, ' ');
  SubscriptionInfo info;
  for (const auto& item : common::strings::Split(text, ';')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(item).substr(0, eq);
    auto v = ParseSubscriptionValue(std::string_view(item).substr(eq + 1));
    if (!v) {
      log::Warnln("[Provider] get subscription-userinfo: {}", v.error().Text());
      continue;
    }
    if (key == "upload") info.Upload = *v;
    else if (key == "download") info.Download = *v;
    else if (key == "total") info.Total = *v;
    else if (key == "expire") info.Expire = *v;
  }
  return info;
}

}  // namespace zentra::adapter::provider
