// DHCP OFFERs from the wire, answering a DISCOVER whose transaction id the
// packet carries (so that the option parser is reached).
#include "dns/dhcpmsg/dhcpmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  std::uint32_t xid = 0;
  if (size >= 8) xid = (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) | (std::uint32_t{data[6]} << 8) | data[7];
  (void)zentra::dns::ParseDHCPOffer(packet, xid);
  (void)zentra::dns::EncodeDHCPDiscover(packet.first(std::min<std::size_t>(size, 20)), xid);
  return 0;
}
