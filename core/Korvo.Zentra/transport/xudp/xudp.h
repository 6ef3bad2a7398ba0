#pragma once
// XUDP: a whole UDP session, whatever its destinations, as session 0 of a
// Mux.Cool stream. Frames (all integers big-endian):
//   metadata length (2) ‖ session id (2) ‖ status (1) ‖ option (1)
//     [‖ network (1) ‖ port (2) ‖ address type (1) ‖ address] [‖ global id (8)]
//   [‖ data length (2) ‖ data]   when option has 0x01
// The first frame is "new" with the destination and the 8-byte global id;
// later ones are "keep" with each datagram's destination; replies are keep
// frames whose address, when present, is their source.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/buf/socks_addr.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::transport::xudp {

namespace net = common::net;
using common::buf::SocksAddr;
using net::Task;

inline constexpr std::uint8_t kStatusNew = 0x01, kStatusKeep = 0x02, kStatusEnd = 0x03, kStatusKeepAlive = 0x04;
inline constexpr std::uint8_t kOptionData = 0x01, kOptionError = 0x02;
inline constexpr std::uint8_t kNetworkTCP = 0x01, kNetworkUDP = 0x02;
/// Longest metadata accepted.
inline constexpr std::size_t kMaxMetaLen = 512;

inline const Error ErrInvalidMetaLen{"invalid metalen"};
inline const Error ErrPacketTooLarge{"xudp: packet too large"};
inline const Error ErrBadAddress{"xudp: bad address"};

using GlobalID = std::array<std::uint8_t, 8>;

/// The global id of a client source ("ip:port"): the 64-bit map hash of the
/// text, least significant byte first; all zero for an empty text.
GlobalID GlobalIDOf(std::string_view source_address);

/// The first frame: new, UDP to `to`, the global id, then `payload`.
Result<std::vector<std::byte>> NewFrame(const SocksAddr& to, const GlobalID& id, std::span<const std::byte> payload);
/// A later datagram (keep) to `to`, or to the previous destination when null.
Result<std::vector<std::byte>> KeepFrame(const SocksAddr* to, std::span<const std::byte> payload);
/// The end of the session.
std::vector<std::byte> EndFrame();

struct Frame {
  std::uint16_t session = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  std::optional<SocksAddr> address;
  std::uint8_t network = 0;            ///< with an address: TCP or UDP
  std::optional<GlobalID> global_id;   ///< a new UDP session's XUDP id
  std::vector<std::byte> data;
};
/// Reads one frame; its data (at most 65535 bytes) is read whole.
Task<Result<Frame>> ReadFrame(net::Conn& c);

/// The client's packet connection over a Mux.Cool stream (the request with
/// the mux command already sent). The first write opens the session.
net::PacketConnPtr NewPacketConn(net::ConnPtr stream, GlobalID id);

/// The server half: serves the XUDP session arriving on `stream` by sending
/// its datagrams through `out` (a UDP socket of the server) and answering
/// each reply with a keep frame that names its source; ends with either side.
Task<void> Serve(net::ConnPtr stream, net::PacketConnPtr out);

}  // namespace zentra::transport::xudp
