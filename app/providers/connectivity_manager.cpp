/*
 * Subscribes a callback to the connectivity source for the manager's lifetime and runs the app's
 * effects in a fixed order.
 */
#include "app/providers/connectivity_manager.h"

#include <algorithm>

namespace app::providers {

ConnectivityManager::ConnectivityManager(common::Connectivity& source,
                                         common::Connectivity::Listener onConnectivityChanged)
    : source_(source) {
  source_.listen(std::move(onConnectivityChanged));
}

// The empty listener replaces the callback, so the source cannot call it later.
ConnectivityManager::~ConnectivityManager() { source_.listen({}); }

void onConnectivityChanged(const std::vector<common::ConnectivityKind>& kinds, const ConnectivityEffects& effects) {
  // An empty list holds no VPN either, so it closes connections.
  if (std::ranges::find(kinds, common::ConnectivityKind::vpn) == kinds.end() && effects.closeConnections) {
    effects.closeConnections();
  }
  if (effects.updateLocalIp) effects.updateLocalIp();
  if (effects.addCheckIpNumDebounce) effects.addCheckIpNumDebounce();
}

}  // namespace app::providers
