#pragma once
// Hysteria2 messages beside the HTTP/3 authentication: the TCP request and
// response at the start of a proxy stream, and the UDP messages carried one
// per QUIC datagram, with their fragmentation. Lengths are QUIC varints;
// what the protocol leaves unbounded (addresses, messages, padding) is
// bounded here before anything is allocated.
//
//   TCP request   varint 0x401 ‖ varint n ‖ "host:port" ‖ varint p ‖ padding
//   TCP response  status (0 OK, 1 error) ‖ varint m ‖ message ‖ varint p ‖ padding
//   UDP message   session id (4) ‖ packet id (2) ‖ fragment id (1) ‖
//                 fragment count (1) ‖ varint n ‖ "host:port" ‖ payload

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::transport::hysteria2 {

namespace net = common::net;
using net::Task;
using Bytes = std::vector<std::byte>;

/// The frame type that opens a proxy stream (on the wire 44 01).
inline constexpr std::uint64_t kFrameTypeTCPRequest = 0x401;
/// The status of a successful authentication.
inline constexpr int kStatusAuthOK = 233;

inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxMessageLength = 2048;
inline constexpr std::size_t kMaxPaddingLength = 4096;

inline const Error ErrInvalidVarint{"hysteria2: invalid varint"};
inline const Error ErrAddressTooLong{"hysteria2: address too long"};
inline const Error ErrMessageTooLong{"hysteria2: message too long"};
inline const Error ErrPaddingTooLong{"hysteria2: padding too long"};
inline const Error ErrNotTCPRequest{"hysteria2: not a TCP request"};
inline const Error ErrInvalidUDPMessage{"hysteria2: invalid UDP message"};

/// QUIC's variable-length integer (RFC 9000, 16): 1, 2, 4 or 8 bytes.
void PutVarint(Bytes& out, std::uint64_t v);
/// The value at the start of `b` and its size on the wire.
std::optional<std::pair<std::uint64_t, std::size_t>> ParseVarint(std::span<const std::byte> b);
Task<Result<std::uint64_t>> ReadVarint(net::Conn& c);

/// `padding` random bytes follow the address.
Bytes TCPRequest(std::string_view address, std::size_t padding);
/// Reads a request whose frame type the caller has already taken; the address.
Task<Result<std::string>> ReadTCPRequestBody(net::Conn& c);
/// Reads the frame type, then the request.
Task<Result<std::string>> ReadTCPRequest(net::Conn& c);

Bytes TCPResponse(bool ok, std::string_view message, std::size_t padding);
struct TCPResult {
  bool ok = false;
  std::string message;
};
Task<Result<TCPResult>> ReadTCPResponse(net::Conn& c);

/// Random padding lengths as we send them: 64–512 for streams, 256–2048
/// characters for the authentication header.
std::size_t StreamPaddingLength();
std::string AuthPadding();

struct UDPMessage {
  std::uint32_t SessionID = 0;
  std::uint16_t PacketID = 0;
  std::uint8_t FragID = 0;
  std::uint8_t FragCount = 1;
  std::string Addr;  // "host:port": the destination from the client, the source from the server
  Bytes Data;

  std::size_t HeaderSize() const;
  Bytes Serialize() const;
};
/// One datagram; a bad varint, an address over the bound, a fragment count
/// of 0 or an id not below it is invalid.
Result<UDPMessage> ParseUDPMessage(std::span<const std::byte> datagram);

/// `m` cut so that every part fits `max_size` bytes of datagram, each with
/// the header repeated, fragment ids 0 … count-1 and `m`'s packet id; `m`
/// itself (count 1) when it fits. Empty when even a header does not fit or
/// more than 255 parts would be needed.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, std::size_t max_size);

/// Joins fragments: one packet at a time per session. A new packet id
/// abandons an incomplete one; a whole packet comes back once.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  std::uint16_t packet_id_ = 0;
  std::vector<std::optional<UDPMessage>> parts_;
  std::size_t have_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zentra::transport::hysteria2
