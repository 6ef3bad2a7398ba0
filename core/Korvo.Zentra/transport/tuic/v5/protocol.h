#pragma once
// TUIC version 5 commands as they travel on one QUIC connection: a two-byte
// head (version 5, type) and the command's fields, big-endian, with no
// length prefix or padding (QUIC frames them). Writers append a whole
// command to a buffer, which the caller hands to a stream or datagram in one
// piece; readers read exactly one command's bytes and nothing beyond.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/tuic/common/wire.h"

namespace zentra::transport::quic {
class Connection;
}

namespace zentra::transport::tuic::v5 {

inline constexpr std::uint8_t kVersion = 5;

enum class CommandType : std::uint8_t {
  Authenticate = 0,
  Connect = 1,
  Packet = 2,
  Dissociate = 3,
  Heartbeat = 4,
};
/// "Authenticate" … "Heartbeat"; another value "UnknowCommand: 0x7".
std::string String(CommandType t);

using CommandHead = CommandHeadOf<CommandType>;
inline Task<Result<CommandHead>> ReadCommandHead(Reader& r) { return ReadCommandHeadOf<CommandType>(r); }

using tuic::Address;
using tuic::kAddressDomain;
using tuic::kAddressIPv4;
using tuic::kAddressIPv6;
using tuic::kAddressNone;
using tuic::NewAddress;
using tuic::NewAddressAddrPort;
using tuic::NewAddressNetAddr;
/// The version-5 address form: kind None (0xFF) is one byte.
inline void WriteAddress(const Address& a, Bytes& out) { tuic::WriteAddress(a, out, AddressForm::kV5); }
inline Task<Result<Address>> ReadAddress(Reader& r) { return tuic::ReadAddress(r, AddressForm::kV5); }

struct Authenticate {
  CommandHead head{kVersion, CommandType::Authenticate};
  std::array<std::uint8_t, 16> UUID{};
  std::array<std::uint8_t, 32> TOKEN{};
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

struct Packet {
  CommandHead head{kVersion, CommandType::Packet};
  std::uint16_t ASSOC_ID = 0;
  std::uint16_t PKT_ID = 0;
  std::uint8_t FRAG_TOTAL = 1;
  std::uint8_t FRAG_ID = 0;
  std::uint16_t SIZE = 0;
  Address ADDR;
  Bytes DATA;
  void WriteTo(Bytes& out) const;
};
Task<Result<Packet>> ReadPacket(Reader& r);
Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& r);

struct Dissociate {
  CommandHead head{kVersion, CommandType::Dissociate};
  std::uint16_t ASSOC_ID = 0;
  void WriteTo(Bytes& out) const;
};
Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& r);

struct Heartbeat {
  CommandHead head{kVersion, CommandType::Heartbeat};
  void WriteTo(Bytes& out) const { head.WriteTo(out); }
};

/// What a relay leaves for a `Packet`'s header when it sizes fragments to a
/// datagram limit (two bytes less than an IPv6 header with its port).
inline constexpr std::size_t PacketHeaderAllowance = 27;

/// The connection's TLS exporter (32 bytes) with the UUID's raw bytes as
/// label and the password as context; good for that connection alone.
Result<std::array<std::uint8_t, 32>> GenToken(const quic::Connection& conn, const std::array<std::uint8_t, 16>& uuid,
                                               std::string_view password);

/// This version's commands, for what both versions share.
using Commands = CommandsOf<CommandType, &ReadAuthenticateWithHead, &ReadPacketWithHead, &ReadDissociateWithHead>;

}  // namespace zentra::transport::tuic::v5
