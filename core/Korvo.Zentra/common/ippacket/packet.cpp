/*
 * Turns raw IP packets into length-checked views, and patches or builds packets with matching
 * checksums. Parse does the bounds checks once and records offsets in a View; Rewrite,
 * IsEchoRequest and MakeEchoReply index by those offsets without checking again, so the View must
 * come from Parse on that same packet. The builders lay down the IP header through PutIPHeader,
 * then add the transport part and its checksum. Nothing is kept between calls, and the spans
 * ParseFragment returns point into the caller's buffer.
 */
#include "common/ippacket/packet.h"

#include <cstring>

#include "common/ippacket/bytes.h"

namespace zentra::common::ippacket {
namespace {

// Adds the carries back into the low 16 bits. It loops because that addition can carry again:
// 0x1ffff becomes 0x10000, then 1.
std::uint32_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// RFC 1624: the checksum at `csum` after the `n` bytes (even) at `old`
// become those at `now`. A UDP checksum of zero (none, IPv4) stays zero.
void Adjust(std::byte* csum, const std::byte* old, const std::byte* now, std::size_t n, bool udp) {
  const std::uint16_t before = Load16(csum);
  if (udp && before == 0) return;
  // The sum is un-inverted, each old word is taken out by adding its complement, and each new word
  // is added. With checksum 0x1234 and a word going from 1 to 3: 0xedcb + 0xfffe + 3 folds to
  // 0xedcd, which inverts to 0x1232. The casts drop the high bits that `~` sets after promotion to
  // int.
  std::uint32_t sum = static_cast<std::uint16_t>(~before);
  for (std::size_t i = 0; i < n; i += 2) {
    sum += static_cast<std::uint16_t>(~Load16(old + i));
    sum += Load16(now + i);
  }
  std::uint16_t after = static_cast<std::uint16_t>(~Fold(sum));
  // Zero would tell the receiver that there is no checksum; 0xffff is the same value in ones'
  // complement arithmetic.
  if (udp && after == 0) after = 0xffff;
  Store16(csum, after);
}

// The same for a field that holds an uncomplemented partial sum.
void AdjustPartial(std::byte* csum, const std::byte* old, const std::byte* now, std::size_t n) {
  std::uint32_t sum = Load16(csum);
  for (std::size_t i = 0; i < n; i += 2) {
    sum += static_cast<std::uint16_t>(~Load16(old + i));
    sum += Load16(now + i);
  }
  // Stored without inversion and without the swap of zero for 0xffff, since this is not yet a
  // finished checksum.
  Store16(csum, static_cast<std::uint16_t>(Fold(sum)));
}

// Sums the pseudo-header that TCP, UDP and ICMPv6 checksums cover in addition to their own bytes.
// The length goes in as two 16-bit halves; the upper one is zero for lengths below 65536, so the
// same code serves both families.
std::uint32_t PseudoSum(const Addr& src, const Addr& dst, std::uint8_t proto, std::size_t len) {
  std::uint32_t sum = Sum(std::as_bytes(std::span(src.data(), src.size())));
  sum = Sum(std::as_bytes(std::span(dst.data(), dst.size())), sum);
  sum += proto;
  sum += static_cast<std::uint32_t>(len >> 16);
  sum += static_cast<std::uint32_t>(len & 0xffff);
  return sum;
}

// Writes an IP header for `payload_len` bytes of `proto`; returns its size.
std::size_t PutIPHeader(std::vector<std::byte>& out, const Addr& src, const Addr& dst, std::uint8_t proto,
                        std::size_t payload_len) {
  // The family is taken from `src` alone, so `dst` must match it. IPv4 stores header plus payload
  // as its length, IPv6 the payload only; both fields keep just 16 bits, so the caller has to stay
  // within them.
  if (src.Is4()) {
    out.assign(20, std::byte{0});
    out[0] = std::byte{0x45};
    Store16(&out[2], static_cast<std::uint16_t>(20 + payload_len));
    out[6] = std::byte{0x40};  // don't fragment
    out[8] = std::byte{64};
    out[9] = static_cast<std::byte>(proto);
    std::memcpy(&out[12], src.data(), 4);
    std::memcpy(&out[16], dst.data(), 4);
    // Bytes 10 and 11 are still zero here, as the sum requires, and every other header field is
    // already in place.
    Store16(&out[10], Finish(Sum(std::span(out).first(20))));
    return 20;
  }
  out.assign(40, std::byte{0});
  out[0] = std::byte{0x60};
  Store16(&out[4], static_cast<std::uint16_t>(payload_len));
  out[6] = static_cast<std::byte>(proto);
  out[7] = std::byte{64};
  std::memcpy(&out[8], src.data(), 16);
  std::memcpy(&out[24], dst.data(), 16);
  return 40;
}

// Fills in the ports, flags and payload offset. Parse must have set `l4` and `size` first, with
// `l4` no greater than `size`, or the subtraction would wrap.
bool ParseTransport(std::span<const std::byte> pkt, View& v) {
  const std::size_t left = v.size - v.l4;
  const std::byte* t = pkt.data() + v.l4;
  switch (v.proto) {
    case kTCP: {
      if (left < 20) return false;
      // The upper four bits count 4-byte words: 0x50 means 5 words, a 20-byte header without
      // options.
      const std::size_t hl = static_cast<std::size_t>(U8(t + 12) >> 4) * 4;
      if (hl < 20 || hl > left) return false;
      v.sport = Load16(t);
      v.dport = Load16(t + 2);
      v.tcp_flags = U8(t + 13);
      v.payload = v.l4 + hl;
      return true;
    }
    case kUDP: {
      if (left < 8) return false;
      const std::size_t len = Load16(t + 4);
      if (len < 8 || len > left) return false;
      v.sport = Load16(t);
      v.dport = Load16(t + 2);
      v.payload = v.l4 + 8;
      v.size = v.l4 + len;  // bytes past the UDP length are padding
      return true;
    }
    case kICMP:
    case kICMPv6:
      if (left < 8) return false;
      v.payload = v.l4 + 8;
      return true;
    // Other protocols still get a view, with ports left at zero and the payload starting at the
    // transport header.
    default:
      v.payload = v.l4;
      return true;
  }
}

}  // namespace

// A trailing odd byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
// When calls are chained through `sum`, every part but the last must therefore have an even
// length.
std::uint32_t Sum(std::span<const std::byte> data, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Load16(data.data() + i);
  if (i < data.size()) sum += static_cast<std::uint32_t>(U8(data.data() + i)) << 8;
  return Fold(sum);
}

// Over data that already contains its correct checksum the result is 0, which is how a checksum
// can be verified.
std::uint16_t Finish(std::uint32_t sum) { return static_cast<std::uint16_t>(~Fold(sum)); }

std::optional<View> Parse(std::span<const std::byte> pkt) {
  if (pkt.empty()) return std::nullopt;
  View v;
  const std::byte* p = pkt.data();
  v.version = U8(p) >> 4;
  if (v.version == 4) {
    if (pkt.size() < 20) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(U8(p) & 0x0f) * 4;
    const std::size_t total = Load16(p + 2);
    // A buffer longer than the total length is accepted and the excess ignored; a shorter one is
    // refused.
    if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
    // A fragment (more-fragments set or an offset) is never read as a whole
    // datagram.
    if ((Load16(p + 6) & 0x3fff) != 0) return std::nullopt;
    v.proto = U8(p + 9);
    v.l4 = ihl;
    v.size = total;
    v.src = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(p + 12), 4);
    v.dst = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(p + 16), 4);
  } else if (v.version == 6) {
    if (pkt.size() < 40) return std::nullopt;
    const std::size_t total = 40 + static_cast<std::size_t>(Load16(p + 4));
    if (total > pkt.size()) return std::nullopt;
    v.size = total;
    v.src = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(p + 8), 16);
    v.dst = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(p + 24), 16);
    std::uint8_t next = U8(p + 6);
    std::size_t off = 40;
    for (int i = 0;; ++i) {
      if (next == 0 || next == 43 || next == 60 || next == 51) {
        // The 8-byte check makes the next-header and length bytes readable before they are used,
        // and the count bounds the walk through chained headers.
        if (i == kMaxExtensionHeaders || off + 8 > total) return std::nullopt;
        // Header 51 counts its length in 4-byte units less 2, the others in 8-byte units beyond
        // the first 8. A length byte of 4 gives 24 bytes for header 51 and 40 for the rest.
        const std::size_t len = next == 51 ? (static_cast<std::size_t>(U8(p + off + 1)) + 2) * 4
                                           : (static_cast<std::size_t>(U8(p + off + 1)) + 1) * 8;
        if (off + len > total) return std::nullopt;
        next = U8(p + off);
        off += len;
        continue;
      }
      if (next == 44) return std::nullopt;  // fragment header
      break;
    }
    v.proto = next;
    v.l4 = off;
  } else {
    return std::nullopt;
  }
  // Comes last because it relies on `proto`, `l4` and `size`; for UDP it may also reduce `size`.
  if (!ParseTransport(pkt, v)) return std::nullopt;
  return v;
}

