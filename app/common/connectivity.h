#pragma once

// The kinds of network connection the machine has now, and the platform
// service that reports each change of them.

#include <functional>
#include <string>
#include <vector>

namespace app::common {

enum class ConnectivityKind { bluetooth, wifi, ethernet, mobile, vpn, other, none };

/// One network interface as the connectivity check sees it.
struct LinkState {
  enum class Medium { unknown, ethernet, wifi, ppp, mobile, bluetooth, loopback };
  std::string name;
  Medium medium = Medium::unknown;
  bool up = false;  // up and running
  bool hasAddress = false;

  bool operator==(const LinkState&) const = default;
};

/// The kinds of the usable links (up, with an address, not loopback), each
/// once, in the enumeration's order; `none` alone when there is no usable link.
/// Tunnel and point-to-point links (tun, tap, utun, wg, ppp, ipsec) count as VPN.
std::vector<ConnectivityKind> connectionKinds(const std::vector<LinkState>& links);

class Connectivity {
 public:
  using Listener = std::function<void(const std::vector<ConnectivityKind>&)>;
  virtual ~Connectivity() = default;
  /// From now on `listener` gets every new list of kinds (not the current
  /// one); it replaces any earlier listener, and an empty one stops the reports.
  virtual void listen(Listener listener) = 0;
};

}  // namespace app::common
