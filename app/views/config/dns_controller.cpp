/*
 * Shows the DNS section of the settings record as a map of named Qt values and writes single
 * fields back under the same names. Four tables pair a row name with a pointer to member; dns()
 * walks them to read, and the setters for switches, texts and lists walk them to find the field to
 * write. Section writes go through store, which edits a copy and hands it to the record's
 * notifier. Its change signal comes back as dnsChanged, so the setters emit nothing themselves.
 */
#include "app/views/config/dns_controller.h"

#include <utility>

#include "app/l10n/app_localizations.h"

namespace app::views::config {
namespace {

using models::Dns;
using models::FallbackFilter;

QStringList toQt(const std::vector<std::string>& v) {
  QStringList out;
  for (const auto& s : v) out.push_back(QString::fromStdString(s));
  return out;
}

std::vector<std::string> fromQt(const QStringList& v) {
  std::vector<std::string> out;
  for (const QString& s : v) out.push_back(s.toStdString());
  return out;
}

// A new switch of Dns needs just one row here, since both dns() and setSwitch read this table.
// geoip is handled apart because it lives in fallbackFilter, which a pointer into Dns cannot
// reach.
const std::vector<std::pair<const char*, bool Dns::*>>& dnsSwitches() {
  static const std::vector<std::pair<const char*, bool Dns::*>> rows = {
      {"enable", &Dns::enable},         {"useHosts", &Dns::useHosts},       {"useSystemHosts", &Dns::useSystemHosts},
      {"ipv6", &Dns::ipv6},             {"respectRules", &Dns::respectRules}, {"preferH3", &Dns::preferH3}};
  return rows;
}

const std::vector<std::pair<const char*, std::vector<std::string> Dns::*>>& dnsLists() {
  static const std::vector<std::pair<const char*, std::vector<std::string> Dns::*>> rows = {
      {"fakeIpFilter", &Dns::fakeIpFilter}, {"defaultNameserver", &Dns::defaultNameserver},
      {"nameserver", &Dns::nameserver},     {"fallback", &Dns::fallback},
      {"proxyServerNameserver", &Dns::proxyServerNameserver}};
  return rows;
}

// These names share one map with the Dns rows in dns() and one lookup in setList, so they must
// differ from those.
const std::vector<std::pair<const char*, std::vector<std::string> FallbackFilter::*>>& filterLists() {
  static const std::vector<std::pair<const char*, std::vector<std::string> FallbackFilter::*>> rows = {
      {"geosite", &FallbackFilter::geosite}, {"ipcidr", &FallbackFilter::ipcidr}, {"domain", &FallbackFilter::domain}};
  return rows;
}

const std::vector<std::pair<const char*, std::string Dns::*>>& dnsTexts() {
  static const std::vector<std::pair<const char*, std::string Dns::*>> rows = {{"listen", &Dns::listen},
                                                                               {"fakeIpRange", &Dns::fakeIpRange}};
  return rows;
}

}  // namespace

QStringList dnsModeOptions() {
  QStringList out;
  for (auto m : enums::allMembers<enums::DnsMode>()) {
    if (m != enums::DnsMode::hosts) out.push_back(QString::fromUtf8(enums::memberName(m)));
  }
  return out;
}

DnsController::DnsController(providers::PatchKorvoConfig& korvo, providers::ConfigField<bool>& overrideDns,
                             Confirm confirm, QObject* parent)
    : QObject(parent), korvo_(korvo), override_(overrideDns), confirm_(std::move(confirm)) {
  connect(&korvo_, &common::StateNode::changed, this, &DnsController::dnsChanged);
  connect(&override_, &common::StateNode::changed, this, &DnsController::overrideChanged);
  l10n::followLocale(this, &DnsController::dnsChanged);
}

// Copies the whole record, lets change edit the DNS section of the copy and returns the copy as
// the new record. The lambda holds change by reference, so it must not be kept after store
// returns.
template <class F>
void DnsController::store(F change) {
  korvo_.updateState([&](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
    change(c.dns);
    return c;
  });
}

bool DnsController::overrideDns() const { return override_.value(); }

QVariantMap DnsController::dns() const {
  const Dns& d = korvo_.value().dns;
  QVariantMap out;
  for (const auto& [name, m] : dnsSwitches()) out.insert(name, d.*m);
  for (const auto& [name, m] : dnsTexts()) out.insert(name, QString::fromStdString(d.*m));
  for (const auto& [name, m] : dnsLists()) out.insert(name, toQt(d.*m));
  for (const auto& [name, m] : filterLists()) out.insert(name, toQt(d.fallbackFilter.*m));
  out.insert("geoip", d.fallbackFilter.geoip);
  out.insert("geoipCode", QString::fromStdString(d.fallbackFilter.geoipCode));
  out.insert("mode", QString::fromUtf8(enums::memberName(d.enhancedMode)));
  // A list of pairs keeps the iteration order of the policy, which a QVariantMap would replace by
  // key order; setPolicy takes the same shape back.
  QVariantList policy;
  for (const auto& [key, value] : d.nameserverPolicy) {
    policy.push_back(QStringList{QString::fromStdString(key), QString::fromStdString(value)});
  }
  out.insert("nameserverPolicy", policy);
  return out;
}

void DnsController::setOverrideDns(bool on) { override_.setValue(on); }

void DnsController::setSwitch(const QString& field, bool on) {
  for (const auto& [name, m] : dnsSwitches()) {
    // m = m copies the member pointer, since C++17 does not let a lambda capture a structured
    // binding directly.
    if (field == QLatin1String(name)) store([&, m = m](Dns& d) { d.*m = on; });
  }
  if (field == "geoip") store([&](Dns& d) { d.fallbackFilter.geoip = on; });
}

QString DnsController::textError(const QString& field, const QString& text) const {
  // The same test as in setText: an empty text is refused, while a single space passes both.
  if (!text.isEmpty()) return {};
  const l10n::AppLocalizations& t = l10n::appLocalizations();
  return t.emptyTip(field == "listen" ? t.listen() : field == "fakeIpRange" ? t.fakeipRange() : t.geoipCode());
}

void DnsController::setText(const QString& field, const QVariant& text) {
  if (!text.isValid() || text.isNull() || text.toString().isEmpty()) return;
  const std::string value = text.toString().toStdString();
  for (const auto& [name, m] : dnsTexts()) {
    if (field == QLatin1String(name)) store([&, m = m](Dns& d) { d.*m = value; });
  }
  if (field == "geoipCode") store([&](Dns& d) { d.fallbackFilter.geoipCode = value; });
}

void DnsController::setMode(const QVariant& name) {
  if (!name.isValid() || name.isNull()) return;
  for (auto m : enums::allMembers<enums::DnsMode>()) {
    // hosts is refused here as well as left out of dnsModeOptions, so passing its name stores
    // nothing. An unknown name matches no member and writes nothing either.
    if (m != enums::DnsMode::hosts && name.toString() == QString::fromUtf8(enums::memberName(m))) {
      store([m](Dns& d) { d.enhancedMode = m; });
    }
  }
}

void DnsController::setList(const QString& field, const QStringList& list) {
  // The engine sets nothing up without a default nameserver: the last one stays.
  if (field == QLatin1String("defaultNameserver") && list.isEmpty()) return;
  for (const auto& [name, m] : dnsLists()) {
    if (field == QLatin1String(name)) store([&, m = m](Dns& d) { d.*m = fromQt(list); });
  }
  for (const auto& [name, m] : filterLists()) {
    if (field == QLatin1String(name)) store([&, m = m](Dns& d) { d.fallbackFilter.*m = fromQt(list); });
  }
}

// Replaces the whole policy, so an empty list clears it. An entry that is not exactly two strings
// is skipped and the others still count: of [a, b] and [c], one pair is stored.
void DnsController::setPolicy(const QVariantList& pairs) {
  models::StringMap policy;
  for (const QVariant& pair : pairs) {
    const QStringList kv = pair.toStringList();
    if (kv.size() == 2) policy.set(kv[0].toStdString(), kv[1].toStdString());
  }
  store([&](Dns& d) { d.nameserverPolicy = policy; });
}

void DnsController::reset() {
  if (!confirm_) return;
  // Passing this as the context ties the continuation to the controller, so it does not run once
  // the controller is destroyed.
  confirm_().then(this, [this](std::optional<bool> answer) {
    // A false answer and an empty optional both compare unequal to true. The fresh Dns also resets
    // the fallback filter and the policy.
    if (answer == true) store([](Dns& d) { d = Dns{}; });
  });
}

}  // namespace app::views::config
