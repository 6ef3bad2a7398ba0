/*
 * Cuts outgoing UDP payloads into packets and joins incoming fragments. On the way out,
 * NewPacketConn's send hook calls SendPacket, which picks a stream or datagrams and falls back to
 * FragWriteNative for payloads that do not fit. On the way in, its decode hook parses a packet and
 * feeds it to the connection's Defragger, which keeps state between calls. There bags_, order_ and
 * bytes_ describe the same fragments and have to change together.
 */
#include "transport/tuic/v5/udp.h"

#include "transport/tuic/common/association.h"

#include <random>

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v5 {

namespace {

std::uint16_t RandomPacketId() {
  // Seeded once per thread. The ids are random rather than unique, so two packets can draw the
  // same one.
  static thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<std::uint16_t>(rng());
}

}  // namespace

Defragger::Defragger(Clock now, DefragLimits limits) : now_(std::move(now)), limits_(limits) {}

void Defragger::Remove(std::map<std::uint16_t, Bag>::iterator it) {
  // The byte count and the list position are read from the bag, so erasing the bag has to come
  // last.
  bytes_ -= it->second.bytes;
  order_.erase(it->second.order);
  bags_.erase(it);
}

std::optional<Packet> Defragger::Feed(Packet p) {
  if (p.FRAG_TOTAL < 2) return p;
  if (p.FRAG_ID >= p.FRAG_TOTAL) return std::nullopt;
  const auto now = Now();
  // Ids whose next fragment is overdue go first.
  while (!order_.empty()) {
    auto oldest = bags_.find(order_.front());
    // The list is ordered by touch time, so the first id still in time ends the scan. With the
    // default limit an age of exactly 10 s stays and 11 s goes.
    if (now - oldest->second.touched <= limits_.max_age) break;
    Remove(oldest);
  }
  auto it = bags_.find(p.PKT_ID);
  if (it == bags_.end()) {
    // With a limit of zero the loop below would never end by size and would call front() on an
    // empty list.
    if (limits_.bags == 0) return std::nullopt;
    while (bags_.size() >= limits_.bags) Remove(bags_.find(order_.front()));
    it = bags_.emplace(p.PKT_ID, Bag{}).first;
    it->second.order = order_.insert(order_.end(), p.PKT_ID);
  } else {
    // Splicing moves the node without invalidating the iterator stored in the bag, which Remove
    // needs later.
    order_.splice(order_.end(), order_, it->second.order);
  }
  Bag& bag = it->second;
  bag.touched = now;
  // A bag just created has no slots, so it also passes through here to get them.
  if (bag.frags.size() != p.FRAG_TOTAL) {
    // A new collection: what was gathered under another total goes.
    bytes_ -= bag.bytes;
    bag.bytes = 0;
    bag.frags.assign(p.FRAG_TOTAL, std::nullopt);
    bag.count = 0;
  }
  auto& slot = bag.frags[p.FRAG_ID];
  // A duplicate has already refreshed the id's age and its place in the order by this point.
  if (slot) return std::nullopt;  // the first copy stays
  const std::size_t size = p.DATA.size();
  // Room for this fragment: the least recently touched other ids go first;
  // a fragment that cannot fit even alone is dropped with its id.
  while (bytes_ + size > limits_.bytes && order_.front() != p.PKT_ID) Remove(bags_.find(order_.front()));
  // This id was moved to the back above, so the loop stops either with enough room or with no
  // other id left.
  if (bytes_ + size > limits_.bytes) {
    Remove(it);
    return std::nullopt;
  }
  // Removing other bags leaves `slot` valid, because erasing from a map does not disturb its other
  // elements.
  slot = std::move(p);
  bag.bytes += size;
  bytes_ += size;
  if (++bag.count < bag.frags.size()) return std::nullopt;
  Packet whole = std::move(*bag.frags[0]);
  whole.DATA.reserve(bag.bytes);
  for (std::size_t i = 1; i < bag.frags.size(); ++i)
    whole.DATA.insert(whole.DATA.end(), bag.frags[i]->DATA.begin(), bag.frags[i]->DATA.end());
  whole.SIZE = static_cast<std::uint16_t>(whole.DATA.size());
  whole.FRAG_TOTAL = 1;
  whole.FRAG_ID = 0;
  Remove(it);
  return whole;
}

// The fragment count is rounded up: 3000 bytes at 1170 give (3000 + 1169) / 1170 = 3, sent as
// 1170, 1170 and 660. The total travels in one byte, hence the cap of 255, which is checked before
// anything is sent.
Result<void> FragWriteNative(quic::Connection& conn, Bytes& scratch, std::size_t size, const Packet& p) {
  // Keeps the division below from dividing by zero.
  size = std::max<std::size_t>(size, 1);
  const std::size_t total = (p.DATA.size() + size - 1) / size;
  if (total > 255) return Fail(Errorf("tuic: a payload of {} bytes needs more than 255 fragments of {}", p.DATA.size(), size));
  Packet frag;
  frag.ASSOC_ID = p.ASSOC_ID;
  frag.PKT_ID = p.PKT_ID;
  frag.FRAG_TOTAL = static_cast<std::uint8_t>(total);
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t at = i * size;
    const std::size_t n = std::min(size, p.DATA.size() - at);
    frag.FRAG_ID = static_cast<std::uint8_t>(i);
    // The fragment's own DATA stays empty, so its length has to be set by hand.
    frag.SIZE = static_cast<std::uint16_t>(n);
    if (i == 0) {
      frag.ADDR = p.ADDR;
    } else {
      frag.ADDR = Address{kAddressNone, {}, 0};
    }
    scratch.clear();
    // The header, then this fragment's bytes, written straight from the payload.
    frag.WriteTo(scratch);
    scratch.insert(scratch.end(), p.DATA.begin() + static_cast<std::ptrdiff_t>(at),
                   p.DATA.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (auto ok = conn.SendDatagram(scratch); !ok) return ok;
  }
  return {};
}

// `payload` and `addr` are borrowed, so the caller keeps them alive until the task has finished.
Task<Result<void>> SendPacket(quic::Connection& conn, std::uint16_t assoc, UdpRelayMode mode, std::size_t max_packet,
                              std::span<const std::byte> payload, const Address& addr) {
  if (payload.size() > kMaxPayload) co_return Fail(DatagramTooLarge(kMaxPayload));
  Packet p;
  p.ASSOC_ID = assoc;
  p.PKT_ID = RandomPacketId();
  p.SIZE = static_cast<std::uint16_t>(payload.size());
  p.ADDR = addr;
  p.DATA.assign(payload.begin(), payload.end());
  // Shared by the sends of this thread. The native path never suspends while using it; the stream
  // path does suspend, so it builds its own buffer.
  thread_local Bytes scratch;
  if (mode == UdpRelayMode::kQuic) {
    Bytes wire;
    wire.reserve(payload.size() + 32);
    p.WriteTo(wire);
    co_return co_await SendOnUniStream(conn, wire);
  }
  Result<void> sent;
  if (payload.size() > max_packet) {
    sent = FragWriteNative(conn, scratch, max_packet, p);
  } else {
    scratch.clear();
    p.WriteTo(scratch);
    sent = conn.SendDatagram(scratch);
  }
  if (!sent && sent.error().Is(quic::ErrDatagramTooLarge)) {
    const auto* limit = sent.error().As<quic::DatagramLimit>();
    // Falls back to one byte when no limit is named or the subtraction would wrap below zero. At
    // that size a payload above 255 bytes fails in FragWriteNative.
    const std::size_t room = limit && limit->limit > PacketHeaderAllowance ? limit->limit - PacketHeaderAllowance : 1;
    sent = FragWriteNative(conn, scratch, room, p);
  }
  co_return sent;
}

net::packet::EnhancePacketConnPtr NewPacketConn(PacketConnOptions o, Defragger::Clock now) {
  AssociationOptions a;
  a.conn = std::move(o.conn);
  a.limit = kMaxPayload;
  a.send = [assoc = o.assoc, mode = o.mode, max = o.max_packet](quic::Connection& c, std::span<const std::byte> payload,
                                                               const Address& addr) {
    return SendPacket(c, assoc, mode, max, payload, addr);
  };
  a.input = std::move(o.input);
  auto defrag = std::make_shared<Defragger>(std::move(now));
  // The captured pointer lives in the lambda object, not in the coroutine frame, so the lambda
  // must outlive the tasks it starts.
  a.decode = [defrag](Bytes wire) -> Task<Result<std::optional<Datagram>>> {
    BytesReader r(wire);
    auto p = co_await ReadPacket(r);
    if (!p) co_return Fail(p.error());
    auto whole = defrag->Feed(std::move(*p));
    // An incomplete packet is a success without a datagram, distinct from the parse error above.
    if (!whole) co_return std::optional<Datagram>{};
    co_return std::optional<Datagram>(Datagram{std::move(whole->DATA), std::move(whole->ADDR)});
  };
  Dissociate d;
  d.ASSOC_ID = o.assoc;
  d.WriteTo(a.dissociate);
  a.on_result = std::move(o.on_result);
  a.on_close = std::move(o.on_close);
  a.write_closed = std::move(o.write_closed);
  return NewAssociationConn(std::move(a));
}

}  // namespace zentra::transport::tuic::v5
