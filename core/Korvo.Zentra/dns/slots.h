#pragma once
// Slots of the DNS side that the tunnel (built below it) calls: the fake-IP
// and mapping enhancer and the hosts aliases. Who fills them: `dns::Install()`
// (dns/install.cpp); unfilled, the tunnel sees "nothing there".

#include <optional>
#include <string>

#include "common/netip/addr.h"
#include "common/slot/slot.h"

namespace zentra::dns::slots {

/// Whether the enhancer keeps an address-to-host mapping.
inline common::slot::Slot<bool()> MappingEnabled{"dns.MappingEnabled"};
inline common::slot::Slot<bool()> FakeIPEnabled{"dns.FakeIPEnabled"};
inline common::slot::Slot<bool(const common::netip::Addr&)> IsFakeIP{"dns.IsFakeIP"};
/// The last address of the fake-IP range, which the pool never hands out.
inline common::slot::Slot<bool(const common::netip::Addr&)> IsFakeBroadcastIP{"dns.IsFakeBroadcastIP"};
/// The host a fake or mapped address stands for.
inline common::slot::Slot<std::optional<std::string>(const common::netip::Addr&)> FindHostByIP{"dns.FindHostByIP"};
/// The domain a hosts entry makes `host` an alias of.
inline common::slot::Slot<std::optional<std::string>(const std::string&)> HostAlias{"dns.HostAlias"};

}  // namespace zentra::dns::slots
