/*
 * Cuts an IP packet into pieces that each fit the MTU and hands them in order to a callback. The
 * entry function picks the IPv4 or IPv6 path from the version nibble; a packet that already fits
 * is passed on uncut, without bytes past its stated length. Otherwise each piece is built in the
 * caller's scratch buffer, which the next piece overwrites, so the callback must use or copy the
 * bytes before it returns. Every check that can return false comes before the first call of the
 * callback, so a refused packet emits nothing.
 */
#include "common/ippacket/fragmentation.h"

#include <algorithm>
#include <cstring>

#include "common/ippacket/bytes.h"
#include "common/ippacket/packet.h"

namespace zentra::common::ippacket {
namespace {

constexpr std::uint8_t kHopByHop = 0, kRouting = 43, kFragmentHeader = 44, kDestinationOptions = 60;

bool Emit4(std::span<const std::byte> pkt, std::size_t mtu, std::uint32_t id, std::vector<std::byte>& out,
           const std::function<void(std::span<const std::byte>)>& emit) {
  const std::byte* p = pkt.data();
  const std::size_t ihl = static_cast<std::size_t>(U8(p) & 0x0f) * 4;
  const std::size_t total = Load16(p + 2);
  if (ihl < 20 || total < ihl || total > pkt.size()) return false;
  if (total <= mtu) {
    emit(pkt.first(total));
    return true;
  }
  // Pieces after the first repeat only the options marked to be copied.
  std::byte later[60];
  std::memcpy(later, p, 20);
  std::size_t later_len = 20;
  for (std::size_t i = 20; i < ihl;) {
    const std::uint8_t type = U8(p + i);
    if (type == 0) break;  // end of the list
    if (type == 1) {       // no-operation
      ++i;
      continue;
    }
    if (i + 1 >= ihl) return false;
    const std::size_t len = U8(p + i + 1);
    // A length under 2 can't cover the type and length bytes, and 0 would keep this loop in place
    // forever.
    if (len < 2 || i + len > ihl) return false;
    if (type & 0x80) {
      std::memcpy(later + later_len, p + i, len);
      later_len += len;
    }
    i += len;
  }
  while (later_len % 4 != 0) later[later_len++] = std::byte{0};
  // `later_len` never exceeds `ihl`, so this leaves at least 8 body bytes for every piece; with
  // less, `n` could be 0 and the loop below would not advance.
  if (mtu < ihl + 8) return false;
  // A packet that is itself a piece is cut further within its place.
  const std::uint16_t field = Load16(p + 6);
  const std::size_t base = static_cast<std::size_t>(field & 0x1fff) * 8;
  const bool base_more = (field & 0x2000) != 0;
  const std::size_t body = total - ihl;
  for (std::size_t off = 0; off < body;) {
    const std::size_t hl = off == 0 ? ihl : later_len;
    // Offsets are stored in units of 8 bytes, so only the last piece may have another size: 3000
    // body bytes at MTU 1500 with a 20-byte header give 1480, 1480 and 40, with offset fields 0,
    // 185 and 370 when `base` is 0.
    const std::size_t n = std::min((mtu - hl) & ~std::size_t{7}, body - off);
    const bool more = off + n < body || base_more;
    out.resize(hl + n);
    std::byte* f = out.data();
    std::memcpy(f, off == 0 ? p : later, hl);
    f[0] = static_cast<std::byte>(0x40 | hl / 4);
    Store16(f + 2, hl + n);
    Store16(f + 4, id & 0xffff);
    Store16(f + 6, (more ? 0x2000 : 0) | (base + off) / 8);  // no don't-fragment on a piece
    // The sum covers the checksum field itself, so the copied value must be cleared first.
    Store16(f + 10, 0);
    Store16(f + 10, Finish(Sum(std::span<const std::byte>(f, hl))));
    std::memcpy(f + hl, p + ihl + off, n);
    emit(out);
    off += n;
  }
  return true;
}

bool Emit6(std::span<const std::byte> pkt, std::size_t mtu, std::uint32_t id, std::vector<std::byte>& out,
           const std::function<void(std::span<const std::byte>)>& emit) {
  const std::byte* p = pkt.data();
  const std::size_t total = 40 + std::size_t{Load16(p + 4)};
  if (total > pkt.size()) return false;
  if (total <= mtu) {
    emit(pkt.first(total));
    return true;
  }
  // The headers every piece repeats; `next_at` holds the byte that names
  // what follows them, which becomes the fragment header.
  std::size_t unfrag = 40, next_at = 6;
  std::uint8_t next = U8(p + 6);
  for (int i = 0; i < kMaxExtensionHeaders && (next == kHopByHop || next == kRouting || next == kDestinationOptions);
       ++i) {
    if (unfrag + 8 > total) return false;
    // The length byte counts 8-byte units after the first, so 0 means 8 bytes.
    const std::size_t len = (std::size_t{U8(p + unfrag + 1)} + 1) * 8;
    if (unfrag + len > total) return false;
    // Destination options belong to every piece only before a routing header.
    if (next == kDestinationOptions && U8(p + unfrag) != kRouting) break;
    next_at = unfrag;
    next = U8(p + unfrag);
    unfrag += len;
  }
  // A packet that already has a fragment header here is refused, unlike in IPv4.
  if (next == kFragmentHeader || mtu < unfrag + 8 + 8) return false;
  const std::size_t room = (mtu - unfrag - 8) & ~std::size_t{7};
  const std::size_t body = total - unfrag;
  for (std::size_t off = 0; off < body;) {
    const std::size_t n = std::min(room, body - off);
    const bool more = off + n < body;
    out.resize(unfrag + 8 + n);
    std::byte* f = out.data();
    std::memcpy(f, p, unfrag);
    // With no extension headers to repeat this is byte 6 of the fixed header, otherwise the first
    // byte of the last repeated one.
    f[next_at] = static_cast<std::byte>(kFragmentHeader);
    Store16(f + 4, unfrag - 40 + 8 + n);
    std::byte* fh = f + unfrag;
    fh[0] = static_cast<std::byte>(next);
    fh[1] = std::byte{0};
    // `off` is a multiple of 8, so its low three bits are free for the flag and no shift is
    // needed: a second piece at 1232 with more to come stores 1233.
    Store16(fh + 2, off | (more ? 1 : 0));
    Store16(fh + 4, id >> 16);
    Store16(fh + 6, id & 0xffff);
    std::memcpy(fh + 8, p + unfrag + off, n);
    emit(out);
    off += n;
  }
  return true;
}

}  // namespace

// `pkt` must not lie in `scratch`, which is resized and written while `pkt` is still being read.
bool EmitFragmented(std::span<const std::byte> pkt, std::size_t mtu, std::uint32_t id, std::vector<std::byte>& scratch,
                    const std::function<void(std::span<const std::byte>)>& emit) {
  if (pkt.empty()) return false;
  const int version = std::to_integer<int>(pkt[0]) >> 4;
  if (version == 4 && pkt.size() >= 20) return Emit4(pkt, mtu, id, scratch, emit);
  if (version == 6 && pkt.size() >= 40) return Emit6(pkt, mtu, id, scratch, emit);
  return false;
}

}  // namespace zentra::common::ippacket
