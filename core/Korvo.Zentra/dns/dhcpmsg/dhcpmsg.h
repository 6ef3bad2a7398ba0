#pragma once
// The two DHCP messages the engine handles: the DISCOVER it sends to learn
// an interface's nameservers and the OFFER that answers it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/netip/addr.h"

namespace zentra::dns {

/// A DHCPDISCOVER from `hwaddr` with transaction `xid`, broadcast flag set,
/// asking for subnet mask, router, domain name and name servers.
std::vector<std::uint8_t> EncodeDHCPDiscover(std::span<const std::uint8_t> hwaddr, std::uint32_t xid);

/// The name servers (option 6, in order) of `packet` when it is an OFFER with
/// transaction `xid`; none when it is not one (or does not parse). An offer
/// without usable servers gives an empty list.
std::optional<std::vector<common::netip::Addr>> ParseDHCPOffer(std::span<const std::uint8_t> packet,
                                                               std::uint32_t xid);

}  // namespace zentra::dns
