#include "transport/tuic/v4/udp.h"

#include "transport/tuic/v4/protocol.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v4 {

namespace {

// How long a datagram may wait for the path to carry it: a few round trips
// of probes on any usable path.
constexpr auto kWaitForRoom = std::chrono::seconds(2);

}  // namespace

Task<Result<void>> SendPacket(quic::Connection& conn, std::uint32_t assoc, UdpRelayMode mode, std::size_t max_packet,
                              std::span<const std::byte> payload, const Address& addr) {
  if (mode == UdpRelayMode::kNative && payload.size() > max_packet) co_return Fail(DatagramTooLarge(max_packet));
  if (payload.size() > 65535) co_return Fail(DatagramTooLarge(65535));
  Packet p;
  p.ASSOC_ID = assoc;
  p.LEN = static_cast<std::uint16_t>(payload.size());
  p.ADDR = addr;
  p.DATA.assign(payload.begin(), payload.end());
  Bytes wire;
  wire.reserve(payload.size() + PacketHeaderAllowance);
  p.WriteTo(wire);
  // Version 4 has no fragments: a payload within the limit that the packets
  // of a fresh connection cannot hold yet waits for path MTU discovery.
  if (mode == UdpRelayMode::kNative)
    co_return co_await conn.SendDatagramWhenItFits(wire, net::Clock::now() + kWaitForRoom);
  co_return co_await SendOnUniStream(conn, wire);
}

net::packet::EnhancePacketConnPtr NewPacketConn(std::uint32_t assoc, AssociationOptions o, UdpRelayMode mode,
                                                std::size_t max_packet) {
  o.limit = mode == UdpRelayMode::kNative ? max_packet : 65535;
  o.deadline_sets_read = false;
  o.send = [assoc, mode, max_packet](quic::Connection& c, std::span<const std::byte> payload, const Address& addr) {
    return SendPacket(c, assoc, mode, max_packet, payload, addr);
  };
  o.decode = [](Bytes wire) -> Task<Result<std::optional<Datagram>>> {
    BytesReader r(wire);
    auto p = co_await ReadPacket(r);
    if (!p) co_return Fail(p.error());
    co_return std::optional<Datagram>(Datagram{std::move(p->DATA), std::move(p->ADDR)});
  };
  Dissociate d;
  d.ASSOC_ID = assoc;
  o.dissociate.clear();
  d.WriteTo(o.dissociate);
  return NewAssociationConn(std::move(o));
}

}  // namespace zentra::transport::tuic::v4
