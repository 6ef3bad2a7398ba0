#pragma once
// How the DNS side joins the engine: the executor's DNS and hosts steps, and
// the system resolver every look-up falls back to.

#include "config/parser.h"

namespace zentra::dns {

/// Applies a configuration's DNS section: with DNS enabled the resolvers are
/// built and fill the main, proxy-server and direct slots (the latter two
/// hold the main resolver when their own lists are empty); with DNS disabled
/// the three slots are emptied, so look-ups go to the system resolver.
/// `ipv6` is the general "ipv6" switch.
void UpdateDNS(const config::DNS& dns, bool ipv6);

/// Makes the hosts of a configuration the resolver's hosts table.
void SetHosts(const config::HostTreePtr& tree);

/// At shutdown: stores the fake-IP pool's cursor and closes the DNS server.
void Shutdown();

/// Installs the system resolver (over /etc/resolv.conf, with the two public
/// defaults standing in when it lists no server) and the local relay, and
/// fills the slots of dns/slots.h.
void Install();

}  // namespace zentra::dns
