#pragma once
// The configuration's static hosts as the look-ups read them: a name maps to
// addresses, or is an alias of another name whose entry is followed; a name
// not in the table falls back to the system hosts file when that is on.

#include <memory>

#include "component/resolver/resolver.h"

namespace zentra::config {
struct HostValue;
template <class T>
class DomainTree;
}  // namespace zentra::config

namespace zentra::dns {

/// The most aliases one look-up follows; a longer chain (a cycle, which a
/// wildcard entry can make) finds nothing.
inline constexpr int kMaxHostAliasHops = 16;

/// One address of an address entry, chosen uniformly at random; an alias
/// entry has none: "value type is error".
Result<common::netip::Addr> RandIP(const config::HostValue& value);

component::resolver::HostsPtr NewHosts(std::shared_ptr<const config::DomainTree<config::HostValue>> tree);

}  // namespace zentra::dns
