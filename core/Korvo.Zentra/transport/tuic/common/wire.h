#pragma once
// What the two TUIC versions' wire formats share: big-endian fields, and the
// address (kind byte, address bytes, port). Version 5 knows a None kind
// (0xFF: no address and no port); version 4 reads 0xFF like any kind outside
// the table, with a port.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/netip/addr.h"
#include "constant/metadata.h"
#include "constant/net_addr.h"
#include "transport/tuic/common/reader.h"

namespace zentra::transport::tuic {

using Bytes = std::vector<std::byte>;

void PutU16(Bytes& out, std::uint16_t v);
void PutU32(Bytes& out, std::uint32_t v);
Task<Result<std::uint8_t>> ReadU8(Reader& r);
Task<Result<std::uint16_t>> ReadU16(Reader& r);
Task<Result<std::uint32_t>> ReadU32(Reader& r);

/// The two-byte head of every command: version and type.
template <class Type>
struct CommandHeadOf {
  std::uint8_t VER = 0;
  Type TYPE{};
  void WriteTo(Bytes& out) const {
    out.push_back(static_cast<std::byte>(VER));
    out.push_back(static_cast<std::byte>(TYPE));
  }
};

template <class Type>
Task<Result<CommandHeadOf<Type>>> ReadCommandHeadOf(Reader& r) {
  auto ver = co_await ReadU8(r);
  if (!ver) co_return Fail(ver.error());
  auto type = co_await ReadU8(r);
  if (!type) co_return Fail(type.error());
  co_return CommandHeadOf<Type>{*ver, static_cast<Type>(*type)};
}

/// A reader given another command's head reads nothing more: "error command
/// type: Packet" (`String` of the version's type names the received one).
template <class Type>
Result<void> CheckCommandType(const CommandHeadOf<Type>& head, Type want) {
  if (head.TYPE != want) return Fail(Errorf("error command type: {}", String(head.TYPE)));
  return {};
}

/// Reads the head, then the command with `read_with_head`.
template <class Type, class ReadWithHead>
auto ReadWithItsHead(Reader& r, ReadWithHead read_with_head) -> decltype(read_with_head(CommandHeadOf<Type>{}, r)) {
  auto head = co_await ReadCommandHeadOf<Type>(r);
  if (!head) co_return Fail(head.error());
  co_return co_await read_with_head(*head, r);
}

/// A version's commands, named from its type enumeration and its readers of
/// `Authenticate`, `Packet` and `Dissociate`, for the client loops and the
/// server handler both versions share.
template <class Type, auto ReadAuthenticate, auto ReadPacket, auto ReadDissociate>
struct CommandsOf {
  using CommandType = Type;
  template <auto Read>
  using ReadValue = typename decltype(Read(CommandHeadOf<Type>{}, std::declval<Reader&>()))::value_type::value_type;
  using Authenticate = ReadValue<ReadAuthenticate>;
  using Packet = ReadValue<ReadPacket>;
  using AssocId = decltype(Packet::ASSOC_ID);
  static Task<Result<CommandHeadOf<Type>>> ReadCommandHead(Reader& r) { return ReadCommandHeadOf<Type>(r); }
  static constexpr auto ReadAuthenticateWithHead = ReadAuthenticate;
  static constexpr auto ReadPacketWithHead = ReadPacket;
  static constexpr auto ReadDissociateWithHead = ReadDissociate;
};

/// Address kinds on the wire.
inline constexpr std::uint8_t kAddressDomain = 0x00;
inline constexpr std::uint8_t kAddressIPv4 = 0x01;
inline constexpr std::uint8_t kAddressIPv6 = 0x02;
inline constexpr std::uint8_t kAddressNone = 0xFF;  // version 5 only

enum class AddressForm { kV4, kV5 };

/// `ADDR` holds a host name's length byte and the name (as on the wire), or
/// the 4 or 16 bytes of an IP address; it is empty for the other kinds.
struct Address {
  std::uint8_t TYPE = kAddressDomain;
  Bytes ADDR;
  std::uint16_t PORT = 0;

  /// SOCKS form: type (3 name, 1 IPv4, 4 IPv6, 0 other), `ADDR`, port.
  Bytes SocksAddr() const;
  /// `ADDR` taken as an IP address, with the port.
  common::netip::AddrPort UDPAddr() const;
  /// "name:443", "[na:me]:443", "1.2.3.4:53", "[::1]:53".
  std::string String() const;
};

void WriteAddress(const Address& a, Bytes& out, AddressForm form);
Task<Result<Address>> ReadAddress(Reader& r, AddressForm form);
/// A host name when `Host` is set or `DstIP` is not valid, else the IP (a
/// mapped IPv4 address stays IPv6); the port is `DstPort`.
Address NewAddress(const constant::Metadata& m);
/// A mapped IPv4 address is unmapped first; an invalid one gives kind IPv6
/// with no address bytes.
Address NewAddressAddrPort(const common::netip::AddrPort& ap);
/// From the object's IP and port, else from its text; fails when the text
/// has no port.
Result<Address> NewAddressNetAddr(const constant::NetAddr& a);

}  // namespace zentra::transport::tuic
