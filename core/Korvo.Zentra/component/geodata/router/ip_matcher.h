#pragma once
// The address ranges of one GeoIP entry as one merged range set, and its
// negation.

#include <cstddef>
#include <memory>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "component/geodata/router/records.h"

namespace zentra::component::geodata::router {

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const common::netip::Addr& ip) const = 0;
  /// The number of records the matcher was built from.
  virtual std::size_t Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

/// Fails on any record with an address of neither 4 nor 16 bytes or a
/// prefix longer than its address.
Result<IPMatcherPtr> NewGeoIPMatcher(const CIDRList& cidrs);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr inner);

}  // namespace zentra::component::geodata::router
