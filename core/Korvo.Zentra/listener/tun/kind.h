#pragma once
// The "tun" kind of the listeners list: the TUN settings' keys (all but
// "enable") on an item, which starts one TUN inbound with the item's
// additions when it listens.

#include "config/config.h"
#include "constant/listener.h"
#include "listener/base/base.h"

namespace zentra::listener::tun {

struct TunOption {
  base::BaseOption Base;
  zentra::config::RawTun Options;
  zentra::config::Prefixes Inet4Address;
  static const common::structure::FieldTable<TunOption>& Fields();
  /// What an item holds before its keys are read: "dns-hijack" only.
  static TunOption Preset();
};

/// Fails with the base's error; the inbound opens when `Listen` runs.
Result<constant::InboundListenerPtr> NewTun(const TunOption& option);

}  // namespace zentra::listener::tun
