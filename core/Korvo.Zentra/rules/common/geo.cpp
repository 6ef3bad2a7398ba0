/*
 * Decides whether an address or host belongs to a country, an autonomous system or a site list.
 * The New functions open the data first, so a rule whose data cannot be used fails when it is
 * built, not when traffic arrives. GEOIP reads the geodata mode when asked and then uses either
 * the country's matcher or the codes the country database gives for the address. Match records
 * what it finds in the Metadata for later rules; MatchIp and MatchDomain take a bare address or
 * host and record nothing.
 */
#include "rules/common/geo.h"

#include <algorithm>

#include "common/strings/strings.h"
#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "dns/slots.h"
#include "log/log.h"
#include "rules/common/ipcidr.h"

namespace zentra::rules::common {

namespace geodata = component::geodata;
namespace mmdb = component::mmdb;

namespace {

bool Holds(const std::optional<std::vector<std::string>>& codes, const std::string& code) {
  return codes && std::find(codes->begin(), codes->end(), code) != codes->end();
}

}  // namespace

bool IsLAN(const netip::Addr& ip) {
  if (ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast())
    return true;
  return dns::slots::FakeIPEnabled() && dns::slots::IsFakeBroadcastIP(ip);
}

// ---- GEOIP ----

std::optional<std::vector<std::string>> GEOIP::LookupCodes(const netip::Addr& ip) {
  auto reader = mmdb::IPInstance();
  if (!reader) return std::nullopt;
  return (*reader)->LookupCode(mmdb::Bytes(ip));
}

// The shared cache comes first, so a matcher stored there after this rule was built takes effect
// in it. The rule's own copy covers an empty cache; it is null for a rule built outside geodata
// mode.
geodata::router::IPMatcherPtr GEOIP::Matcher() const {
  if (auto stored = geodata::PeekGeoIPMatcher(country_)) return stored;
  return matcher_;
}

std::pair<bool, std::string> GEOIP::Match(Metadata& m, const RuleMatchHelper& h) const {
  const netip::Addr& ip = RuleAddr(m, h, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {false, ""};
  if (country_ == "lan") return {IsLAN(ip), adapter_};
  // Source and destination codes are kept apart, so a source rule cannot answer from the
  // destination's country.
  auto& known = isSourceIP_ ? m.SrcGeoIP : m.DstGeoIP;
  // Here the list holds codes that earlier rules have matched, not every code of the address. A
  // hit saves the matcher run, but a miss proves nothing, so the matcher still has to be asked.
  if (geodata::GeodataMode()) {
    if (Holds(known, country_)) return {true, adapter_};
    auto matcher = Matcher();
    if (!matcher || !matcher->Match(ip)) return {false, ""};
    if (!known) known.emplace();
    known->push_back(country_);
    return {true, adapter_};
  }
  // In this mode one lookup yields the complete list, so later rules only compare. An empty list
  // also counts as known: an address without a country is not looked up again.
  if (!known) {
    auto codes = LookupCodes(ip);
    if (!codes) return {false, ""};  // no database: asked again by the next rule
    known = std::move(*codes);
  }
  return {Holds(known, country_), adapter_};
}

std::int64_t GEOIP::GetRecodeSize() const {
  if (!geodata::GeodataMode()) return 0;
  auto m = Matcher();
  return m ? static_cast<std::int64_t>(m->Count()) : 0;
}

bool GEOIP::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLAN(ip);
  if (geodata::GeodataMode()) {
    auto m = Matcher();
    return m && m->Match(ip);
  }
  return Holds(LookupCodes(ip), country_);
}

Result<geodata::router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Fail(Error("not geodata mode"));
  return geodata::LoadGeoIPMatcher(country_);
}

bool DNSFallbackFilter::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid() || IsLAN(ip)) return false;
  const std::string& code = geoip_->Country();
  if (geodata::GeodataMode()) {
    auto m = geoip_->Matcher();
    return m && !m->Match(ip);
  }
  auto codes = GEOIP::LookupCodes(ip);
  return codes && !Holds(codes, code);
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(const std::string& country, const std::string& adapter, bool source,
                                        bool noResolve) {
  std::string code = ::zentra::common::strings::Lower(country);
  // Local networks are tested by address alone, so this returns before InitGeoIP and works with no
  // database.
  if (code == "lan") return std::make_shared<GEOIP>(code, adapter, source, noResolve, nullptr);
  if (auto init = geodata::InitGeoIP(); !init) {
    log::Errorln("can't initial GeoIP: {}", init.error().Text());
    return Fail(init.error());
  }
  geodata::router::IPMatcherPtr matcher;
  if (geodata::GeodataMode()) {
    auto m = geodata::LoadGeoIPMatcher(code);
    if (!m) return Fail(Errorf("[GeoIP] {}", m.error()));
    matcher = std::move(*m);
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", code, adapter, matcher->Count());
  }
  return std::make_shared<GEOIP>(code, adapter, source, noResolve, std::move(matcher));
}

// ---- IP-ASN ----

std::pair<bool, std::string> ASN::Match(Metadata& m, const RuleMatchHelper& h) const {
  const netip::Addr& ip = RuleAddr(m, h, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {false, ""};
  auto reader = mmdb::ASNInstance();
  if (!reader) return {false, ""};
  // The number and organisation are recorded before the comparison, so they reach the Metadata
  // even when this rule does not match.
  auto [number, org] = (*reader)->LookupASN(mmdb::Bytes(ip));
  (isSourceIP_ ? m.SrcIPASN : m.DstIPASN) = number + " " + org;
  // Compared as text: a payload of "AS64500" does not equal the number "64500".
  return {number == asn_, adapter_};
}

Result<RulePtr> NewIPASN(const std::string& asn, const std::string& adapter, bool source, bool noResolve) {
  if (auto init = geodata::InitASN(); !init) {
    log::Errorln("can't initial ASN: {}", init.error().Text());
    return Fail(init.error());
  }
  return std::make_shared<ASN>(asn, adapter, source, noResolve);
}

// ---- GEOSITE ----

geodata::router::DomainMatcherPtr GEOSITE::Matcher() const {
  if (auto stored = geodata::PeekGeoSiteMatcher(country_)) return stored;
  return matcher_;
}

std::pair<bool, std::string> GEOSITE::Match(Metadata& m, const RuleMatchHelper&) const {
  // A sniffed host takes precedence over the requested one, which is used only when sniffing gave
  // nothing.
  const std::string& host = m.SniffHost.empty() ? m.Host : m.SniffHost;
  if (host.empty()) return {false, ""};
  auto matcher = Matcher();
  return {matcher && matcher->ApplyDomain(host), adapter_};
}

bool GEOSITE::MatchDomain(std::string_view host) const {
  if (host.empty()) return false;
  auto matcher = Matcher();
  return matcher && matcher->ApplyDomain(host);
}

std::int64_t GEOSITE::GetRecodeSize() const {
  auto m = Matcher();
  return m ? static_cast<std::int64_t>(m->Count()) : 0;
}

Result<geodata::router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  return geodata::LoadGeoSiteMatcher(country_);
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(const std::string& country, const std::string& adapter) {
  if (auto init = geodata::InitGeoSite(); !init) {
    log::Errorln("can't initial GeoSite: {}", init.error().Text());
    return Fail(init.error());
  }
  auto m = geodata::LoadGeoSiteMatcher(country);
  if (!m) return Fail(Errorf("load GeoSite data error, {}", m.error()));
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, adapter, (*m)->Count());
  return std::make_shared<GEOSITE>(country, adapter, std::move(*m));
}

}  // namespace zentra::rules::common
