/*
 * Carries one configuration load from text to typed records. An Unmarshal function lays the
 * document over DefaultRawConfig and returns a RawConfig or an error, and RawConfigToJSON writes
 * that result back out. The Raw structs each declare a static Fields() table that ties keys to
 * members, so a new member needs its table entry too. The codecs at both ends of the code let the
 * same table-driven decoder handle prefixes, addresses and tunnels. The geodata-mode switch is
 * process-wide state that feeds the defaults.
 */
#pragma once
// The kernel configuration document as read (RawConfig, every key with its
// default) and the small parsed records built from it. The document is read
// from YAML (exact keys) or JSON (keys matched without regard to case; fields
// without a JSON key are named by their field names) over DefaultRawConfig.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "component/auth/auth.h"
#include "config/enums.h"

namespace zentra::common::structure {

// Has to be declared before any code decodes or encodes a prefix, because a specialization must
// come before its first use. A parse failure travels back in the Result.
template <>
struct TextCodec<netip::Prefix> {
  static constexpr std::string_view kName = "netip.Prefix";
  static Result<netip::Prefix> Parse(std::string_view s) { return netip::ParsePrefix(s); }
  static std::string Format(const netip::Prefix& p) { return p.String(); }
};

// Serves fields holding a plain address with no prefix length, such as LoopbackAddress in RawTun.
template <>
struct TextCodec<netip::Addr> {
  static constexpr std::string_view kName = "netip.Addr";
  static Result<netip::Addr> Parse(std::string_view s) { return netip::ParseAddr(s); }
  static std::string Format(const netip::Addr& a) { return a.String(); }
};

}  // namespace zentra::common::structure

namespace zentra::config {

namespace structure = common::structure;
namespace netip = common::netip;
using common::value::Value;
using ValueMap = common::value::Map;
// A list that cannot be absent. With an empty document `rule` is written as [], while the unset
// OptList `skip-auth-prefixes` is written as null.
template <class T>
using List = std::vector<T>;
/// A list that may be absent (JSON null) rather than empty.
template <class T>
using OptList = std::optional<std::vector<T>>;
using Prefixes = OptList<netip::Prefix>;

// The default global-ua expected in config_test.cpp ends in the same number, so look at that test
// when this changes.
inline constexpr std::string_view kVersion = "1.10.0";

/// One port forward: network list, listen address, target, optional proxy.
struct Tunnel {
  List<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
  static const structure::FieldTable<Tunnel>& Fields();
  // Compares member by member, and the order within Network counts: {"tcp", "udp"} is not equal to
  // {"udp", "tcp"}.
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};
/// A tunnel from its text form "network[/network],address,target[,proxy]".
Result<Tunnel> ParseTunnel(std::string_view text);
/// Checks the networks ("tcp"/"udp") and that address and target have ports.
Result<void> ValidateTunnelEntry(const Tunnel& t);

using component::auth::AuthUser;

struct RawCors {
  List<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
  static const structure::FieldTable<RawCors>& Fields();
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  List<std::string> IPCIDR;
  // May be absent, unlike the two lists beside it, so test it for a value before reading it.
  OptList<std::string> Domain;
  List<std::string> GeoSite;
  static const structure::FieldTable<RawFallbackFilter>& Fields();
};

// A RawDNS built on its own is not the default section. Its server lists start empty here, yet an
// empty document yields four default nameservers and two nameservers, because DefaultRawConfig
// fills them in.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint64_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  List<std::string> NameServer;
  OptList<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  // This value is written as "redir-host" in the JSON form.
  DNSMode EnhancedMode = DNSMode::DNSMapping;
  // Kept as text rather than as a Prefix, so the decoder takes it without parsing a range.
  std::string FakeIPRange = "198.18.0.1/16";
  List<std::string> FakeIPFilter;
  FilterMode FakeIPFilterMode = FilterMode::FilterBlackList;
  List<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
  // ValueMap keeps the order of the document, which a std::map would replace with sorted order.
  std::optional<ValueMap> NameServerPolicy;
  OptList<std::string> ProxyServerNameserver;
  OptList<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  static const structure::FieldTable<RawDNS>& Fields();
};

struct RawNTP {
  bool Enable = false;
  std::string Server;
  // Signed 64-bit, unlike the uint16 ports of RawConfig, so the type sets no limit of 65535 during
  // decoding.
  std::int64_t Port = 123;
  std::int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
  static const structure::FieldTable<RawNTP>& Fields();
};

