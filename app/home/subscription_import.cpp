/*
 * Turns a subscription record, the stored profiles and a time given by the caller into plain
 * values, and carries out none of the steps it names. planImport takes validity as a flag, then
 * the record's address, and last the presence and age of the "data" profile; the first of these
 * that settles the matter ends the decision. delayTargets stands apart and works on the groups
 * alone.
 */
#include "app/home/subscription_import.h"

#include <set>

#include "app/common/constant.h"
#include "app/l10n/message_catalogue.h"

namespace app::home {

SubscriptionStatus SubscriptionStatus::of(const models::SubscribeInfo& info, std::int64_t nowSeconds) {
  // Expiry is counted in seconds here, while planImport takes its time in microseconds.
  const bool expired = info.isExpired(nowSeconds);
  if (info.plan.id != 0 && !expired) return valid();
  auto& catalogue = l10n::MessageCatalogue::global();
  if (expired)
    return {false, catalogue.lookup(u"planExpired", u"Your subscription package has expired, please renew after use")
                       .toStdString()};
  return {false, catalogue
                     .lookup(u"noPlan",
                             u"You currently do not have a valid subscription package, please purchase after use")
                     .toStdString()};
}

std::string subscriptionAddress(const std::string& subscribeUrl, const std::optional<std::string>& panelHost) {
  std::string moved = common::replaceSubscribeUrlDomain(subscribeUrl, panelHost);
  return moved.empty() ? subscribeUrl : moved;
}

std::optional<models::Profile> findSubscriptionProfile(const std::vector<models::Profile>& profiles) {
  // The first entry with the id settles the result: if its URL is empty the search ends, even when
  // a later entry has one.
  for (const models::Profile& p : profiles)
    if (p.id == kSubscriptionProfileId) {
      // A "data" profile without an address counts as absent and is replaced.
      if (p.url.empty()) return std::nullopt;
      return p;
    }
  return std::nullopt;
}

bool hasUrlProfile(const std::vector<models::Profile>& profiles) {
  for (const models::Profile& p : profiles)
    if (!p.url.empty()) return true;
  return false;
}

models::Profile newSubscriptionProfile(const std::string& url) {
  models::Profile p;
  p.id = kSubscriptionProfileId;
  p.url = url;
  p.autoUpdate = true;
  p.autoUpdateDuration = std::chrono::seconds(kSubscriptionUpdateSeconds);
  p.overrideData.enable = false;
  p.overrideData.rule.type = enums::OverrideRuleType::added;
  return p;
}

ImportPlan planImport(bool valid, const models::SubscribeInfo& info, const std::vector<models::Profile>& profiles,
                      const std::optional<std::string>& panelHost, std::int64_t nowMicros) {
  using Kind = ImportPlan::Kind;
  // Counts a URL profile of any id, so one named "mine" is enough for removeData or reapplyOnly.
  const bool anyUrl = hasUrlProfile(profiles);
  ImportPlan plan;
  if (!valid) {
    plan.kind = anyUrl ? Kind::removeData : Kind::nothing;
    return plan;
  }
  if (!info.subscribeUrl || info.subscribeUrl->empty()) {
    plan.kind = anyUrl ? Kind::reapplyOnly : Kind::nothing;
    return plan;
  }
  plan.url = subscriptionAddress(*info.subscribeUrl, panelHost);
  std::optional<models::Profile> data = findSubscriptionProfile(profiles);
  if (!data) {
    plan.kind = Kind::create;
    plan.profile = newSubscriptionProfile(plan.url);
    return plan;
  }
  constexpr std::int64_t kDayMicros = 86400LL * 1000 * 1000;
  // Whole days by integer division: 23 h gives 0 and is fresh, 24 h gives 1 and is not. A date 48
  // h ahead gives -2, also fresh; a profile without a date goes on to the update.
  if (data->lastUpdateDate && (nowMicros - data->lastUpdateDate->microsSinceEpoch()) / kDayMicros < 1) {
    plan.kind = Kind::reapplyAndTest;
    // The stored URL stays as it is here, even when it differs from plan.url, and moved stays
    // false.
    plan.profile = std::move(data);
    return plan;
  }
  plan.kind = Kind::update;
  // Compare before the next line overwrites the stored URL, or moved could never be true.
  plan.moved = data->url != plan.url;
  if (plan.moved) data->url = plan.url;
  plan.profile = std::move(data);
  return plan;
}

DelayTargets delayTargets(const std::vector<models::Group>& groups) {
  DelayTargets targets;
  std::set<std::string> seen;
  for (const models::Group& g : groups) {
    // Skipped before the URL is looked at, so an empty group's test URL never counts.
    if (g.all.empty()) continue;
    if (!targets.testUrl && g.testUrl && !g.testUrl->empty()) targets.testUrl = g.testUrl;
    // The set only answers whether a name is new; the vector keeps the order. Groups {hk, jp} and
    // {jp, us} give hk, jp, us.
    for (const models::Proxy& p : g.all)
      if (seen.insert(p.name).second) targets.names.push_back(p.name);
  }
  return targets;
}

}  // namespace app::home
