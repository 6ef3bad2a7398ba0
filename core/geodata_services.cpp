// The geodata subsystems' start-up: their slots, and the parser's GEOIP,
// GEOSITE and fallback-filter matchers for the DNS side and the sniffer.

#include "core/geodata_services.h"

#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "component/updater/geo.h"
#include "rules/common/geo.h"

namespace core {
namespace {

namespace config = zentra::config;
namespace geo = zentra::rules::common;

// The geodata rules as the configuration's matchers (DNS policies and filters,
// sniffer lists).
class GeoIPMatcher final : public config::IPMatcher {
 public:
  GeoIPMatcher(std::shared_ptr<const zentra::constant::IpMatcher> m, std::string what)
      : m_(std::move(m)), what_(std::move(what)) {}
  bool MatchIp(const zentra::common::netip::Addr& ip) const override { return m_->MatchIp(ip); }
  std::string Describe() const override { return what_; }
  // Gives NewDNSFallbackFilter the wrapped rule so it can look for a GEOIP in it. The reference is
  // to the member, so a caller that outlives this matcher must copy the pointer.
  const std::shared_ptr<const zentra::constant::IpMatcher>& Inner() const { return m_; }

 private:
  std::shared_ptr<const zentra::constant::IpMatcher> m_;
  // Fixed at construction, because the same class wraps both plain GEOIP rules and fallback
  // filters and only the caller knows which prefix applies.
  std::string what_;
};

class GeoSiteMatcher final : public config::DomainMatcher {
 public:
  explicit GeoSiteMatcher(std::shared_ptr<const geo::GEOSITE> m) : m_(std::move(m)) {}
  bool MatchDomain(std::string_view host) const override { return m_->MatchDomain(host); }
  std::string Describe() const override { return "geosite:" + m_->Payload(); }

 private:
  std::shared_ptr<const geo::GEOSITE> m_;
};

}  // namespace

// The three factories capture nothing, so they stay valid after this call returns; each assignment
// replaces what the slot held.
void InstallGeodata(config::Services& parser) {
  zentra::component::geodata::Install();
  zentra::component::mmdb::Install();
  zentra::component::updater::Install();
  parser.NewGEOIP = [](const std::string& code, const std::string& label, bool source,
                       bool noResolve) -> zentra::Result<config::IPMatcherPtr> {
    auto rule = geo::NewGEOIP(code, label, source, noResolve);
    if (!rule) return zentra::Fail(rule.error());
    // Reading the payload beside the move is sound: make_shared takes references, so the pointer
    // is moved from only after both arguments are evaluated.
    return std::make_shared<GeoIPMatcher>(std::move(*rule), "geoip:" + (*rule)->Payload());
  };
  parser.NewDNSFallbackFilter = [](config::IPMatcherPtr geoip) -> config::IPMatcherPtr {
    // A null geoip or another kind of matcher makes the cast yield null, and the argument is then
    // returned unchanged.
    const auto* m = dynamic_cast<const GeoIPMatcher*>(geoip.get());
    auto rule = m ? std::dynamic_pointer_cast<const geo::GEOIP>(m->Inner()) : nullptr;
    if (!rule) return geoip;
    // The filter shares ownership of the GEOIP rule, so it doesn't need the geoip wrapper to stay
    // alive. Descriptions nest: "geoip:cn" becomes "fallback-filter:geoip:cn".
    return std::make_shared<GeoIPMatcher>(std::make_shared<geo::DNSFallbackFilter>(rule),
                                          "fallback-filter:" + geoip->Describe());
  };
  parser.NewGEOSITE = [](const std::string& code, const std::string& label) -> zentra::Result<config::DomainMatcherPtr> {
    auto rule = geo::NewGEOSITE(code, label);
    if (!rule) return zentra::Fail(rule.error());
    return std::make_shared<GeoSiteMatcher>(std::move(*rule));
  };
}


}  // namespace core
