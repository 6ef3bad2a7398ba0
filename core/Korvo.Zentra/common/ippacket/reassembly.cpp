/*
 * Collects fragments by version, addresses, identification and protocol until a datagram is
 * complete, then returns it as one packet. Add does the checking and storing; Join builds the
 * result. `held_` and the per-source counts in `sources_` must change together with `table_`,
 * which is why entries leave through Release and spoiled ones are emptied by Kill. Contradictory
 * pieces condemn the whole datagram instead of replacing what is held.
 */
#include "common/ippacket/reassembly.h"

#include <cstring>

namespace zentra::common::ippacket {
namespace {

// The payload of a whole datagram: the 16-bit length fields of both families.
constexpr std::size_t kMaxDatagram = 65535;

void PutBig16(std::byte* p, std::size_t v) {
  p[0] = static_cast<std::byte>((v >> 8) & 0xff);
  p[1] = static_cast<std::byte>(v & 0xff);
}

}  // namespace

// An empty result can mean stored, repeated or refused; `refused_` counts only the last.
std::optional<std::vector<std::byte>> Reassembler::Add(const Fragment& f, Clock::time_point now) {
  const Key key{f.version, f.src, f.dst, f.id, f.proto};
  const std::size_t end = f.offset + f.data.size();
  auto it = table_.find(key);
  // The age runs from the first piece and is not renewed by later ones. A fragment that finds an
  // expired entry starts a fresh datagram.
  if (it != table_.end() && now - it->second.first > limits_.timeout) {
    Release(it);
    it = table_.end();
  }
  // Every piece but the last holds whole 8-byte blocks; nothing ends past
  // the largest datagram.
  const std::size_t head_size = f.offset == 0 ? f.head.size() : 0;
  // IPv6 leaves its fixed 40 bytes out of the length field, IPv4 counts its header: a piece ending
  // at 65520 behind a 20-byte IPv4 header makes 65540 and is refused.
  const bool bad_length = (f.more && (f.data.empty() || f.data.size() % 8 != 0)) ||
                          end + (f.version == 4 ? f.head.size() : f.head.size() - 40) > kMaxDatagram;
  if (it == table_.end()) {
    if (bad_length) {
      ++refused_;
      return std::nullopt;
    }
    // Returned at once, without touching the table or the limits.
    if (!f.more && f.offset == 0) {  // a datagram of one piece
      Datagram d;
      d.head.assign(f.head.begin(), f.head.end());
      d.next_header_at = f.next_header_at;
      d.pieces.emplace(0, std::vector<std::byte>(f.data.begin(), f.data.end()));
      d.have = f.data.size();
      return Join(d, f.version, f.proto);
    }
    auto& use = sources_[f.src];
    const std::size_t add = head_size + f.data.size();
    if (use.datagrams >= limits_.max_source_datagrams || use.bytes + add > limits_.max_source_bytes ||
        held_ + add > limits_.max_held_bytes) {
      Expire(now);
      // Looked up again because Expire can erase this source's entry, leaving `use` dangling.
      auto& again = sources_[f.src];
      if (again.datagrams >= limits_.max_source_datagrams || again.bytes + add > limits_.max_source_bytes ||
          held_ + add > limits_.max_held_bytes) {
        // The lookup above creates an entry when there is none; an unused one is removed so that
        // refused sources do not pile up.
        if (again.datagrams == 0) sources_.erase(f.src);
        ++refused_;
        return std::nullopt;
      }
    }
    it = table_.emplace(key, Datagram{}).first;
    it->second.first = now;
    ++sources_[f.src].datagrams;
  }
  Datagram& d = it->second;
  if (d.dead) {
    ++refused_;
    return std::nullopt;
  }
  if (bad_length) {
    Kill(d, f.src);
    return std::nullopt;
  }
  // The pieces around the new one: none may overlap it, except a repeat of
  // one already held.
  auto next = d.pieces.lower_bound(f.offset);
  if (next != d.pieces.end() && next->first == f.offset && next->second.size() == f.data.size() &&
      std::memcmp(next->second.data(), f.data.data(), f.data.size()) == 0)
    return std::nullopt;
  // Held pieces never overlap, so checking the two neighbours is enough. With 0 to 1480 held, a
  // piece at 1472 collides with the previous one and a piece at 1480 fits.
  const bool overlaps_next = next != d.pieces.end() && next->first < end;
  bool overlaps_prev = false;
  if (next != d.pieces.begin()) {
    auto prev = std::prev(next);
    overlaps_prev = prev->first + prev->second.size() > f.offset;
  }
  // The last piece fixes the total. Nothing may end beyond it, a second last piece must agree with
  // it, and it may not end before data already held.
  const bool past_total = d.total && end > *d.total;
  const bool other_total = !f.more && d.total && *d.total != end;
  const bool before_last = !f.more && !d.pieces.empty() && d.pieces.rbegin()->first + d.pieces.rbegin()->second.size() > end;
  if (overlaps_next || overlaps_prev || past_total || other_total || before_last) {
    Kill(d, f.src);
    return std::nullopt;
  }
  const std::size_t add = head_size + f.data.size();
  auto& use = sources_[f.src];
  // The earlier limit check ran only for a new datagram; this one also covers pieces added to an
  // existing one.
  if (use.bytes + add > limits_.max_source_bytes || held_ + add > limits_.max_held_bytes) {
    Kill(d, f.src);
    return std::nullopt;
  }
  if (f.offset == 0) {
    d.head.assign(f.head.begin(), f.head.end());
    d.next_header_at = f.next_header_at;
  }
  d.pieces.emplace(f.offset, std::vector<std::byte>(f.data.begin(), f.data.end()));
  d.have += f.data.size();
  use.bytes += add;
  held_ += add;
  if (!f.more) d.total = end;
  // Without overlaps or bytes past the total, a matching byte count means there are no gaps.
  if (!d.total || d.have != *d.total || d.head.empty()) return std::nullopt;
  // Joined before Release, which destroys the entry `d` refers to.
  auto whole = Join(d, f.version, f.proto);
  Release(it);
  return whole;
}

void Reassembler::Expire(Clock::time_point now) {
  for (auto it = table_.begin(); it != table_.end();) {
    // The iterator moves on first, because Release erases the entry it pointed to.
    auto cur = it++;
    if (now - cur->second.first > limits_.timeout) Release(cur);
  }
}

void Reassembler::Release(std::map<Key, Datagram>::iterator it) {
  // This reference points into the table's own key, so the entry is erased last.
  const Addr& src = std::get<1>(it->first);
  const std::size_t bytes = Held(it->second);
  held_ -= bytes;
  if (auto s = sources_.find(src); s != sources_.end()) {
    s->second.bytes -= bytes;
    if (--s->second.datagrams == 0) sources_.erase(s);
  }
  table_.erase(it);
}

// The datagram keeps its place (and its count against the source) so that
// its remaining pieces are dropped too; its bytes are let go at once.
void Reassembler::Kill(Datagram& d, const Addr& src) {
  ++refused_;
  // Measured before the pieces and head are cleared, while there is still something to give back.
  const std::size_t bytes = Held(d);
  held_ -= bytes;
  sources_[src].bytes -= bytes;
  d.dead = true;
  d.pieces.clear();
  d.head.clear();
  d.have = 0;
}

std::vector<std::byte> Reassembler::Join(const Datagram& d, int version, std::uint8_t proto) const {
  std::vector<std::byte> out;
  out.reserve(d.head.size() + d.have);
  out.insert(out.end(), d.head.begin(), d.head.end());
  // The map is ordered by offset, so plain appending restores the payload; the caller has made
  // sure that there are no gaps.
  for (const auto& [off, piece] : d.pieces) out.insert(out.end(), piece.begin(), piece.end());
  std::byte* p = out.data();
  if (version == 4) {
    PutBig16(p + 2, out.size());
    PutBig16(p + 6, 0);  // no fragment left
    PutBig16(p + 10, 0);
    const std::size_t ihl = d.head.size();
    PutBig16(p + 10, Finish(Sum(std::span<const std::byte>(p, ihl))));
  } else {
    // The header that named the fragment header now names what it carried.
    p[d.next_header_at] = static_cast<std::byte>(proto);
    PutBig16(p + 4, out.size() - 40);
  }
  return out;
}

}  // namespace zentra::common::ippacket
