#pragma once
// DNS served in-process: one raw query turned into one raw answer by the local
// DNS server's handler chain (a server failure without one), and DNS over a
// stream connection, one length-prefixed query after another.

#include "component/dnsrelay/dnsrelay.h"

namespace zentra::dns {

/// The relay the "dns" outbound and the TUN's DNS hijack go through.
component::dnsrelay::RelayPtr NewLocalRelay();

}  // namespace zentra::dns
