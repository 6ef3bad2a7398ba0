#pragma once

// Follows the machine's network connectivity: each new list of connection
// kinds goes to a callback while the manager lives. The app's callback
// closes the engine's connections (unless a VPN is among the kinds, whose
// tunnel keeps them valid), reads the local address again and asks for a
// new network check.

#include <functional>
#include <vector>

#include "app/common/connectivity.h"

namespace app::providers {

class ConnectivityManager {
 public:
  ConnectivityManager(common::Connectivity& source, common::Connectivity::Listener onConnectivityChanged);
  ~ConnectivityManager();
  ConnectivityManager(const ConnectivityManager&) = delete;
  ConnectivityManager& operator=(const ConnectivityManager&) = delete;

 private:
  common::Connectivity& source_;
};

/// What a connectivity change sets off in the app.
struct ConnectivityEffects {
  std::function<void()> closeConnections;
  std::function<void()> updateLocalIp;
  std::function<void()> addCheckIpNumDebounce;
};

/// The app's answer to a new list of connection kinds.
void onConnectivityChanged(const std::vector<common::ConnectivityKind>& kinds, const ConnectivityEffects& effects);

}  // namespace app::providers
