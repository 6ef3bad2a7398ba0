#pragma once
// The Hysteria (version 1) wire format as the client speaks it over QUIC:
// hello on the control stream, request and response at the start of every
// proxied stream, and UDP messages (one per QUIC datagram) with their
// fragmentation and reassembly. Integers are big-endian; rates are bytes/s.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/net/contract/conn.h"

namespace zentra::transport::hysteria::core {

using common::net::Conn;
using common::net::Task;

inline constexpr std::uint8_t kProtocolVersion = 3;

inline const Error ErrInvalidDataLength{"invalid data length"};
/// A message that cannot be cut into at most 255 fragments of the limit.
inline const Error ErrFragmentLimit{"udp message does not fit 255 fragments"};

struct ServerHello {
  bool OK = false;
  std::uint64_t SendBPS = 0;
  std::uint64_t RecvBPS = 0;
  std::string Message;
};

struct ServerResponse {
  bool OK = false;
  std::uint32_t UDPSessionID = 0;
  std::string Message;
};

/// One UDP message. `Data` views the datagram it was unpacked from, or the
/// buffer a caller keeps alive.
struct UdpMessage {
  std::uint32_t SessionID = 0;
  std::string Host;
  std::uint16_t Port = 0;
  std::uint16_t MsgID = 0;
  std::uint8_t FragID = 0;
  std::uint8_t FragCount = 1;
  std::span<const std::byte> Data;

  std::size_t HeaderSize() const { return 14 + Host.size(); }
  std::size_t Size() const { return HeaderSize() + Data.size(); }
  std::string Pack() const;
  /// Fills the message from one datagram; `Data` then views `datagram`.
  Result<void> Unpack(std::span<const std::byte> datagram);
};

std::string ClientHello(std::uint64_t send_bps, std::uint64_t recv_bps, std::string_view auth);
std::string ClientRequest(bool udp, std::string_view host, std::uint16_t port);

Task<Result<void>> WriteClientHello(Conn& w, std::uint64_t send_bps, std::uint64_t recv_bps, std::string_view auth);
Task<Result<ServerHello>> ReadServerHello(Conn& r);
Task<Result<void>> WriteClientRequest(Conn& w, bool udp, std::string_view host, std::uint16_t port);
Task<Result<ServerResponse>> ReadServerResponse(Conn& r);

/// The datagrams to send for `m` when one may carry at most `limit` bytes:
/// `m` itself when it fits, else its fragments (their `Data` views `m`'s).
Result<std::vector<UdpMessage>> FragUdpMessage(const UdpMessage& m, std::size_t limit);

/// Reassembly of fragmented messages for one receive loop.
class Defragger {
 public:
  /// A complete message, or nothing. A joined message's `Data` views a buffer
  /// the defragger keeps until the next completed message.
  std::optional<UdpMessage> Feed(const UdpMessage& m);

 private:
  std::uint16_t msg_id_ = 0;
  std::vector<std::optional<std::string>> frags_;  // fragment data, copied
  std::uint8_t count_ = 0;
  std::string joined_;
};

}  // namespace zentra::transport::hysteria::core
