/*
 * Reduces the machine's links to a sorted list of distinct connection kinds: unusable links are
 * dropped, then each remaining one is classified by its name and medium together.
 */
#include "app/common/connectivity.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/common/utils.h"

namespace app::common {

namespace {

bool isTunnel(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kPrefixes{"tun", "tap", "utun", "wg", "ppp", "ipsec"};
  return std::ranges::any_of(kPrefixes, [name](std::string_view p) { return name.starts_with(p); });
}

ConnectivityKind kindOf(const LinkState& link) {
  using M = LinkState::Medium;
  // The tunnel test comes first, so a link named tap0 is a VPN even if its medium is ethernet.
  if (link.medium == M::ppp || isTunnel(link.name)) return ConnectivityKind::vpn;
  // The name can overrule the medium here too: en0 reported as ethernet counts as Wi-Fi, so this
  // must precede the switch.
  if (link.medium == M::wifi || isWifiInterface({link.name, {}})) return ConnectivityKind::wifi;
  switch (link.medium) {
    case M::ethernet: return ConnectivityKind::ethernet;
    case M::mobile: return ConnectivityKind::mobile;
    case M::bluetooth: return ConnectivityKind::bluetooth;
    default: return ConnectivityKind::other;
  }
}

}  // namespace

std::vector<ConnectivityKind> connectionKinds(const std::vector<LinkState>& links) {
  std::vector<ConnectivityKind> kinds;
  for (const LinkState& link : links) {
    if (!link.up || !link.hasAddress || link.medium == LinkState::Medium::loopback) continue;
    const ConnectivityKind k = kindOf(link);
    if (std::ranges::find(kinds, k) == kinds.end()) kinds.push_back(k);
  }
  if (kinds.empty()) return {ConnectivityKind::none};
  // Sorting follows the enumerators' declaration order, so reordering them changes the result.
  std::ranges::sort(kinds);
  return kinds;
}

}  // namespace app::common
