#pragma once
// The engine's shared enumerations. Their texts reach configuration, REST
// replies, connection records and logs exactly as written.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::constant {

/// The kind of an outbound adapter or group.
enum class AdapterType : std::int64_t {
  Direct, Reject, RejectDrop, Compatible, Pass, Dns, Relay, Selector, Fallback, URLTest, LoadBalance,
  Shadowsocks, ShadowsocksR, Snell, Socks5, Http, Vmess, Vless, Trojan, Hysteria, Hysteria2, WireGuard,
  Tuic, Ssh, Mieru, AnyTLS,
};
std::string_view String(AdapterType t);

/// The kind of inbound that accepted a connection.
enum class Type : std::int64_t {
  HTTP, HTTPS, SOCKS4, SOCKS5, SHADOWSOCKS, VMESS, VLESS, REDIR, TPROXY, TROJAN, TUNNEL, TUN, TUIC,
  HYSTERIA2, ANYTLS,
  INNER,  // connections the engine opens itself
};
std::string_view String(Type t);
/// The text as a JSON string.
std::string MarshalJSON(Type t);
/// Exact, case-sensitive upper-case names ("TUN"); "unknown type: %s".
Result<Type> ParseType(std::string_view text);

/// Transport network. 255 stands for no network at all.
enum class NetWork : std::int64_t { TCP, UDP, ALLNet, InvalidNet = 255 };
std::string_view String(NetWork n);
std::string MarshalJSON(NetWork n);

enum class DNSMode : std::int64_t { DNSNormal, DNSFakeIP, DNSMapping, DNSHosts };
std::string_view String(DNSMode m);
std::string MarshalText(DNSMode m);
/// "normal", "fake-ip" or "redir-host", any case; "invalid mode" otherwise
/// (the target is left unchanged).
Result<void> UnmarshalText(DNSMode& m, std::string_view text);

/// Address-family preference.
enum class DNSPrefer : std::int64_t { DualStack, IPv4Only, IPv6Only, IPv4Prefer, IPv6Prefer };
std::string_view String(DNSPrefer p);
/// Exact look-up of the five texts; anything else is DualStack.
DNSPrefer NewDNSPrefer(std::string_view text);

enum class FilterMode : std::int64_t { FilterBlackList, FilterWhiteList };
std::string_view String(FilterMode m);
std::string MarshalText(FilterMode m);
Result<void> UnmarshalText(FilterMode& m, std::string_view text);

/// The network stack of the TUN inbound.
enum class TUNStack : std::int64_t { TunGvisor, TunSystem, TunMixed };
std::string_view String(TUNStack s);
std::string MarshalText(TUNStack s);
/// "gvisor", "system" or "mixed", any case; "invalid tun stack" otherwise.
Result<void> UnmarshalText(TUNStack& s, std::string_view text);

/// Application protocol identifiers of HTTP.
using HTTPVersion = std::string_view;
inline constexpr HTTPVersion HTTPVersion11 = "http/1.1";
inline constexpr HTTPVersion HTTPVersion2 = "h2";
inline constexpr HTTPVersion HTTPVersion3 = "h3";

namespace detail {
/// Lower-cases for matching against ASCII texts: ASCII letters, and the two
/// non-ASCII letters whose lower case is ASCII (KELVIN SIGN, capital I with
/// dot); other non-ASCII text comes back as "\xff" so that it matches nothing.
std::string LowerForMatch(std::string_view s);
}  // namespace detail

}  // namespace zentra::constant
