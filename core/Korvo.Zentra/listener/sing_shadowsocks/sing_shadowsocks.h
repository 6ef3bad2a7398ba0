#pragma once
// The Shadowsocks server inbound: the "shadowsocks" kind of the listeners
// list and the classic "ss-config" setting both start `New`, which serves
// "none", the AEAD methods and the 2022 methods by their exact names itself
// (with a salt replay filter and one UDP flow per client through the bridge;
// with "kcp-tun" its streams come over kcptun on the UDP sockets) and hands
// every other method to the engine's own listener (listener/shadowsocks).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/base/base.h"
#include "listener/bridge/bridge.h"
#include "listener/shadowsocks/shadowsocks.h"

namespace zentra::listener::sing_shadowsocks {

/// "shadowsocks" items; "udp" is on unless the item turns it off.
struct ShadowSocksOption {
  base::BaseOption Base;
  std::string Password;
  std::string Cipher;
  bool UDP = true;
  bridge::MuxOption MuxOption;
  shadowsocks::ShadowTLS ShadowTLS;
  shadowsocks::KcpTun KcpTun;
  static const common::structure::FieldTable<ShadowSocksOption>& Fields();
};

/// The kind of a "shadowsocks" item.
Result<constant::InboundListenerPtr> NewShadowSocks(const ShadowSocksOption& option);

/// Starts the server for `record`. Without additions its records carry the
/// in-name "DEFAULT-SHADOWSOCKS".
Result<std::unique_ptr<constant::MultiAddrListener>> New(const shadowsocks::ShadowsocksServer& record,
                                                         constant::Tunnel& tunnel, inbound::Additions additions);

/// The parts of an "ss-config" URL: host:port, user name (the method) and
/// password; the empty text gives empty parts.
struct SSURL {
  std::string host, user, password;
};
Result<SSURL> ParseSSURL(std::string_view text);

}  // namespace zentra::listener::sing_shadowsocks
