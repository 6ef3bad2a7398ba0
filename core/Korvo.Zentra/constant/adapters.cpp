#include "constant/adapters.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace zentra::constant {

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      return back() + "[" + front() + "]";
  }
}

namespace {

// RFC 3339 in UTC with the fraction's trailing zeros dropped (none when whole).
std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// Reads what FormatTime writes, and any RFC 3339 offset.
std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& s) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::int64_t frac_ns = 0;
  std::size_t i = static_cast<std::size_t>(consumed);
  if (i < s.size() && s[i] == '.') {
    std::int64_t scale = 100'000'000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      if (scale > 0) frac_ns += (s[i] - '0') * scale;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int hh = 0, mm = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = (s[i] == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
  } else if (i >= s.size() || (s[i] != 'Z' && s[i] != 'z')) {
    return std::nullopt;
  }
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(frac_ns)));
}

}  // namespace

void to_json(nlohmann::json& j, const DelayHistory& h) {
  j = nlohmann::json{{"time", FormatTime(h.time)}, {"delay", h.delay}};
}

void from_json(const nlohmann::json& j, DelayHistory& h) {
  h = {};
  if (auto it = j.find("time"); it != j.end() && it->is_string())
    if (auto t = ParseTime(it->get<std::string>())) h.time = *t;
  if (auto it = j.find("delay"); it != j.end() && it->is_number_unsigned()) {
    const auto d = it->get<std::uint64_t>();
    h.delay = d > 65535 ? 65535 : static_cast<std::uint16_t>(d);
  }
}

void to_json(nlohmann::json& j, const ProxyState& s) {
  j = nlohmann::json{{"alive", s.alive}, {"history", s.history}};
}

void from_json(const nlohmann::json& j, ProxyState& s) {
  s = {};
  if (auto it = j.find("alive"); it != j.end() && it->is_boolean()) s.alive = it->get<bool>();
  if (auto it = j.find("history"); it != j.end() && it->is_array()) s.history = it->get<std::vector<DelayHistory>>();
}

std::uint16_t LastDelay(const ProxyState* state) {
  if (state == nullptr || !state->alive || state->history.empty()) return kNoDelay;
  const std::uint16_t d = state->history.back().delay;
  return d == 0 ? kNoDelay : d;
}

}  // namespace zentra::constant
