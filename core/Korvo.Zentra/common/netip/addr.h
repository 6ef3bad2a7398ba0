#pragma once
// Value types for IP addresses, address-port pairs and prefixes, with the
// parsing rules and text forms of the engine's configuration and records
// ("::ffff:1.2.3.4", compressed lower-case IPv6, zones after '%').
// Conversions to and from Asio endpoints live in common/netip/asio.h.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"

namespace zentra::common::netip {

class Prefix;

/// An IPv4 or IPv6 address (the latter with an optional zone), or unset.
class Addr {
 public:
  /// The unset address: not valid, text "invalid IP".
  Addr() = default;

  static Addr From4(std::array<std::uint8_t, 4> b);
  /// An IPv6 address (IPv4-mapped ones stay IPv6).
  static Addr From16(std::array<std::uint8_t, 16> b);
  /// A 4- or 16-byte slice; any other length gives the unset address.
  static Addr FromSlice(const std::uint8_t* data, std::size_t len);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return kind_ != 0; }
  bool Is4() const { return kind_ == 4; }
  bool Is6() const { return kind_ == 6; }
  /// An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  /// The IPv4 address an IPv4-mapped address carries; any other unchanged.
  Addr Unmap() const;
  /// 0 for unset, 32 for IPv4, 128 for IPv6.
  int BitLen() const { return kind_ == 4 ? 32 : kind_ == 6 ? 128 : 0; }

  // Classification; IPv4-mapped addresses are judged as their IPv4 address.
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsGlobalUnicast() const;
  /// 0.0.0.0 or :: (without zone).
  bool IsUnspecified() const;

  const std::string& Zone() const { return zone_; }
  /// The same address with the zone replaced (IPv6 only; others unchanged).
  Addr WithZone(std::string zone) const;

  /// IPv4 bytes (of an IPv4 or IPv4-mapped address; zeros otherwise).
  std::array<std::uint8_t, 4> As4() const;
  /// The 16-byte form (IPv4 as IPv4-mapped).
  std::array<std::uint8_t, 16> As16() const { return b_; }
  /// The address bytes in network order: 4 for IPv4, 16 for IPv6, 0 unset.
  const std::uint8_t* data() const { return Is4() ? b_.data() + 12 : b_.data(); }
  std::size_t size() const { return Is4() ? 4 : Is6() ? 16 : 0; }

  /// The prefix of the first `bits` bits (zone dropped). Unset gives an unset
  /// prefix; a length beyond BitLen fails.
  Result<Prefix> ToPrefix(int bits) const;

  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  /// Unset < IPv4 < IPv6, then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  std::array<std::uint8_t, 16> b_{};  // IPv4 stored as ::ffff:a.b.c.d
  std::uint8_t kind_ = 0;             // 0 unset, 4, 6
  std::string zone_;
};

/// Parses an IPv4 address, an IPv6 address, or an IPv6 address with zone.
Result<Addr> ParseAddr(std::string_view s);

/// Reads a dotted quad as every socket's address is written (four fields of
/// one to three digits, no leading zero, none above 255) into `b`, in one
/// pass; false for anything else (which `ParseAddr` reads or names the fault
/// of). Such a text is the address's own `String()`.
bool ReadPlainIPv4(std::string_view in, std::array<std::uint8_t, 4>& b);

/// An address with a port.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(class Addr addr, std::uint16_t port) : addr_(std::move(addr)), port_(port) {}
  const class Addr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  /// "1.2.3.4:80", "[::1]:80", "invalid AddrPort".
  std::string String() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

 private:
  class Addr addr_;
  std::uint16_t port_ = 0;
};

/// Parses "1.2.3.4:80" or "[::1]:80".
Result<AddrPort> ParseAddrPort(std::string_view s);

/// An address with a prefix length.
class Prefix {
 public:
  Prefix() = default;
  /// Drops the zone; a length outside 0..BitLen gives an invalid prefix.
  Prefix(class Addr addr, int bits);
  const class Addr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  /// Whether the address lies in the prefix. Zoned addresses and addresses
  /// of the other family (IPv4-mapped against IPv4, too) never do.
  bool Contains(const class Addr& ip) const;
  bool Overlaps(const Prefix& o) const;
  /// The prefix with the bits beyond its length cleared.
  Prefix Masked() const;
  /// "1.2.3.0/24", "invalid Prefix".
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  class Addr addr_;
  int bits_ = -1;
};

/// Parses "1.2.3.0/24" or "2001:db8::/32" (no zone; bits not normalised).
Result<Prefix> ParsePrefix(std::string_view s);

/// Splits "host:port", "[v6]:port" (and "[host%zone]:port") into host and
/// port; the texts of a failure are those the engine's messages show.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
/// "host:port", bracketing a host that holds a ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

/// The text quoted, with backslash escapes, as parse errors show it: a quote
/// or backslash gets a backslash before it, bell, backspace, form feed, line
/// feed, carriage return and tabs show as \a \b \f \n \r \t \v, and other
/// control bytes as \xNN.
std::string Quote(std::string_view s);

}  // namespace zentra::common::netip
