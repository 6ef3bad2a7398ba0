/*
 * Turns the engine's enumerations into their texts and some of them back again. Each text table is
 * indexed by the enumerator's numeric value, so its order must follow the enum declaration.
 * Writing goes through Lookup, which answers a fallback text for a value outside the table.
 * Reading scans a table and casts the matching index back, after LowerForMatch where case is
 * ignored. The returned views point at static text and stay valid for the whole run.
 */
#include "constant/enums.h"

#include <array>

#include "constant/rule_type.h"

namespace zentra::constant {

namespace {

// With N = 3, the value 2 picks the last text, while 3, 255 and -1 all give other.
template <std::size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& texts, std::int64_t v, std::string_view other) {
  if (v < 0 || static_cast<std::size_t>(v) >= N) return other;
  return texts[static_cast<std::size_t>(v)];
}

// Nothing is escaped, so this suits only texts without quotes, backslashes or control characters,
// as in the tables here.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A list one text too short still compiles and leaves an empty view at the end, so N and the list
// have to grow together with the enum.
constexpr std::array<std::string_view, 26> kAdapterTypes = {
    "Direct",      "Reject",      "RejectDrop", "Compatible", "Pass",      "Dns",    "Relay",
    "Selector",    "Fallback",    "URLTest",    "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",
    "Socks5",      "Http",        "Vmess",      "Vless",      "Trojan",    "Hysteria", "Hysteria2",
    "WireGuard",   "Tuic",        "Ssh",        "Mieru",      "AnyTLS"};

constexpr std::array<std::string_view, 16> kTypes = {
    "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess",     "Vless",  "Redir",
    "TProxy", "Trojan", "Tunnel", "Tun", "Tuic",        "Hysteria2", "AnyTLS", "Inner"};
// Upper-case spellings for ParseType, index for index with kTypes: value 4 is written
// "ShadowSocks" but read "SHADOWSOCKS".
constexpr std::array<std::string_view, 16> kTypeNames = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",     "VLESS",  "REDIR",
    "TPROXY", "TROJAN", "TUNNEL", "TUN",    "TUIC",        "HYSTERIA2", "ANYTLS", "INNER"};

constexpr std::array<std::string_view, 3> kNetworks = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 4> kDNSModes = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPrefers = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 2> kFilterModes = {"blacklist", "whitelist"};
constexpr std::array<std::string_view, 3> kTUNStacks = {"gVisor", "System", "Mixed"};

// RuleType comes from constant/rule_type.h; a rule type inserted there needs its text at the same
// position here.
constexpr std::array<std::string_view, 33> kRuleTypes = {
    "Domain",      "DomainSuffix",     "DomainKeyword",    "DomainRegex", "DomainWildcard", "GeoSite",
    "GeoIP",       "SrcGeoIP",         "IPASN",            "SrcIPASN",    "IPCIDR",         "SrcIPCIDR",
    "IPSuffix",    "SrcIPSuffix",      "SrcPort",          "DstPort",     "InPort",         "DSCP",
    "InUser",      "InName",           "InType",           "ProcessName", "ProcessPath",    "ProcessNameRegex",
    "ProcessPathRegex", "RuleSet",     "Network",          "Uid",         "SubRules",       "Match",
    "AND",         "OR",               "NOT"};

auto V(auto e) { return static_cast<std::int64_t>(e); }

}  // namespace

namespace detail {

std::string LowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A signed char would make bytes from 0x80 up negative and let them pass the ASCII test.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (s.substr(i, 3) == "\xe2\x84\xaa") {  // KELVIN SIGN
      out += 'k';
      // The loop's own ++i covers the first of the three bytes.
      i += 2;
    } else if (s.substr(i, 2) == "\xc4\xb0") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
      i += 1;
    } else {
      // One mark per byte: a two-byte letter such as U+00E9 gives two.
      out += '\xff';
    }
  }
  return out;
}

}  // namespace detail

std::string_view String(AdapterType t) { return Lookup(kAdapterTypes, V(t), "Unknown"); }

std::string_view String(Type t) { return Lookup(kTypes, V(t), "Unknown"); }
std::string MarshalJSON(Type t) { return Quoted(String(t)); }
// "TUN" sits at index 11 and becomes Type::TUN; "Tun", the text String gives for it, fails.
Result<Type> ParseType(std::string_view text) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == text) return static_cast<Type>(i);
  return Fail(Errorf("unknown type: {}", text));
}

// InvalidNet is 255, past the three texts, and so reads "invalid".
std::string_view String(NetWork n) { return Lookup(kNetworks, V(n), "invalid"); }
std::string MarshalJSON(NetWork n) { return Quoted(String(n)); }

std::string_view String(DNSMode m) { return Lookup(kDNSModes, V(m), "unknown"); }
std::string MarshalText(DNSMode m) { return std::string(String(m)); }
Result<void> UnmarshalText(DNSMode& m, std::string_view text) {
  auto lower = detail::LowerForMatch(text);
  for (int i = 0; i < 3; ++i)  // "hosts" is set by the tunnel only
    if (lower == kDNSModes[i]) {
      m = static_cast<DNSMode>(i);
      return {};
    }
  return Fail(Error("invalid mode"));
}

std::string_view String(DNSPrefer p) { return Lookup(kDNSPrefers, V(p), "dual"); }
// There is no error to check, so a misspelt text cannot be told from "dual".
DNSPrefer NewDNSPrefer(std::string_view text) {
  for (std::size_t i = 0; i < kDNSPrefers.size(); ++i)
    if (kDNSPrefers[i] == text) return static_cast<DNSPrefer>(i);
  return DNSPrefer::DualStack;
}

std::string_view String(FilterMode m) { return Lookup(kFilterModes, V(m), "unknown"); }
std::string MarshalText(FilterMode m) { return std::string(String(m)); }
Result<void> UnmarshalText(FilterMode& m, std::string_view text) {
  auto lower = detail::LowerForMatch(text);
  for (std::size_t i = 0; i < kFilterModes.size(); ++i)
    if (lower == kFilterModes[i]) {
      m = static_cast<FilterMode>(i);
      return {};
    }
  return Fail(Error("invalid mode"));
}

std::string_view String(TUNStack s) { return Lookup(kTUNStacks, V(s), "unknown"); }
std::string MarshalText(TUNStack s) { return std::string(String(s)); }
Result<void> UnmarshalText(TUNStack& s, std::string_view text) {
  auto lower = detail::LowerForMatch(text);
  // kTUNStacks cannot serve here, because its capitals never equal lower-cased input.
  constexpr std::array<std::string_view, 3> kAccepted = {"gvisor", "system", "mixed"};
  for (std::size_t i = 0; i < kAccepted.size(); ++i)
    if (lower == kAccepted[i]) {
      s = static_cast<TUNStack>(i);
      return {};
    }
  return Fail(Error("invalid tun stack"));
}

std::string_view String(RuleType t) { return Lookup(kRuleTypes, V(t), "Unknown"); }

}  // namespace zentra::constant