std::optional<Fragment> ParseFragment(std::span<const std::byte> pkt) {
  if (pkt.empty()) return std::nullopt;
  const std::byte* p = pkt.data();
  Fragment f;
  f.version = U8(p) >> 4;
  if (f.version == 4) {
    if (pkt.size() < 20) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(U8(p) & 0x0f) * 4;
    const std::size_t total = Load16(p + 2);
    if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
    const std::uint16_t field = Load16(p + 6);
    // The mask covers the more-fragments bit and the 13-bit offset but not don't-fragment, so a
    // field of 0x4000 is a whole packet.
    if ((field & 0x3fff) == 0) return std::nullopt;  // whole
    f.more = (field & 0x2000) != 0;
    f.offset = static_cast<std::size_t>(field & 0x1fff) * 8;
    f.id = Load16(p + 4);
    f.proto = U8(p + 9);
    f.src = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(p + 12), 4);
    f.dst = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(p + 16), 4);
    f.head = pkt.first(ihl);
    f.data = pkt.subspan(ihl, total - ihl);
    return f;
  }
  if (f.version != 6 || pkt.size() < 40) return std::nullopt;
  const std::size_t total = 40 + static_cast<std::size_t>(Load16(p + 4));
  if (total > pkt.size()) return std::nullopt;
  f.src = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(p + 8), 16);
  f.dst = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(p + 24), 16);
  std::uint8_t next = U8(p + 6);
  // `named_at` follows the byte that holds the current next-header value: 6 in the fixed header,
  // then the first byte of each extension header. With one 8-byte extension header the fragment
  // header sits at 48 and is named at 40.
  std::size_t named_at = 6, off = 40;
  // Only the headers before the fragment header stay in the whole datagram.
  for (int i = 0;; ++i) {
    // Tested before the check for 44, so that all 8 bytes of the fragment header are known to be
    // present when they are read below.
    if (i == kMaxExtensionHeaders || off + 8 > total) return std::nullopt;
    if (next == 44) break;
    if (next != 0 && next != 43 && next != 60 && next != 51) return std::nullopt;  // not fragmented
    const std::size_t len = next == 51 ? (static_cast<std::size_t>(U8(p + off + 1)) + 2) * 4
                                       : (static_cast<std::size_t>(U8(p + off + 1)) + 1) * 8;
    if (off + len > total) return std::nullopt;
    next = U8(p + off);
    named_at = off;
    off += len;
  }
  const std::uint16_t field = Load16(p + off + 2);
  f.proto = U8(p + off);
  f.more = (field & 1) != 0;
  // The offset fills the upper 13 bits: 0x05a9 means offset 1448 with more to follow. Offset 0
  // with nothing to follow is still returned as a fragment here, unlike in IPv4.
  f.offset = static_cast<std::size_t>(field >> 3) * 8;
  f.id = (static_cast<std::uint32_t>(Load16(p + off + 4)) << 16) | Load16(p + off + 6);
  f.head = pkt.first(off);
  f.next_header_at = named_at;
  f.data = pkt.subspan(off + 8, total - off - 8);
  return f;
}

