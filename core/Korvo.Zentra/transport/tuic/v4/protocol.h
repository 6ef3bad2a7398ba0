#pragma once
// TUIC version 4 commands: a two-byte head (version 4, type) and the
// command's fields, big-endian. Unlike version 5, a `Connect` is answered by
// a `Response` on its stream, association ids are 32 bits, a `Packet` is
// never fragmented, and every address carries a port.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/tuic/common/wire.h"

namespace zentra::transport::tuic::v4 {

inline constexpr std::uint8_t kVersion = 4;

enum class CommandType : std::uint8_t {
  Authenticate = 0x00,
  Connect = 0x01,
  Packet = 0x02,
  Dissociate = 0x03,
  Heartbeat = 0x04,
  Response = 0xFF,
};
/// "Authenticate" … "Heartbeat", "Response"; another value "UnknowCommand: 0x7".
std::string String(CommandType t);

using CommandHead = CommandHeadOf<CommandType>;
inline Task<Result<CommandHead>> ReadCommandHead(Reader& r) { return ReadCommandHeadOf<CommandType>(r); }

using tuic::Address;
using tuic::NewAddress;
using tuic::NewAddressAddrPort;
using tuic::NewAddressNetAddr;
/// The version-4 address form: every kind ends with its port.
inline void WriteAddress(const Address& a, Bytes& out) { tuic::WriteAddress(a, out, AddressForm::kV4); }
inline Task<Result<Address>> ReadAddress(Reader& r) { return tuic::ReadAddress(r, AddressForm::kV4); }

struct Authenticate {
  CommandHead head{kVersion, CommandType::Authenticate};
  std::array<std::uint8_t, 32> TKN{};
  void WriteTo(Bytes& out) const;
};
Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& r);

struct Connect {
  CommandHead head{kVersion, CommandType::Connect};
  Address ADDR;
  void WriteTo(Bytes& out) const;
};
Task<Result<Connect>> ReadConnect(Reader& r);
Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& r);

inline constexpr std::uint8_t kReplySucceeded = 0x00;
inline constexpr std::uint8_t kReplyFailed = 0xFF;

struct Response {
  CommandHead head{kVersion, CommandType::Response};
  std::uint8_t REPLY = kReplySucceeded;
  /// Only 0xFF is a refusal.
  bool IsSucceed() const { return REPLY != kReplyFailed; }
  void WriteTo(Bytes& out) const;
};
Task<Result<Response>> ReadResponse(Reader& r);
Task<Result<Response>> ReadResponseWithHead(CommandHead head, Reader& r);

struct Packet {
  CommandHead head{kVersion, CommandType::Packet};
  std::uint32_t ASSOC_ID = 0;
  std::uint16_t LEN = 0;
  Address ADDR;
  Bytes DATA;
  void WriteTo(Bytes& out) const;
};
Task<Result<Packet>> ReadPacket(Reader& r);
Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& r);

struct Dissociate {
  CommandHead head{kVersion, CommandType::Dissociate};
  std::uint32_t ASSOC_ID = 0;
  void WriteTo(Bytes& out) const;
};
Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& r);

/// The token digest: the 32-byte BLAKE3 hash of the token text.
std::array<std::uint8_t, 32> GenTKN(std::string_view token);

/// A `Packet` with an IPv6 address and no data: what a v4 client leaves of
/// the datagram frame for the packet's header.
inline constexpr std::size_t PacketHeaderAllowance = 2 + 4 + 2 + 1 + 16 + 2;

/// This version's commands, for what both versions share.
using Commands = CommandsOf<CommandType, &ReadAuthenticateWithHead, &ReadPacketWithHead, &ReadDissociateWithHead>;

}  // namespace zentra::transport::tuic::v4
