#pragma once
// The SOCKS5 wire format (RFC 1928, RFC 1929): the address form, the server
// and client handshakes, and the UDP datagram header. One codec for the
// inbound and the outbound side.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/netip/addr.h"
#include "component/auth/auth.h"

namespace zentra::transport::socks5 {

enum AtypByte : std::uint8_t { kAtypIPv4 = 1, kAtypDomainName = 3, kAtypIPv6 = 4 };

enum class Command : std::uint8_t { Connect = 1, Bind = 2, UDPAssociate = 3 };

inline constexpr std::size_t kMaxAddrLen = 1 + 1 + 255 + 2;

/// The SOCKS address form: type byte, address, 16-bit big-endian port.
using Addr = std::vector<std::uint8_t>;

/// "host:port" of a well-formed address; a host with a colon (IPv6, or a name
/// holding one) in brackets, a mapped IPv4 address in dotted form. A lone ":"
/// for anything else.
std::string AddrString(std::span<const std::uint8_t> a);
/// The UDP address of an IPv4 or IPv6 address; nothing for a name.
std::optional<common::net::Addr> UDPAddr(std::span<const std::uint8_t> a);
/// Type 1 for a plain IPv4 value, type 4 (with the 16 bytes) for any other,
/// a mapped or an unset one included.
Addr AddrFromStdAddrPort(const common::netip::AddrPort& ap);
/// The address that starts `b`, or nothing when `b` holds no whole address.
std::optional<Addr> SplitAddr(std::span<const std::uint8_t> b);
/// The address of "host:port"; nothing when it does not split, the port is not
/// a number up to 65535 or a domain is 256 bytes or longer. An IPv4-mapped
/// IPv6 literal gives type 1.
std::optional<Addr> ParseAddr(std::string_view hostport);
/// The address of an engine address object; nothing for no address.
std::optional<Addr> ParseAddrToSocksAddr(const common::net::Addr& a);

/// The SOCKS reply codes as errors: "SOCKS error: <code>".
Error SocksError(std::uint8_t code);
inline constexpr std::uint8_t kErrAddressNotSupported = 8;
inline constexpr std::uint8_t kErrCommandNotSupported = 7;
inline const Error ErrAuth{"auth failed"};
/// The proxy refused the username and password.
inline const Error ErrRejected{"rejected username/password"};

/// Reads exactly `into.size()` bytes.
Task<Result<void>> ReadFull(common::net::Conn& c, std::span<std::uint8_t> into);
/// Reads one address.
Task<Result<Addr>> ReadAddr(common::net::Conn& c);

struct ServerRequest {
  Addr target;
  Command command = Command::Connect;
  std::string user;
};

/// Serves the greeting, the optional username/password step and the request.
/// With an authenticator, or without one when the client offers username and
/// password as its only method (then any credentials pass), method 2 is used;
/// otherwise no authentication. CONNECT and UDP ASSOCIATE are answered at
/// once with success naming the connection's local address; other commands
/// fail without a reply. `before_reply`, when given, sees the request just
/// before the success reply goes out, so that what the client may do once it
/// reads the reply (send datagrams of an association) finds its state ready.
Task<Result<ServerRequest>> ServerHandshake(common::net::Conn& c, const component::auth::AuthenticatorPtr& auth,
                                            std::function<void(const ServerRequest&)> before_reply = {});

struct User {
  std::string username, password;
};

/// The client side: greeting (05 01 02 with `user`, 05 01 00 without), the
/// username/password step when the proxy picks it, request; gives the bound
/// address of the reply. Method 2 without `user` fails with "auth failed", a
/// refused login with "rejected username/password", any method but 0 and 2
/// with "SOCKS need auth".
Task<Result<Addr>> ClientHandshake(common::net::Conn& c, const Addr& target, Command command,
                                   const std::optional<User>& user);

inline const Error ErrInsufficientLength{"insufficient length of packet"};
inline const Error ErrReservedNonZero{"reserved fields should be zero"};
inline const Error ErrFragmented{"discarding fragmented payload"};
inline const Error ErrUDPHeader{"failed to read UDP header"};
inline const Error ErrAddressInvalid{"address is invalid"};

/// Splits a UDP datagram into its address and payload (a view into `packet`).
Result<std::pair<Addr, std::span<const std::uint8_t>>> DecodeUDPPacket(std::span<const std::uint8_t> packet);
/// The same, with the address left where it lies in `packet`.
Result<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>> DecodeUDPPacketInPlace(
    std::span<const std::uint8_t> packet);
/// Reserved 0,0, fragment 0, the address, the payload.
Result<std::vector<std::uint8_t>> EncodeUDPPacket(std::span<const std::uint8_t> addr,
                                                  std::span<const std::uint8_t> payload);

}  // namespace zentra::transport::socks5