struct RawTun {
  bool Enable = false;
  std::string Device;
  TUNStack Stack = TUNStack::TunGvisor;
  List<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  // Has no JSON key, so it is written under its field name, and JSON input such as
  // "AUTODETECTINTERFACE" still reaches it.
  bool AutoDetectInterface = true;
  // Zero counts as empty and drops `mtu` from the JSON form, while 1500 is written.
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  // Absent by this initializer, but after an empty document its first entry is
  // fdfe:dcba:9876::1/126.
  Prefixes Inet6Address;
  std::int64_t IPRoute2TableIndex = 0;
  std::int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  OptList<netip::Addr> LoopbackAddress;
  bool StrictRoute = false;
  Prefixes RouteAddress;
  OptList<std::string> RouteAddressSet;
  Prefixes RouteExcludeAddress;
  OptList<std::string> RouteExcludeAddressSet;
  OptList<std::string> IncludeInterface;
  OptList<std::string> ExcludeInterface;
  OptList<std::uint32_t> IncludeUID;
  OptList<std::string> IncludeUIDRange;
  OptList<std::uint32_t> ExcludeUID;
  OptList<std::string> ExcludeUIDRange;
  // The element type sets the range: 70000 as the first entry fails with an error naming
  // 'tun.exclude-src-port[0]'. Spans of ports go into the text list that follows.
  OptList<std::uint16_t> ExcludeSrcPort;
  OptList<std::string> ExcludeSrcPortRange;
  OptList<std::uint16_t> ExcludeDstPort;
  OptList<std::string> ExcludeDstPortRange;
  OptList<std::int64_t> IncludeAndroidUser;
  OptList<std::string> IncludePackage;
  OptList<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  // Written to JSON even when 0, unlike `mtu`.
  std::int64_t FileDescriptor = 0;
  Prefixes Inet4RouteAddress;
  Prefixes Inet6RouteAddress;
  Prefixes Inet4RouteExcludeAddress;
  Prefixes Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  static const structure::FieldTable<RawTun>& Fields();
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  OptList<std::string> Token;
  // When absent, `users` is left out of the JSON form. A password given as 0777 stays the text
  // "0777".
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  std::int64_t MaxIdleTime = 15000;
  std::int64_t AuthenticationTimeout = 1000;
  List<std::string> ALPN{"h3"};
  std::int64_t MaxUdpRelayPacketSize = 1500;
  std::int64_t CWND = 0;
  static const structure::FieldTable<RawTuicServer>& Fields();
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  List<std::string> Bypass;
  bool DnsRedirect = true;
  static const structure::FieldTable<RawIPTables>& Fields();
};

// Its members appear in JSON under their field names, for example QUICDisableECN, so changing a
// name in the table changes the JSON that readers see.
struct RawExperimental {
  OptList<std::string> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = true;
  bool IP4PEnable = false;
  static const structure::FieldTable<RawExperimental>& Fields();
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  static const structure::FieldTable<RawProfile>& Fields();
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  static const structure::FieldTable<RawGeoXUrl>& Fields();
};

struct RawSniffingConfig {
  // Text, because an entry can be a single port or a span: [80, 8080-8880] becomes "80" and
  // "8080-8880".
  List<std::string> Ports;
  // Unset means the document did not say, which differs from an explicit false. Check has_value()
  // before using it.
  std::optional<bool> OverrideDest;
  static const structure::FieldTable<RawSniffingConfig>& Fields();
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  OptList<std::string> Sniffing;
  List<std::string> ForceDomain;
  OptList<std::string> SkipSrcAddress;
  OptList<std::string> SkipDstAddress;
  List<std::string> SkipDomain;
  List<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  // Keyed by the name as written in the document, such as "HTTP" or "TLS". Lookups in the map are
  // case-sensitive.
  std::map<std::string, RawSniffingConfig> Sniff;
  static const structure::FieldTable<RawSniffer>& Fields();
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  OptList<std::string> CustomTrustCert;
  static const structure::FieldTable<RawTLS>& Fields();
};

struct RawKorvoForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  static const structure::FieldTable<RawKorvoForAndroid>& Fields();
};

struct RawConfig {
  // Ports decode as 16-bit numbers: -1 or 65536 fails with the key's error.
  std::uint16_t Port = 0;
  std::uint16_t SocksPort = 0;
  std::uint16_t RedirPort = 0;
  std::uint16_t TProxyPort = 0;
  std::uint16_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  List<std::string> Authentication;
  Prefixes SkipAuthPrefixes;
  Prefixes LanAllowedIPs;
  Prefixes LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  // The type is qualified because the member has the same name and would otherwise hide it inside
  // the struct.
  config::LogLevel LogLevel = config::LogLevel::Info;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  OptList<Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 24;
  // DefaultRawConfig overwrites this false with the current GeodataMode() switch.
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  config::FindProcessMode FindProcessMode = config::FindProcessMode::Strict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  std::int64_t KeepAliveIdle = 0;
  std::int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  std::optional<std::map<std::string, ValueMap>> ProxyProvider;
  std::optional<std::map<std::string, ValueMap>> RuleProvider;
  // Entries stay untyped maps and need a second decode into an option struct, as config_bench.cpp
  // does with ProxyDecoder. Scalars keep their kind here: a quoted YAML "8388" is text, and a JSON
  // 1.50 is a Number that still reads "1.50".
  List<ValueMap> Proxy;
  List<ValueMap> ProxyGroup;
  // The YAML key is `rules` but the JSON key is `rule`. A JSON document that says "rules" leaves
  // this empty.
  List<std::string> Rule;
  std::optional<std::map<std::string, List<std::string>>> SubRules;
  OptList<ValueMap> Listeners;
  // Held as Value, so decoding does not settle the shape of an entry.
  std::map<std::string, Value> Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawKorvoForAndroid KorvoForAndroid;
  static const structure::FieldTable<RawConfig>& Fields();
};

