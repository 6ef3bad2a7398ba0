#pragma once
// Slots of the REST controller, which the hub's apply calls (the controller
// is built above the hub). Who fills them: `hub::route::Install()`
// (hub/route/server.cpp); unfilled, a call is journaled and does nothing.

#include <string>
#include <vector>

#include "common/slot/slot.h"

namespace zentra::hub::route {

/// Which other origins may call the controller.
struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

/// The REST controller settings.
struct RouteConfig {
  std::string Addr{}, TLSAddr{}, UnixAddr{}, PipeAddr{}, Secret{};
  std::string Certificate{}, PrivateKey{}, ClientAuthType{}, ClientAuthCert{}, EchKey{};
  std::string DohServer{};
  bool IsDebug = false;
  route::Cors Cors{};
};

namespace slots {
/// Points the web-UI endpoint at a directory.
inline common::slot::Slot<void(const std::string&)> SetUIPath{"route.SetUIPath"};
/// Re-creates the controller's endpoints from the settings.
inline common::slot::Slot<void(const RouteConfig&)> ReCreateServer{"route.ReCreateServer"};
}  // namespace slots

}  // namespace zentra::hub::route
