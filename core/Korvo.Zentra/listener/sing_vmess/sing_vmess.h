#pragma once
// The VMess server inbound: the "vmess" kind of the listeners list and the
// classic "vmess-config" setting start `New`, which reads each request with
// the VMess server core (AEAD and legacy headers) behind the shared carrier
// set-up and hands the stream or UDP flow to the bridge.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/base/base.h"
#include "listener/bridge/bridge.h"
#include "listener/config/servers.h"

namespace zentra::listener::sing_vmess {

/// "vmess" items.
struct VmessOption {
  base::BaseOption Base;
  std::optional<std::vector<config::VmessUser>> Users;
  config::Carriers Carrier;  ///< "ws-path" … "reality-config"
  bridge::MuxOption MuxOption;
  static const common::structure::FieldTable<VmessOption>& Fields();
};

/// The kind of a "vmess" item.
Result<constant::InboundListenerPtr> NewVmess(const VmessOption& option);

/// Starts the server for `record`. Without additions its records carry the
/// in-name "DEFAULT-VMESS".
Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::VmessServer& record, constant::Tunnel& tunnel,
                                                         inbound::Additions additions);

/// The parts of a "vmess-config" URL: host:port, user name and password
/// (the UUID).
struct VmessURL {
  std::string host, user, password;
};
Result<VmessURL> ParseVmessURL(std::string_view text);

}  // namespace zentra::listener::sing_vmess