// Only for TCP and UDP: any protocol other than UDP is taken to have its checksum at byte 16. The
// new addresses must be of the packet's family, because `alen` bytes are copied from each.
void Rewrite(std::span<std::byte> pkt, View& v, const AddrPort& src, const AddrPort& dst, bool partial) {
  std::byte* p = pkt.data();
  std::byte* t = p + v.l4;
  const bool udp = v.proto == kUDP;
  std::byte* l4sum = t + (udp ? 6 : 16);
  const std::size_t alen = v.version == 4 ? 4 : 16;
  std::byte* sa = p + (v.version == 4 ? 12 : 8);
  std::byte* da = p + (v.version == 4 ? 16 : 24);
  auto put_addr = [&](std::byte* at, const Addr& a) {
    std::byte now[16];
    std::memcpy(now, a.data(), alen);
    // The IPv4 header checksum covers the addresses as well; IPv6 has none. The old bytes are
    // needed for each adjustment, so the new address is copied in last.
    if (v.version == 4) Adjust(p + 10, at, now, alen, false);
    if (partial) {
      AdjustPartial(l4sum, at, now, alen);
    } else {
      Adjust(l4sum, at, now, alen, udp);
    }
    std::memcpy(at, now, alen);
  };
  auto put_port = [&](std::byte* at, std::uint16_t port) {
    std::byte now[2];
    Store16(now, port);
    if (!partial) Adjust(l4sum, at, now, 2, udp);
    std::memcpy(at, now, 2);
  };
  put_addr(sa, src.Addr());
  put_addr(da, dst.Addr());
  put_port(t, src.Port());
  put_port(t + 2, dst.Port());
  v.src = src.Addr();
  v.dst = dst.Addr();
  v.sport = src.Port();
  v.dport = dst.Port();
}

