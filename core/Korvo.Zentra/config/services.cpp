#include "config/services.h"

namespace zentra::config {
namespace {

namespace netip = common::netip;

// A matcher known by its description only; it matches nothing.
class StandInIPMatcher final : public IPMatcher {
 public:
  explicit StandInIPMatcher(std::string d) : d_(std::move(d)) {}
  bool MatchIp(const netip::Addr&) const override { return false; }
  std::string Describe() const override { return d_; }

 private:
  std::string d_;
};

class StandInDomainMatcher final : public DomainMatcher {
 public:
  explicit StandInDomainMatcher(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view) const override { return false; }
  std::string Describe() const override { return d_; }

 private:
  std::string d_;
};

}  // namespace

Services RecordingServices() {
  Services s;
  s.NewGEOIP = [](const std::string& code, const std::string&, bool, bool) -> Result<IPMatcherPtr> {
    return std::make_shared<StandInIPMatcher>("geoip:" + code);
  };
  s.NewDNSFallbackFilter = [](IPMatcherPtr geoip) -> IPMatcherPtr {
    return std::make_shared<StandInIPMatcher>("fallback-filter:" + geoip->Describe());
  };
  s.NewGEOSITE = [](const std::string& code, const std::string&) -> Result<DomainMatcherPtr> {
    return std::make_shared<StandInDomainMatcher>("geosite:" + code);
  };
  return s;
}

Services& GetServices() {
  static Services* s = new Services(RecordingServices());
  return *s;
}

}  // namespace zentra::config
