#pragma once
// Slots of the DNS side that the tunnel and the configuration parser (built
// below it) call: the fake-IP and mapping enhancer, the hosts aliases and the
// fake-IP pool a configuration names. Who fills them: `dns::Install()`
// (dns/install.cpp); unfilled, the tunnel sees "nothing there" and a parse
// that needs a pool fails.

#include <memory>
#include <optional>
#include <string>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "common/slot/slot.h"

namespace zentra::config {
struct FakeIPPoolOptions;
class FakeIPPool;
}  // namespace zentra::config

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
/// The fake-IP pool of a configuration's "fake-ip-range".
inline common::slot::Slot<Result<std::shared_ptr<config::FakeIPPool>>(const config::FakeIPPoolOptions&)>
    NewFakeIPPool{"dns.NewFakeIPPool",
                  [](const config::FakeIPPoolOptions&) -> Result<std::shared_ptr<config::FakeIPPool>> {
                    return Fail(Error("the DNS side is not installed"));
                  }};

}  // namespace zentra::dns::slots
