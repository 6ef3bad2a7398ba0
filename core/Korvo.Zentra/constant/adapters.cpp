/*
 * Formats connection chains, converts health records to and from JSON, and reduces a URL state to
 * one comparable delay; reading is lenient, with unusable fields left at their defaults.
 */
#include "constant/adapters.h"

#include <nlohmann/json.hpp>

#include "common/format/format.h"

namespace zentra::constant {

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      // {"node", "auto", "select"} gives "select[node]"; the middle entries are left out.
      return back() + "[" + front() + "]";
  }
}


void to_json(nlohmann::json& j, const DelayHistory& h) {
  j = nlohmann::json{{"time", common::format::TimeNano(h.time, true)}, {"delay", h.delay}};
}

void from_json(const nlohmann::json& j, DelayHistory& h) {
  h = {};
  if (auto it = j.find("time"); it != j.end() && it->is_string())
    if (auto t = common::format::ParseTime(it->get<std::string>())) h.time = *t;
  if (auto it = j.find("delay"); it != j.end() && it->is_number_unsigned()) {
    const auto d = it->get<std::uint64_t>();
    // Clamped before narrowing, which would otherwise wrap: 70000 becomes 65535, not 4464. A
    // negative number fails the unsigned test and leaves 0.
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
  // A failed test stores 0, which would otherwise compare as the fastest.
  return d == 0 ? kNoDelay : d;
}

}  // namespace zentra::constant
