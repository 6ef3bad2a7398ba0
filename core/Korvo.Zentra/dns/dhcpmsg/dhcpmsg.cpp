/*
 * Builds the DISCOVER packet and reads the name servers out of a reply, as plain functions over
 * byte buffers without sockets or kept state. Both use the same layout: a fixed part, the cookie,
 * then options, with the transaction id in bytes 4 to 7 tying a reply to its request. The parser
 * checks the header first, then gathers the options, and only then judges type and servers, so the
 * order of options does not matter.
 */
#include "dns/dhcpmsg/dhcpmsg.h"

#include <algorithm>
#include <map>

namespace zentra::dns {
namespace {

using common::netip::Addr;

constexpr std::size_t kFixedPart = 236;  // op .. file, before the magic cookie
constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr std::size_t kMinPacket = 300;  // the BOOTP minimum, kept for old servers
constexpr std::uint8_t kOptPad = 0, kOptEnd = 255, kOptMessageType = 53, kOptParams = 55, kOptDNS = 6;
constexpr std::uint8_t kDiscover = 1, kOffer = 2;

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::vector<std::uint8_t> EncodeDHCPDiscover(std::span<const std::uint8_t> hwaddr, std::uint32_t xid) {
  std::vector<std::uint8_t> b(kFixedPart, 0);
  b[0] = 1;  // BOOTREQUEST
  b[1] = 1;  // Ethernet
  // The address field holds 16 bytes; a longer address is cut so that it cannot run into the
  // fields behind it.
  const std::size_t hlen = std::min<std::size_t>(hwaddr.size(), 16);
  b[2] = static_cast<std::uint8_t>(hlen);
  Put32(b, 4, xid);
  b[10] = 0x80;  // broadcast: the client has no address to be answered at
  std::copy_n(hwaddr.begin(), hlen, b.begin() + 28);
  b.insert(b.end(), std::begin(kCookie), std::end(kCookie));
  b.insert(b.end(), {kOptMessageType, 1, kDiscover});
  b.insert(b.end(), {kOptParams, 4, 1, 3, 15, 6});
  b.push_back(kOptEnd);
  if (b.size() < kMinPacket) b.resize(kMinPacket, kOptPad);
  return b;
}

std::optional<std::vector<Addr>> ParseDHCPOffer(std::span<const std::uint8_t> p, std::uint32_t xid) {
  if (p.size() < kFixedPart + 4 || p[0] != 2) return std::nullopt;
  const std::uint32_t got = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
  if (got != xid || !std::equal(std::begin(kCookie), std::end(kCookie), p.begin() + kFixedPart)) return std::nullopt;
  // Options of one code may come in pieces (RFC 3396): their data is joined.
  std::map<std::uint8_t, std::vector<std::uint8_t>> opts;
  for (std::size_t i = kFixedPart + 4; i < p.size();) {
    const std::uint8_t code = p[i++];
    if (code == kOptPad) continue;
    if (code == kOptEnd) break;
    // `i` is at the length byte here. The first test must come first, since it keeps the
    // subtraction from wrapping below zero.
    if (i >= p.size() || p[i] > p.size() - i - 1) return std::nullopt;
    const std::size_t len = p[i++];
    auto& d = opts[code];
    d.insert(d.end(), p.begin() + i, p.begin() + i + len);
    i += len;
  }
  auto type = opts.find(kOptMessageType);
  // A repeated type option is joined to two bytes and so refused.
  if (type == opts.end() || type->second.size() != 1 || type->second[0] != kOffer) return std::nullopt;
  std::vector<Addr> out;
  if (auto dns = opts.find(kOptDNS); dns != opts.end()) {
    for (std::size_t i = 0; i + 4 <= dns->second.size(); i += 4) out.push_back(Addr::FromSlice(&dns->second[i], 4));
  }
  return out;
}

}  // namespace zentra::dns
