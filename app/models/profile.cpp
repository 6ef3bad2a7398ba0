/*
 * Maps profiles and their nested records to and from JSON through one field table per record, and
 * answers two questions about a profile: which override rules are in force and whether a refresh
 * is due. The record macros bind each table to its type and supply the shared members such as
 * fromJson and toJson. The order of entries in a table is the order of keys in the written JSON.
 */
#include "app/models/profile.h"

#include "app/models/json_codec.h"

namespace app::models {
namespace {

using codec::field;
using codec::required;

const auto kSubscriptionInfo = codec::table<SubscriptionInfo>(
    "SubscriptionInfo", field("upload", &SubscriptionInfo::upload), field("download", &SubscriptionInfo::download),
    field("total", &SubscriptionInfo::total), field("expire", &SubscriptionInfo::expire));

const auto kOverrideRule = codec::table<OverrideRule>("OverrideRule", field("type", &OverrideRule::type),
                                                     field("overrideRules", &OverrideRule::overrideRules),
                                                     field("addedRules", &OverrideRule::addedRules));

const auto kOverrideData =
    codec::table<OverrideData>("OverrideData", field("enable", &OverrideData::enable), field("rule", &OverrideData::rule));

// Entries marked required make the read fail when the key is missing; the others then keep the
// default of their member.
const auto kProfile = codec::table<Profile>(
    "Profile", required("id", &Profile::id), field("label", &Profile::label),
    field("currentGroupName", &Profile::currentGroupName), field("url", &Profile::url),
    field("lastUpdateDate", &Profile::lastUpdateDate), required("autoUpdateDuration", &Profile::autoUpdateDuration),
    field("subscriptionInfo", &Profile::subscriptionInfo), field("autoUpdate", &Profile::autoUpdate),
    field("selectedMap", &Profile::selectedMap), field("unfoldSet", &Profile::unfoldSet),
    field("overrideData", &Profile::overrideData));

}  // namespace

APP_MODELS_DEFINE_RECORD(SubscriptionInfo, kSubscriptionInfo)
APP_MODELS_DEFINE_RECORD(OverrideRule, kOverrideRule)
APP_MODELS_DEFINE_RECORD(OverrideData, kOverrideData)
APP_MODELS_DEFINE_RECORD(Profile, kProfile)

std::vector<std::string> OverrideData::runningRule() const {
  std::vector<std::string> out;
  if (!enable) return out;
  // Just one list is used and the two are never merged; a type other than override selects the
  // added rules.
  const auto& list = rule.type == enums::OverrideRuleType::override ? rule.overrideRules : rule.addedRules;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(r.value);
  return out;
}

enums::ProfileType Profile::type() const { return url.empty() ? enums::ProfileType::file : enums::ProfileType::url; }

bool Profile::needsAutoUpdate(const common::DateTime& now) const {
  // Without a url there is nothing to download, so such a profile is not due even with the switch
  // on.
  if (!autoUpdate || url.empty()) return false;
  // A profile that was never updated is due at once. With an interval of 1h, an update 30 minutes
  // ago gives a due time still ahead of now, hence false.
  return !lastUpdateDate || (*lastUpdateDate + autoUpdateDuration).isBefore(now);
}

}  // namespace app::models