std::vector<std::byte> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const std::byte> payload) {
  std::vector<std::byte> out;
  const std::size_t ulen = 8 + payload.size();
  const std::size_t hl = PutIPHeader(out, src.Addr(), dst.Addr(), kUDP, ulen);
  out.resize(hl + ulen);
  std::byte* u = out.data() + hl;
  Store16(u, src.Port());
  Store16(u + 2, dst.Port());
  Store16(u + 4, static_cast<std::uint16_t>(ulen));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  // The checksum field is still zero from the resize, so it adds nothing to its own sum.
  std::uint16_t c = Finish(Sum(std::span(u, ulen), PseudoSum(src.Addr(), dst.Addr(), kUDP, ulen)));
  if (c == 0) c = 0xffff;
  Store16(u + 6, c);
  return out;
}

std::size_t PutPartialUDPHeaders(std::byte* at, const AddrPort& src, const AddrPort& dst, std::size_t payload_len) {
  std::vector<std::byte> ip;
  const std::size_t ulen = 8 + payload_len;
  const std::size_t hl = PutIPHeader(ip, src.Addr(), dst.Addr(), kUDP, ulen);
  std::memcpy(at, ip.data(), hl);
  std::byte* u = at + hl;
  Store16(u, src.Port());
  Store16(u + 2, dst.Port());
  Store16(u + 4, static_cast<std::uint16_t>(ulen));
  // Folded but not inverted, since the payload is yet to be added. The lengths written above
  // already count that payload, which the caller supplies.
  Store16(u + 6, static_cast<std::uint16_t>(Fold(PseudoSum(src.Addr(), dst.Addr(), kUDP, ulen))));
  return hl + 8;
}

// The type must match the family: ICMPv6 type 128 inside an IPv4 packet is no request.
bool IsEchoRequest(std::span<const std::byte> pkt, const View& v) {
  if (v.version == 4) return v.proto == kICMP && U8(pkt.data() + v.l4) == 8;
  return v.proto == kICMPv6 && U8(pkt.data() + v.l4) == 128;
}

// Identifier, sequence and data stay untouched, so the requester can match the reply. `v` is not
// updated and still holds the request's addresses, which is why the pseudo-header below takes
// `v.dst` as the source.
void MakeEchoReply(std::span<std::byte> pkt, const View& v) {
  std::byte* p = pkt.data();
  const std::size_t alen = v.version == 4 ? 4 : 16;
  std::byte* sa = p + (v.version == 4 ? 12 : 8);
  std::byte* da = p + (v.version == 4 ? 16 : 24);
  std::byte tmp[16];
  std::memcpy(tmp, sa, alen);
  std::memcpy(sa, da, alen);
  std::memcpy(da, tmp, alen);
  std::byte* icmp = p + v.l4;
  const std::size_t ilen = v.size - v.l4;
  icmp[0] = v.version == 4 ? std::byte{0} : std::byte{129};
  Store16(icmp + 2, 0);
  if (v.version == 4) {
    // The hop limit is reset before the header checksum is computed, because IPv4 includes it in
    // that sum.
    p[8] = std::byte{64};
    Store16(p + 10, 0);
    Store16(p + 10, Finish(Sum(std::span(p, v.l4))));
    Store16(icmp + 2, Finish(Sum(std::span(icmp, ilen))));
  } else {
    p[7] = std::byte{64};
    Store16(icmp + 2, Finish(Sum(std::span(icmp, ilen), PseudoSum(v.dst, v.src, kICMPv6, ilen))));
  }
}

// The message type is copied as given, so `icmp` must already be a reply, and it must reach at
// least through the checksum field at bytes 2 and 3. The checksum is recomputed because for ICMPv6
// it depends on the addresses.
std::vector<std::byte> BuildEchoReply(const Addr& src, const Addr& dst, std::span<const std::byte> icmp) {
  std::vector<std::byte> out;
  const bool v4 = src.Is4();
  const std::size_t hl = PutIPHeader(out, src, dst, v4 ? kICMP : kICMPv6, icmp.size());
  out.insert(out.end(), icmp.begin(), icmp.end());
  std::byte* m = out.data() + hl;
  Store16(m + 2, 0);
  const std::uint32_t base = v4 ? 0 : PseudoSum(src, dst, kICMPv6, icmp.size());
  Store16(m + 2, Finish(Sum(std::span(m, icmp.size()), base)));
  return out;
}

}  // namespace zentra::common::ippacket
