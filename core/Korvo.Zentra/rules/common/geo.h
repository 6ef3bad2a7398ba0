#pragma once
// Rules over the geodata databases: an address in a country ("GEOIP",
// "SRC-GEOIP"; the code "lan" for local networks), an address in an
// autonomous system ("IP-ASN", "SRC-IP-ASN"), a host in a site list
// ("GEOSITE"). The GEOIP and GEOSITE objects also serve the DNS side as an
// address and a host matcher.

#include <cstdint>
#include <string>
#include <string_view>

#include "component/geodata/router/domain_matcher.h"
#include "component/geodata/router/ip_matcher.h"
#include "rules/common/base.h"

namespace zentra::rules::common {

/// Private, unspecified, loopback, multicast and link-local addresses, and
/// the fake-IP pool's broadcast address.
bool IsLAN(const netip::Addr& ip);

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool source, bool noResolve,
        component::geodata::router::IPMatcherPtr matcher)
      : country_(std::move(country)), adapter_(std::move(adapter)), noResolveIP_(noResolve), isSourceIP_(source),
        matcher_(std::move(matcher)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcGeoIP : constant::RuleType::GeoIP;
  }
  std::int64_t GetRecodeSize() const override;
  /// The address test the DNS side uses; it remembers nothing.
  bool MatchIp(const netip::Addr& ip) const override;
  /// The country's matcher; "not geodata mode" outside geodata mode.
  Result<component::geodata::router::IPMatcherPtr> GetIPMatcher() const;
  /// The codes the country database gives for `ip`; none when it cannot be opened.
  static std::optional<std::vector<std::string>> LookupCodes(const netip::Addr& ip);
  const std::string& Country() const { return country_; }
  /// The country's matcher without waiting for a load (geodata mode); null
  /// when none can be had.
  component::geodata::router::IPMatcherPtr Matcher() const;

 private:
  std::string country_;
  std::string adapter_;
  bool noResolveIP_ = false;
  bool isSourceIP_ = false;
  component::geodata::router::IPMatcherPtr matcher_;  // as built; the cache may hold a newer one
};

/// Builds a GEOIP rule; the database of the current mode must be usable.
Result<std::shared_ptr<GEOIP>> NewGEOIP(const std::string& country, const std::string& adapter, bool source,
                                        bool noResolve);

/// The DNS fallback filter: whether the fallback servers are to be asked for
/// an answer holding the address (it is not local and not of the country).
class DNSFallbackFilter final : public constant::IpMatcher {
 public:
  explicit DNSFallbackFilter(std::shared_ptr<const GEOIP> geoip) : geoip_(std::move(geoip)) {}
  bool MatchIp(const netip::Addr& ip) const override;
  const GEOIP& Inner() const { return *geoip_; }

 private:
  std::shared_ptr<const GEOIP> geoip_;
};

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool source, bool noResolve)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(noResolve), isSourceIP_(source) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_ = false;
  bool isSourceIP_ = false;
};

Result<RulePtr> NewIPASN(const std::string& asn, const std::string& adapter, bool source, bool noResolve);

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter, component::geodata::router::DomainMatcherPtr matcher)
      : country_(std::move(country)), adapter_(std::move(adapter)), matcher_(std::move(matcher)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  std::int64_t GetRecodeSize() const override;
  bool MatchDomain(std::string_view host) const override;
  Result<component::geodata::router::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  component::geodata::router::DomainMatcherPtr Matcher() const;

  std::string country_;
  std::string adapter_;
  component::geodata::router::DomainMatcherPtr matcher_;
};

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(const std::string& country, const std::string& adapter);

}  // namespace zentra::rules::common
