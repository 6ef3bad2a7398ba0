#pragma once
// How the DNS side joins the engine: the executor's DNS, hosts and switch
// steps, and the system resolver every look-up falls back to.

namespace zentra::config {
struct DNS;
}

namespace zentra::dns {

/// Applies a configuration's DNS section: with DNS enabled the resolvers are
/// built and fill the main, proxy-server and direct slots (the latter two
/// hold the main resolver when their own lists are empty); with DNS disabled
/// the three slots are emptied, so look-ups go to the system resolver.
/// `ipv6` is the general "ipv6" switch.
void UpdateDNS(const config::DNS& dns, bool ipv6);

/// Fills the executor's DNS slots and installs the system resolver (over
/// /etc/resolv.conf, with the two public defaults standing in when it lists
/// no server).
void InstallSlots();

}  // namespace zentra::dns
