/*
 * Converts plans between the panel's JSON and Plan records, one at a time or as the list inside a
 * reply's "data". Reading returns either the record or an error with the path of the bad key;
 * PlanResponse runs Plan::fromJson on each item, stops at the first failure and puts the item's
 * index in front of that path. Writing goes the other way through the two toJson methods. One
 * table of key and member pairs drives both directions for most of the nullable integers.
 */
#include "app/models/plan.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/models/safe_type_converter.h"

namespace app::models {
namespace {

using nlohmann::ordered_json;

// Ties a JSON key to the Plan member that holds it, so a new optional integer needs one table row
// instead of a line in both fromJson and toJson.
struct OptionalKey {
  const char* key;
  std::optional<std::int64_t> Plan::*member;
};

// The optional integers in key order, for reading and writing alike.
constexpr OptionalKey kPrices[] = {
    {"month_price", &Plan::monthPrice},         {"quarter_price", &Plan::quarterPrice},
    {"half_year_price", &Plan::halfYearPrice},  {"year_price", &Plan::yearPrice},
    {"two_year_price", &Plan::twoYearPrice},    {"three_year_price", &Plan::threeYearPrice},
    {"onetime_price", &Plan::onetimePrice},     {"reset_price", &Plan::resetPrice},
    {"reset_traffic_method", &Plan::resetTrafficMethod}, {"capacity_limit", &Plan::capacityLimit},
};

// Both branches are wrapped in ordered_json because the conditional operator needs one common
// type. An absent value is written as null, so the key is still present in the output.
ordered_json orNull(const std::optional<std::int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

JsonResult<Plan> Plan::fromJson(const ordered_json& j) {
  // The empty path means the value itself is wrong, not a key in it; PlanResponse::fromJson relies
  // on this when it builds the full path.
  if (!j.is_object()) return std::unexpected(JsonError{"", "expected an object"});
  Plan p;
  p.id = requiredIntConversion(jsonMember(j, "id"));
  p.groupId = requiredIntConversion(jsonMember(j, "group_id"));
  p.transferEnable = safeIntConversion(jsonMember(j, "transfer_enable"));
  p.deviceLimit = safeIntConversion(jsonMember(j, "device_limit"));
  const auto& name = jsonMember(j, "name");
  // A null name fails as well, so the default name of Plan does not stand in for it here.
  if (!name.is_string()) return std::unexpected(JsonError{"name", "expected a text"});
  p.name = name.get<std::string>();
  p.speedLimit = safeIntConversion(jsonMember(j, "speed_limit"));
  p.show = flagConversion(jsonMember(j, "show"));
  p.sort = safeIntConversion(jsonMember(j, "sort"));
  p.renew = flagConversion(jsonMember(j, "renew"));
  const auto& content = jsonMember(j, "content");
  if (!content.is_null() && !content.is_string()) return std::unexpected(JsonError{"content", "expected a text"});
  if (content.is_string()) p.content = content.get<std::string>();
  for (const auto& k : kPrices) p.*k.member = safeIntConversion(jsonMember(j, k.key));
  p.createdAt = requiredIntConversion(jsonMember(j, "created_at"));
  p.updatedAt = requiredIntConversion(jsonMember(j, "updated_at"));
  return p;
}

ordered_json Plan::toJson() const {
  ordered_json j;
  j["id"] = id;
  j["group_id"] = groupId;
  j["transfer_enable"] = orNull(transferEnable);
  j["device_limit"] = orNull(deviceLimit);
  j["name"] = name;
  j["speed_limit"] = orNull(speedLimit);
  // Held as an integer but written as a boolean: 1 becomes true, 0 becomes false.
  j["show"] = show != 0;
  j["sort"] = orNull(sort);
  j["renew"] = renew != 0;
  j["content"] = content ? ordered_json(*content) : ordered_json(nullptr);
  for (const auto& k : kPrices) j[k.key] = orNull(this->*k.member);
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  return j;
}

JsonResult<PlanResponse> PlanResponse::fromJson(const ordered_json& json) {
  const auto& data = jsonMember(json, "data");
  if (!data.is_array()) return std::unexpected(JsonError{"data", "expected an array"});
  PlanResponse r;
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto p = Plan::fromJson(data[i]);
    if (!p) {
      auto e = p.error();
      // The dot is added just when the plan named a key: a bad name in the third plan gives
      // "data[2].name", while a third item that is no object gives "data[2]".
      e.path = fmt::format("data[{}]{}{}", i, e.path.empty() ? "" : ".", e.path);
      return std::unexpected(std::move(e));
    }
    r.data.push_back(std::move(*p));
  }
  return r;
}

ordered_json PlanResponse::toJson() const {
  ordered_json list = ordered_json::array();
  for (const auto& p : data) list.push_back(p.toJson());
  return {{"data", std::move(list)}};
}

}  // namespace app::models