/// The process-wide geodata-mode switch that DefaultRawConfig reads.
bool GeodataMode();
// Affects configurations built afterwards; a RawConfig that already exists keeps its value. The
// setting lasts until the next call.
void SetGeodataMode(bool on);

/// A RawConfig with every default.
RawConfig DefaultRawConfig();

/// Decodes a YAML document over DefaultRawConfig.
Result<RawConfig> UnmarshalRawConfigYAML(std::string_view text);
/// Decodes a JSON document over DefaultRawConfig.
Result<RawConfig> UnmarshalRawConfigJSON(std::string_view text);
/// Decodes an already read document (`json` picks the key rules); a YAML one
/// with the texts its reader noted for scalars read as bools or numbers.
Result<void> DecodeRawConfig(const Value& doc, bool json, RawConfig& out,
                             const common::value::ScalarTexts* texts = nullptr);
/// The JSON form the app sees.
nlohmann::ordered_json RawConfigToJSON(const RawConfig& cfg);

// ---- parsed records ----

struct Tun {
  RawTun Options;
  // RawTun has an IPv6 address list but no IPv4 one, so the IPv4 addresses are held here beside
  // the options.
  Prefixes Inet4Address;
  static const structure::FieldTable<Tun>& Fields();
};

struct GeoXUrl {
  std::string GeoIp, Mmdb, ASN, GeoSite;
  static const structure::FieldTable<GeoXUrl>& Fields();
};

struct Inbound {
  // Wider than the uint16 ports of RawConfig, so any raw port fits unchanged.
  std::int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  config::Tun Tun;
  RawTuicServer TuicServer;
  std::string ShadowSocksConfig, VmessConfig;
  List<std::string> Authentication;
  Prefixes SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false, InboundMPTCP = false;
  static const structure::FieldTable<Inbound>& Fields();
};

struct General {
  config::Inbound Inbound;
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  config::LogLevel LogLevel = config::LogLevel::Info;
  // Starts false although RawConfig starts true. A default-built General therefore does not stand
  // for the default configuration and has to be filled from a RawConfig.
  bool IPv6 = false;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader, GeositeMatcher;
  bool TCPConcurrent = false;
  config::FindProcessMode FindProcessMode = config::FindProcessMode::Strict;
  bool Sniffing = false;
  std::string GlobalClientFingerprint, GlobalUA;
  bool ETagSupport = false;
  std::int64_t KeepAliveIdle = 0, KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  static const structure::FieldTable<General>& Fields();
};

// This record and those after it have no Fields() table, so the table-driven decoder and encoder
// cannot take them as they are. Their initializers are plain zeros: AllowPrivateNetwork starts
// false where RawCors starts true, and the NTP port starts at 0 instead of 123.
struct Cors {
  List<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController, ExternalControllerTLS, ExternalControllerUnix, ExternalControllerPipe;
  std::string ExternalUI, ExternalUIURL, ExternalUIName, ExternalDohServer, Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICDisableGSO = false, QUICDisableECN = false, IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  List<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  std::int64_t Port = 0, Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false, StoreFakeIP = false;
};

struct TLS {
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  // A plain list, while RawTLS has an optional one, so absent and empty become the same here.
  List<std::string> CustomTrustCert;
};

}  // namespace zentra::config

namespace zentra::common::structure {

/// A tunnel is a mapping or its one-line text form.
template <>
struct ValueCodec<config::Tunnel> {
  // The text form is checked and can fail on its networks, address or target. The mapping form is
  // taken as written, so a network of "sctp" passes there but fails as text.
  static Result<void> Decode(const Decoder& d, const std::string& name, const Value& v, config::Tunnel& out);
  // Writes a mapping with `network` as an array, so a tunnel read from text does not come back as
  // text.
  static nlohmann::ordered_json Encode(const config::Tunnel& t);
};

}  // namespace zentra::common::structure
