/*
 * Turns the address records of a GeoIP entry into a matcher over one range set. Records are
 * checked and added one by one, the set is merged, and it then moves into an immutable matcher.
 * The first bad record ends the build with an error, so a partly filled set never reaches a
 * caller.
 */
#include "component/geodata/router/ip_matcher.h"

#include <fmt/ranges.h>

#include "component/cidr/ipcidr_set.h"

namespace zentra::component::geodata::router {

namespace {

class GeoIPMatcher final : public IPMatcher {
 public:
  GeoIPMatcher(cidr::IpCidrSet set, std::size_t count) : set_(std::move(set)), count_(count) {}
  bool Match(const common::netip::Addr& ip) const override { return set_.IsContain(ip); }
  std::size_t Count() const override { return count_; }

 private:
  cidr::IpCidrSet set_;
  std::size_t count_;
};

// Holds for every address when the inner set is empty. The inner matcher must not be null, as it
// is used without a check.
class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr inner) : inner_(std::move(inner)) {}
  bool Match(const common::netip::Addr& ip) const override { return !inner_->Match(ip); }
  std::size_t Count() const override { return inner_->Count(); }

 private:
  IPMatcherPtr inner_;
};

}  // namespace

Result<IPMatcherPtr> NewGeoIPMatcher(const CIDRList& cidrs) {
  cidr::IpCidrSet set;
  for (const CIDR& c : cidrs) {
    const auto& raw = c.ip();
    auto addr = common::netip::Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    if (!addr.IsValid())
      return Fail(Errorf("error when loading GeoIP: invalid IP: ?{:02x}", fmt::join(std::vector<unsigned>(raw.begin(), raw.end()), "")));
    // A length beyond the address makes an invalid prefix, which the set refuses.
    const int bits = c.prefix() > 128u ? 129 : static_cast<int>(c.prefix());
    // The length was capped at 129 before the cast, so a stored 4294967295 cannot turn into a
    // negative int and is still too long for either family.
    if (auto r = set.AddIpCidr(common::netip::Prefix(addr, bits)); !r)
      return Fail(Errorf("error when loading GeoIP: {}", r.error()));
  }
  // Must follow the last added range and come before the set is handed over. The count comes from
  // the records, so overlapping ranges still count separately.
  if (auto r = set.Merge(); !r) return Fail(r.error());
  return std::make_shared<GeoIPMatcher>(std::move(set), static_cast<std::size_t>(cidrs.size()));
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr inner) { return std::make_shared<NotIPMatcher>(std::move(inner)); }

}  // namespace zentra::component::geodata::router
