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

#include "common/netip/addr.h"
#include "constant/metadata.h"
#include "constant/net_addr.h"
#include "transport/tuic/common/reader.h"

namespace zentra::transport::quic {
class Connection;
}

namespace zentra::transport::tuic::v5 {

using Bytes = std::vector<std::byte>;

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

struct CommandHead {
  std::uint8_t VER = kVersion;
  CommandType TYPE = CommandType::Authenticate;
  void WriteTo(Bytes& out) const;
};
Task<Result<CommandHead>> ReadCommandHead(Reader& r);

/// Address kinds on the wire.
inline constexpr std::uint8_t kAddressDomain = 0x00;
inline constexpr std::uint8_t kAddressIPv4 = 0x01;
inline constexpr std::uint8_t kAddressIPv6 = 0x02;
inline constexpr std::uint8_t kAddressNone = 0xFF;

/// A destination or source. `ADDR` holds a host name's length byte and the
/// name (as on the wire), or the 4 or 16 bytes of an IP address; it is
/// empty for None and for kinds outside the table, which still carry a port
/// (None carries nothing).
struct Address {
  std::uint8_t TYPE = kAddressNone;
  Bytes ADDR;
  std::uint16_t PORT = 0;

  void WriteTo(Bytes& out) const;
  /// SOCKS form: type (3 name, 1 IPv4, 4 IPv6, 0 other), `ADDR`, port.
  Bytes SocksAddr() const;
  /// `ADDR` taken as an IP address, with the port.
  common::netip::AddrPort UDPAddr() const;
  /// "name:443", "[na:me]:443", "1.2.3.4:53", "[::1]:53".
  std::string String() const;
};
Task<Result<Address>> ReadAddress(Reader& r);
/// A host name when `Host` is set or `DstIP` is not valid, else the IP (a
/// mapped IPv4 address stays IPv6); the port is `DstPort`.
Address NewAddress(const constant::Metadata& m);
/// A mapped IPv4 address is unmapped first; an invalid one gives kind IPv6
/// with no address bytes.
Address NewAddressAddrPort(const common::netip::AddrPort& ap);
/// From the object's IP and port, else from its text; fails when the text
/// has no port.
Result<Address> NewAddressNetAddr(const constant::NetAddr& a);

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

}  // namespace zentra::transport::tuic::v5
