/*
 * Reads one traffic record, converting each member by itself so that a bad one does not affect the
 * others.
 */
#include "app/models/traffic_log.h"

#include <nlohmann/json.hpp>

#include "app/models/safe_type_converter.h"

namespace app::models {

TrafficLog TrafficLog::fromJson(const nlohmann::ordered_json& json) {
  TrafficLog t;
  t.u = accountIntConversion(jsonMember(json, "u"));
  t.d = accountIntConversion(jsonMember(json, "d"));
  t.recordAt = accountIntConversion(jsonMember(json, "record_at"));
  // The rate stays text: a numeric 2 becomes "2".
  t.serverRate = SafeTypeConverter::safeToString(jsonMember(json, "server_rate")).value_or("1.0");
  return t;
}

}  // namespace app::models
