#pragma once

// One day of the account's traffic as the panel keeps it
// ("/user/stat/getTrafficLog"). Reading never fails.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace app::models {

struct TrafficLog {
  std::int64_t u = 0;         // bytes uploaded
  std::int64_t d = 0;         // bytes downloaded
  std::int64_t recordAt = 0;  // the day, Unix seconds
  std::string serverRate = "1.0";  // the multiplier the server counted with

  static TrafficLog fromJson(const nlohmann::ordered_json& json);
  bool operator==(const TrafficLog&) const = default;
};

}  // namespace app::models
