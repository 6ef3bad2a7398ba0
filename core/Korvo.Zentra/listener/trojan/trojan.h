#pragma once
// The Trojan server inbound: the "trojan" kind of the listeners list starts
// `New`, which reads each request itself behind the shared carrier set-up
// (and an optional Shadowsocks layer over the whole stream): a stream for
// the bridge, a UDP association whose datagrams each go to their own frame's
// address, or an smux session whose streams repeat the request form.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/base/base.h"
#include "listener/bridge/bridge.h"
#include "listener/config/servers.h"

namespace zentra::listener::trojan {

inline const Error ErrPlainTrojan{"disallow using Trojan without both certificates/reality/ss config"};
inline const Error ErrEmptyPassword{"empty password"};

/// "trojan" items.
struct TrojanOption {
  base::BaseOption Base;
  std::optional<std::vector<config::TrojanUser>> Users;
  config::Carriers Carrier;  ///< "ws-path" … "reality-config"
  bridge::MuxOption MuxOption;
  config::TrojanSSOption SSOption;
  static const common::structure::FieldTable<TrojanOption>& Fields();
};

/// The kind of a "trojan" item.
Result<constant::InboundListenerPtr> NewTrojan(const TrojanOption& option);

/// Starts the server for `record`. Without additions its records carry the
/// in-name "DEFAULT-TROJAN".
Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::TrojanServer& record, constant::Tunnel& tunnel,
                                                         inbound::Additions additions);

}  // namespace zentra::listener::trojan
