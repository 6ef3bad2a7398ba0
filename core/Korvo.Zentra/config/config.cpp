/*
 * Maps the configuration records to their YAML and JSON keys and turns configuration text into a
 * RawConfig. Each record has a static field table whose tags tell the decoder and encoder which
 * key belongs to which member. Reading parses the text into a generic value, builds a RawConfig
 * with defaults, and decodes the value over it, so the defaults must come first. A tunnel can be
 * written as one line or as a map, and its codec at the end picks the form. The one piece of
 * shared state is the geodata mode, which the defaults copy at the moment they are built.
 */
#include "config/config.h"
#include "common/strings/strings.h"

#include "common/structure/fields.h"

#include <atomic>

namespace zentra::config {
namespace {

using structure::F;
using structure::FieldTable;

// A field with the same key in YAML and JSON.
template <auto M>
auto K(std::string_view name, std::string_view key) {
  // M is the pointer to the member, fixed at compile time; name is the field's own name, and the
  // one key serves both tags.
  return F<M>(name, {{"yaml", key}, {"json", key}});
}
// Same key, left out of JSON output when empty.
template <auto M>
auto KO(std::string_view name, std::string_view yaml, std::string_view json) {
  // Nothing is added to the JSON key here: the caller has to pass ",omitempty" itself if an empty
  // value is to be left out. RawConfig's Rule passes none and uses this helper because its two
  // keys differ.
  return F<M>(name, {{"yaml", yaml}, {"json", json}});
}
// A YAML key only: JSON names the field by its field name.
template <auto M>
auto Y(std::string_view name, std::string_view key) {
  return F<M>(name, {{"yaml", key}});
}

// A TUN key: the same key in YAML and JSON (none: JSON names the field by
// its field name), and for the listeners list's "tun" kind, which reads the
// section's keys with the inbound decoder (none required there).
template <auto M>
auto TunKey(std::string_view name, std::string_view yaml, std::string_view json, std::string_view inbound) {
  // An empty json argument means no JSON tag at all, not an empty key. AutoDetectInterface is the
  // entry that relies on this.
  if (json.empty()) return F<M>(name, {{"yaml", yaml}, {"inbound", inbound}});
  return F<M>(name, {{"yaml", yaml}, {"json", json}, {"inbound", inbound}});
}

// Process-wide and atomic, so it can be read and set from different threads without a lock.
std::atomic<bool> geodataMode{false};


}  // namespace

// Checks the networks first, then the address, then the target, and reports the first failure. The
// words are compared exactly, so "TCP" is refused; an empty network list passes the loop, and the
// proxy name is not looked at. ParseTunnel calls this for the one-line form, while the map form
// decoded at the end of the file does not go through it.
Result<void> ValidateTunnelEntry(const Tunnel& t) {
  for (const auto& n : t.Network)
    if (n != "tcp" && n != "udp") return Fail(Error(fmt::format("invalid tunnel network {}", n)));
  // Only whether the text splits into host and port matters here; the split result itself is
  // dropped.
  for (const auto* part : {&t.Address, &t.Target})
    if (!netip::SplitHostPort(*part)) return Fail(Error(fmt::format("invalid tunnel target or address {}", *part)));
  return {};
}

bool GeodataMode() { return geodataMode.load(); }
// DefaultRawConfig copies the flag, so a change affects configurations built afterwards and not
// those that already exist.
void SetGeodataMode(bool on) { geodataMode.store(on); }

Result<Tunnel> ParseTunnel(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at commas and keeps empty pieces, so the count below sees them. Empty text yields one
  // empty piece and is refused; a trailing comma after the target yields a fourth, empty piece,
  // which becomes an empty proxy.
  while (true) {
    auto c = text.find(',', start);
    // Without another comma the piece runs to the end of the text; each piece is trimmed, so
    // blanks after commas do no harm.
    parts.emplace_back(common::strings::Trim(text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start)));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return Fail(Error(fmt::format("invalid tunnel config {}", text)));
  Tunnel t;
  // This view points into parts[0], which stays unchanged until the function returns. The words
  // between slashes are not trimmed one by one, so "tcp / udp" yields "tcp " and fails validation.
  std::string_view nets = parts[0];
  while (true) {
    auto s = nets.find('/');
    t.Network.emplace_back(nets.substr(0, s));
    if (s == std::string_view::npos) break;
    nets.remove_prefix(s + 1);
  }
  t.Address = parts[1];
  t.Target = parts[2];
  // With three pieces the proxy keeps the default it has in Tunnel.
  if (parts.size() == 4) t.Proxy = parts[3];
  // Validation comes last because it needs the filled record; on failure the half-checked tunnel
  // is dropped and the caller gets just the error.
  if (auto r = ValidateTunnelEntry(t); !r) return Fail(r.error());
  return t;
}

// As in the tables below, the function-local static is built on the first call, which C++ makes
// safe across threads, and the returned reference stays valid until the program ends. The keys are
// what users write in their files, so renaming one breaks existing configurations, while the
// member can be renamed freely in YAML. The codec's Encode at the end of the file repeats these
// four keys by hand, so both places must change together.
const FieldTable<Tunnel>& Tunnel::Fields() {
  static const FieldTable<Tunnel> t{
      K<&Tunnel::Network>("Network", "network"),
      K<&Tunnel::Address>("Address", "address"),
      K<&Tunnel::Target>("Target", "target"),
      K<&Tunnel::Proxy>("Proxy", "proxy"),
  };
  return t;
}

const FieldTable<RawCors>& RawCors::Fields() {
  static const FieldTable<RawCors> t{
      K<&RawCors::AllowOrigins>("AllowOrigins", "allow-origins"),
      K<&RawCors::AllowPrivateNetwork>("AllowPrivateNetwork", "allow-private-network"),
  };
  return t;
}

const FieldTable<RawFallbackFilter>& RawFallbackFilter::Fields() {
  static const FieldTable<RawFallbackFilter> t{
      K<&RawFallbackFilter::GeoIP>("GeoIP", "geoip"),
      K<&RawFallbackFilter::GeoIPCode>("GeoIPCode", "geoip-code"),
      K<&RawFallbackFilter::IPCIDR>("IPCIDR", "ipcidr"),
      K<&RawFallbackFilter::Domain>("Domain", "domain"),
      K<&RawFallbackFilter::GeoSite>("GeoSite", "geosite"),
  };
  return t;
}

// DefaultRawConfig puts entries into NameServer, FakeIPFilter and DefaultNameserver before
// decoding, so these lists are not empty when the document leaves their keys out.
const FieldTable<RawDNS>& RawDNS::Fields() {
  static const FieldTable<RawDNS> t{
      K<&RawDNS::Enable>("Enable", "enable"),
      K<&RawDNS::PreferH3>("PreferH3", "prefer-h3"),
      K<&RawDNS::IPv6>("IPv6", "ipv6"),
      K<&RawDNS::IPv6Timeout>("IPv6Timeout", "ipv6-timeout"),
      K<&RawDNS::UseHosts>("UseHosts", "use-hosts"),
      K<&RawDNS::UseSystemHosts>("UseSystemHosts", "use-system-hosts"),
      K<&RawDNS::RespectRules>("RespectRules", "respect-rules"),
      K<&RawDNS::NameServer>("NameServer", "nameserver"),
      K<&RawDNS::Fallback>("Fallback", "fallback"),
      K<&RawDNS::FallbackFilter>("FallbackFilter", "fallback-filter"),
      K<&RawDNS::Listen>("Listen", "listen"),
      K<&RawDNS::EnhancedMode>("EnhancedMode", "enhanced-mode"),
      K<&RawDNS::FakeIPRange>("FakeIPRange", "fake-ip-range"),
      K<&RawDNS::FakeIPFilter>("FakeIPFilter", "fake-ip-filter"),
      K<&RawDNS::FakeIPFilterMode>("FakeIPFilterMode", "fake-ip-filter-mode"),
      K<&RawDNS::DefaultNameserver>("DefaultNameserver", "default-nameserver"),
      K<&RawDNS::CacheAlgorithm>("CacheAlgorithm", "cache-algorithm"),
      K<&RawDNS::CacheMaxSize>("CacheMaxSize", "cache-max-size"),
      K<&RawDNS::NameServerPolicy>("NameServerPolicy", "nameserver-policy"),
      K<&RawDNS::ProxyServerNameserver>("ProxyServerNameserver", "proxy-server-nameserver"),
      K<&RawDNS::DirectNameServer>("DirectNameServer", "direct-nameserver"),
      K<&RawDNS::DirectNameServerFollowPolicy>("DirectNameServerFollowPolicy", "direct-nameserver-follow-policy"),
  };
  return t;
}

const FieldTable<RawNTP>& RawNTP::Fields() {
  static const FieldTable<RawNTP> t{
      K<&RawNTP::Enable>("Enable", "enable"),
      K<&RawNTP::Server>("Server", "server"),
      K<&RawNTP::Port>("Port", "port"),
      K<&RawNTP::Interval>("Interval", "interval"),
      K<&RawNTP::DialerProxy>("DialerProxy", "dialer-proxy"),
      K<&RawNTP::WriteToSystem>("WriteToSystem", "write-to-system"),
  };
  return t;
}

// This record carries three sets of keys: for the YAML section, for JSON, and for a "tun" entry in
// the listeners list. The entries written out in full keep their JSON key without ",omitempty", or
// have none, but still carry it for the listeners form, where no key may be required.
const FieldTable<RawTun>& RawTun::Fields() {
// The macro derives the field name from the member and joins the option to the key at compile
// time, so key must be a string literal. O(MTU, "mtu") becomes TunKey with the name "MTU", the
// YAML key "mtu", and "mtu,omitempty" for both JSON and the listeners form.
#define O(member, key) TunKey<&RawTun::member>(#member, key, key ",omitempty", key ",omitempty")
  static const FieldTable<RawTun> t{
      TunKey<&RawTun::Enable>("Enable", "enable", "enable", "enable,omitempty"),
      TunKey<&RawTun::Device>("Device", "device", "device", "device,omitempty"),
      TunKey<&RawTun::Stack>("Stack", "stack", "stack", "stack,omitempty"),
      TunKey<&RawTun::DNSHijack>("DNSHijack", "dns-hijack", "dns-hijack", "dns-hijack,omitempty"),
      TunKey<&RawTun::AutoRoute>("AutoRoute", "auto-route", "auto-route", "auto-route,omitempty"),
      TunKey<&RawTun::AutoDetectInterface>("AutoDetectInterface", "auto-detect-interface", "", "auto-detect-interface,omitempty"),
      O(MTU, "mtu"),
      O(GSO, "gso"),
      O(GSOMaxSize, "gso-max-size"),
      O(Inet6Address, "inet6-address"),
      O(IPRoute2TableIndex, "iproute2-table-index"),
      O(IPRoute2RuleIndex, "iproute2-rule-index"),
      O(AutoRedirect, "auto-redirect"),
      O(AutoRedirectInputMark, "auto-redirect-input-mark"),
      O(AutoRedirectOutputMark, "auto-redirect-output-mark"),
      O(LoopbackAddress, "loopback-address"),
      O(StrictRoute, "strict-route"),
      O(RouteAddress, "route-address"),
      O(RouteAddressSet, "route-address-set"),
      O(RouteExcludeAddress, "route-exclude-address"),
      O(RouteExcludeAddressSet, "route-exclude-address-set"),
      O(IncludeInterface, "include-interface"),
      O(ExcludeInterface, "exclude-interface"),
      O(IncludeUID, "include-uid"),
      O(IncludeUIDRange, "include-uid-range"),
      O(ExcludeUID, "exclude-uid"),
      O(ExcludeUIDRange, "exclude-uid-range"),
      O(ExcludeSrcPort, "exclude-src-port"),
      O(ExcludeSrcPortRange, "exclude-src-port-range"),
      O(ExcludeDstPort, "exclude-dst-port"),
      O(ExcludeDstPortRange, "exclude-dst-port-range"),
      O(IncludeAndroidUser, "include-android-user"),
      O(IncludePackage, "include-package"),
      O(ExcludePackage, "exclude-package"),
      O(EndpointIndependentNat, "endpoint-independent-nat"),
      O(UDPTimeout, "udp-timeout"),
      O(DisableICMPForwarding, "disable-icmp-forwarding"),
      TunKey<&RawTun::FileDescriptor>("FileDescriptor", "file-descriptor", "file-descriptor", "file-descriptor,omitempty"),
      O(Inet4RouteAddress, "inet4-route-address"),
      O(Inet6RouteAddress, "inet6-route-address"),
      O(Inet4RouteExcludeAddress, "inet4-route-exclude-address"),
      O(Inet6RouteExcludeAddress, "inet6-route-exclude-address"),
      O(RecvMsgX, "recvmsgx"),
      O(SendMsgX, "sendmsgx"),
  };
#undef O
  return t;
}

const FieldTable<RawTuicServer>& RawTuicServer::Fields() {
// Unlike the macro of the same name for RawTun, this one has no listeners key. Entries using it
// drop out of JSON when empty; those written with K, such as the token and the certificate, stay
// in.
#define O(member, key) KO<&RawTuicServer::member>(#member, key, key ",omitempty")
  static const FieldTable<RawTuicServer> t{
      K<&RawTuicServer::Enable>("Enable", "enable"),
      K<&RawTuicServer::Listen>("Listen", "listen"),
      K<&RawTuicServer::Token>("Token", "token"),
      O(Users, "users"),
      K<&RawTuicServer::Certificate>("Certificate", "certificate"),
      K<&RawTuicServer::PrivateKey>("PrivateKey", "private-key"),
      O(CongestionController, "congestion-controller"),
      O(MaxIdleTime, "max-idle-time"),
      O(AuthenticationTimeout, "authentication-timeout"),
      O(ALPN, "alpn"),
      O(MaxUdpRelayPacketSize, "max-udp-relay-packet-size"),
      O(CWND, "cwnd"),
  };
#undef O
  return t;
}

const FieldTable<RawIPTables>& RawIPTables::Fields() {
  static const FieldTable<RawIPTables> t{
      K<&RawIPTables::Enable>("Enable", "enable"),
      K<&RawIPTables::InboundInterface>("InboundInterface", "inbound-interface"),
      K<&RawIPTables::Bypass>("Bypass", "bypass"),
      K<&RawIPTables::DnsRedirect>("DnsRedirect", "dns-redirect"),
  };
  return t;
}

// These fields have no JSON tag, so the two forms differ: YAML uses "ngtcp2-disable-gso" where
// JSON uses the field name QUICDisableGSO.
const FieldTable<RawExperimental>& RawExperimental::Fields() {
  static const FieldTable<RawExperimental> t{
      Y<&RawExperimental::Fingerprints>("Fingerprints", "fingerprints"),
      Y<&RawExperimental::QUICDisableGSO>("QUICDisableGSO", "ngtcp2-disable-gso"),
      Y<&RawExperimental::QUICDisableECN>("QUICDisableECN", "ngtcp2-disable-ecn"),
      Y<&RawExperimental::IP4PEnable>("IP4PEnable", "dialer-ip4p-convert"),
  };
  return t;
}

const FieldTable<RawProfile>& RawProfile::Fields() {
  static const FieldTable<RawProfile> t{
      K<&RawProfile::StoreSelected>("StoreSelected", "store-selected"),
      K<&RawProfile::StoreFakeIP>("StoreFakeIP", "store-fake-ip"),
  };
  return t;
}

// The raw form spells its keys "geoip" and "geosite", while the parsed GeoXUrl further down writes
// "geo-ip" and "geo-site". The JSON of one therefore does not decode fully as the other.
const FieldTable<RawGeoXUrl>& RawGeoXUrl::Fields() {
  static const FieldTable<RawGeoXUrl> t{
      K<&RawGeoXUrl::GeoIp>("GeoIp", "geoip"),
      K<&RawGeoXUrl::Mmdb>("Mmdb", "mmdb"),
      K<&RawGeoXUrl::ASN>("ASN", "asn"),
      K<&RawGeoXUrl::GeoSite>("GeoSite", "geosite"),
  };
  return t;
}

const FieldTable<RawSniffingConfig>& RawSniffingConfig::Fields() {
  static const FieldTable<RawSniffingConfig> t{
      K<&RawSniffingConfig::Ports>("Ports", "ports"),
      K<&RawSniffingConfig::OverrideDest>("OverrideDest", "override-destination"),
  };
  return t;
}

// Ports is read from "port-whitelist" here, but from "ports" in RawSniffingConfig. Both records
// have an "override-destination" key, one for the whole sniffer and one inside the nested record.
const FieldTable<RawSniffer>& RawSniffer::Fields() {
  static const FieldTable<RawSniffer> t{
      K<&RawSniffer::Enable>("Enable", "enable"),
      K<&RawSniffer::OverrideDest>("OverrideDest", "override-destination"),
      K<&RawSniffer::Sniffing>("Sniffing", "sniffing"),
      K<&RawSniffer::ForceDomain>("ForceDomain", "force-domain"),
      K<&RawSniffer::SkipSrcAddress>("SkipSrcAddress", "skip-src-address"),
      K<&RawSniffer::SkipDstAddress>("SkipDstAddress", "skip-dst-address"),
      K<&RawSniffer::SkipDomain>("SkipDomain", "skip-domain"),
      K<&RawSniffer::Ports>("Ports", "port-whitelist"),
      K<&RawSniffer::ForceDnsMapping>("ForceDnsMapping", "force-dns-mapping"),
      K<&RawSniffer::ParsePureIp>("ParsePureIp", "parse-pure-ip"),
      K<&RawSniffer::Sniff>("Sniff", "sniff"),
  };
  return t;
}

const FieldTable<RawTLS>& RawTLS::Fields() {
  static const FieldTable<RawTLS> t{
      K<&RawTLS::Certificate>("Certificate", "certificate"),
      K<&RawTLS::PrivateKey>("PrivateKey", "private-key"),
      K<&RawTLS::ClientAuthType>("ClientAuthType", "client-auth-type"),
      K<&RawTLS::ClientAuthCert>("ClientAuthCert", "client-auth-cert"),
      K<&RawTLS::EchKey>("EchKey", "ech-key"),
      K<&RawTLS::CustomTrustCert>("CustomTrustCert", "custom-certifactes"),
  };
  return t;
}

const FieldTable<RawKorvoForAndroid>& RawKorvoForAndroid::Fields() {
  static const FieldTable<RawKorvoForAndroid> t{
      K<&RawKorvoForAndroid::AppendSystemDNS>("AppendSystemDNS", "append-system-dns"),
      K<&RawKorvoForAndroid::UiSubtitlePattern>("UiSubtitlePattern", "ui-subtitle-pattern"),
  };
  return t;
}

// The top level of the document. Most entries go through the macro with one key for both forms;
// Rule is written out because YAML calls it "rules" and JSON "rule".
const FieldTable<RawConfig>& RawConfig::Fields() {
// The name comes from the member and the key is given separately, since the two often differ:
// Interface is "interface-name" and Proxy is "proxies".
#define C(member, key) K<&RawConfig::member>(#member, key)
  static const FieldTable<RawConfig> t{
      C(Port, "port"),
      C(SocksPort, "socks-port"),
      C(RedirPort, "redir-port"),
      C(TProxyPort, "tproxy-port"),
      C(MixedPort, "mixed-port"),
      C(ShadowSocksConfig, "ss-config"),
      C(VmessConfig, "vmess-config"),
      C(InboundTfo, "inbound-tfo"),
      C(InboundMPTCP, "inbound-mptcp"),
      C(Authentication, "authentication"),
      C(SkipAuthPrefixes, "skip-auth-prefixes"),
      C(LanAllowedIPs, "lan-allowed-ips"),
      C(LanDisAllowedIPs, "lan-disallowed-ips"),
      C(AllowLan, "allow-lan"),
      C(BindAddress, "bind-address"),
      C(Mode, "mode"),
      C(UnifiedDelay, "unified-delay"),
      C(LogLevel, "log-level"),
      C(IPv6, "ipv6"),
      C(ExternalController, "external-controller"),
      C(ExternalControllerPipe, "external-controller-pipe"),
      C(ExternalControllerUnix, "external-controller-unix"),
      C(ExternalControllerTLS, "external-controller-tls"),
      C(ExternalControllerCors, "external-controller-cors"),
      C(ExternalUI, "external-ui"),
      C(ExternalUIURL, "external-ui-url"),
      C(ExternalUIName, "external-ui-name"),
      C(ExternalDohServer, "external-doh-server"),
      C(Secret, "secret"),
      C(Interface, "interface-name"),
      C(RoutingMark, "routing-mark"),
      C(Tunnels, "tunnels"),
      C(GeoAutoUpdate, "geo-auto-update"),
      C(GeoUpdateInterval, "geo-update-interval"),
      C(GeodataMode, "geodata-mode"),
      C(GeodataLoader, "geodata-loader"),
      C(GeositeMatcher, "geosite-matcher"),
      C(TCPConcurrent, "tcp-concurrent"),
      C(FindProcessMode, "find-process-mode"),
      C(GlobalClientFingerprint, "global-client-fingerprint"),
      C(GlobalUA, "global-ua"),
      C(ETagSupport, "etag-support"),
      C(KeepAliveIdle, "keep-alive-idle"),
      C(KeepAliveInterval, "keep-alive-interval"),
      C(DisableKeepAlive, "disable-keep-alive"),
      C(ProxyProvider, "proxy-providers"),
      C(RuleProvider, "rule-providers"),
      C(Proxy, "proxies"),
      C(ProxyGroup, "proxy-groups"),
      KO<&RawConfig::Rule>("Rule", "rules", "rule"),
      C(SubRules, "sub-rules"),
      C(Listeners, "listeners"),
      C(Hosts, "hosts"),
      C(DNS, "dns"),
      C(NTP, "ntp"),
      C(Tun, "tun"),
      C(TuicServer, "tuic-server"),
      C(IPTables, "iptables"),
      C(Experimental, "experimental"),
      C(Profile, "profile"),
      C(GeoXUrl, "geox-url"),
      C(Sniffer, "sniffer"),
      C(TLS, "tls"),
      C(KorvoForAndroid, "korvo-for-android"),
  };
#undef C
  return t;
}

// Gives the record that a document is decoded over. What is not set here keeps the defaults
// declared in the structs themselves, so a new default can live in either place.
RawConfig DefaultRawConfig() {
  RawConfig c;
  // Prefixes of length zero cover the whole IPv4 and IPv6 ranges, so the allow list admits each
  // address until a document narrows it. The results are dereferenced unchecked because these
  // literals are valid prefixes.
  c.LanAllowedIPs = List<netip::Prefix>{*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")};
  c.ExternalUIURL = "https://dl.korvo.app/dashboard/dist.zip";
  // Taken from the process-wide flag, so SetGeodataMode has to be called before this function for
  // its value to show up here.
  c.GeodataMode = GeodataMode();
  c.GlobalUA = fmt::format("korvo.zentra/{}", kVersion);
  c.DNS.NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  c.DNS.FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  // These are bare addresses that need no lookup, whereas doh.pub in the NameServer list is a host
  // name that must be resolved before it can be asked.
  c.DNS.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  c.NTP.Server = "time.apple.com";
  // A length of 126 leaves two host bits, so the prefix spans four addresses, ending in ::0 to
  // ::3, with ::1 as the one named.
  c.Tun.Inet6Address = List<netip::Prefix>{*netip::ParsePrefix("fdfe:dcba:9876::1/126")};
  const std::string geo = "https://dl.korvo.app/geodata/latest/";
  // Filled by position, so the order must follow the members of RawGeoXUrl: GeoIp, Mmdb, ASN,
  // GeoSite. All four are strings, and a swap would still compile.
  c.GeoXUrl = {geo + "geoip.dat", geo + "geoip.zentradb", geo + "GeoLite2-ASN.mmdb", geo + "geosite.dat"};
  return c;
}

// Writes the document over what out already holds, so the caller has to put the defaults there
// first. A failure is returned as an error, and both callers below then discard their record
// instead of using it.
Result<void> DecodeRawConfig(const Value& doc, bool json, RawConfig& out, const common::value::ScalarTexts* texts) {
  // Both forms are typed: no weak conversions. YAML keys match exactly, and a
  // text field takes any scalar's text, as a YAML reader gives it (a profile's
  // `secret: 012345` or `ports: [80, 443]`); JSON keys match without regard
  // to case, and a text must be a JSON string.
  static const structure::Decoder jsonDecoder(structure::DecoderOptions{.TagKey = "json", .MixedIntegers = true});
  // A null document carries no settings and counts as success, leaving the defaults as they are.
  if (doc.IsNull()) return {};
  if (json) return jsonDecoder.DecodeValue("", doc, out);
  // Built anew for each call, unlike the static JSON decoder, because its options point to the
  // scalar texts of this particular document.
  const structure::Decoder yaml(structure::DecoderOptions{
      .TagKey = "yaml", .ExactKeys = true, .MixedIntegers = true, .ScalarsAsText = true, .Texts = texts});
  return yaml.DecodeValue("", doc, out);
}

Result<RawConfig> UnmarshalRawConfigYAML(std::string_view text) {
  // The parser fills this with the scalars as they were written, and the decoder reads it through
  // a pointer, so it has to live until decoding is done.
  common::value::ScalarTexts texts;
  auto doc = common::value::ParseYAML(text, texts);
  if (!doc) return Fail(doc.error());
  // The defaults are built before decoding so that keys missing from the document keep them; the
  // other way round they would overwrite the user's settings.
  RawConfig c = DefaultRawConfig();
  if (auto r = DecodeRawConfig(*doc, false, c, &texts); !r) return Fail(r.error());
  return c;
}

// Follows the same steps as the YAML version but passes no scalar texts, since in JSON a text
// field accepts nothing but a JSON string.
Result<RawConfig> UnmarshalRawConfigJSON(std::string_view text) {
  auto doc = common::value::ParseJSON(text);
  if (!doc) return Fail(doc.error());
  RawConfig c = DefaultRawConfig();
  if (auto r = DecodeRawConfig(*doc, true, c); !r) return Fail(r.error());
  return c;
}

// Goes by the JSON tags, so the rules come out under "rule" and the experimental settings under
// their field names.
nlohmann::ordered_json RawConfigToJSON(const RawConfig& cfg) { return structure::Encode(cfg, "json"); }

// ---- parsed records ----

const FieldTable<Tun>& Tun::Fields() {
  // Options is embedded: its fields stand beside "inet4-address" instead of under a key of their
  // own. From here on the tables carry JSON tags only, so they do not describe a YAML form.
  static const FieldTable<Tun> t{
      F<&Tun::Options>("Options", {}, {.embedded = true}),
      F<&Tun::Inet4Address>("Inet4Address", {{"json", "inet4-address,omitempty"}}),
  };
  return t;
}

// General shows this record under "geox-url", the key that RawConfig uses for RawGeoXUrl, yet the
// address keys inside are spelled with a dash.
const FieldTable<GeoXUrl>& GeoXUrl::Fields() {
  static const FieldTable<GeoXUrl> t{
      F<&GeoXUrl::GeoIp>("GeoIp", {{"json", "geo-ip"}}),
      F<&GeoXUrl::Mmdb>("Mmdb", {{"json", "mmdb"}}),
      F<&GeoXUrl::ASN>("ASN", {{"json", "asn"}}),
      F<&GeoXUrl::GeoSite>("GeoSite", {{"json", "geo-site"}}),
  };
  return t;
}

const FieldTable<Inbound>& Inbound::Fields() {
// The macro gives a JSON tag alone and no ",omitempty", so unset ports and empty lists are still
// written.
#define J(member, key) F<&Inbound::member>(#member, {{"json", key}})
  static const FieldTable<Inbound> t{
      J(Port, "port"), J(SocksPort, "socks-port"), J(RedirPort, "redir-port"), J(TProxyPort, "tproxy-port"),
      J(MixedPort, "mixed-port"), J(Tun, "tun"), J(TuicServer, "tuic-server"), J(ShadowSocksConfig, "ss-config"),
      J(VmessConfig, "vmess-config"), J(Authentication, "authentication"), J(SkipAuthPrefixes, "skip-auth-prefixes"),
      J(LanAllowedIPs, "lan-allowed-ips"), J(LanDisAllowedIPs, "lan-disallowed-ips"), J(AllowLan, "allow-lan"),
      J(BindAddress, "bind-address"), J(InboundTfo, "inbound-tfo"), J(InboundMPTCP, "inbound-mptcp"),
  };
#undef J
  return t;
}

// Embedding Inbound puts its keys, such as "port" and "allow-lan", on the same level as "mode". A
// key added to one of the two records must therefore not repeat one from the other.
const FieldTable<General>& General::Fields() {
#define J(member, key) F<&General::member>(#member, {{"json", key}})
  static const FieldTable<General> t{
      F<&General::Inbound>("Inbound", {}, {.embedded = true}),
      J(Mode, "mode"), J(UnifiedDelay, "unified-delay"), J(LogLevel, "log-level"), J(IPv6, "ipv6"),
      J(Interface, "interface-name"), J(RoutingMark, "routing-mark"), J(GeoXUrl, "geox-url"),
      J(GeoAutoUpdate, "geo-auto-update"), J(GeoUpdateInterval, "geo-update-interval"),
      J(GeodataMode, "geodata-mode"), J(GeodataLoader, "geodata-loader"), J(GeositeMatcher, "geosite-matcher"),
      J(TCPConcurrent, "tcp-concurrent"), J(FindProcessMode, "find-process-mode"), J(Sniffing, "sniffing"),
      J(GlobalClientFingerprint, "global-client-fingerprint"), J(GlobalUA, "global-ua"),
      J(ETagSupport, "etag-support"), J(KeepAliveIdle, "keep-alive-idle"),
      J(KeepAliveInterval, "keep-alive-interval"), J(DisableKeepAlive, "disable-keep-alive"),
  };
#undef J
  return t;
}

}  // namespace zentra::config

namespace zentra::common::structure {

// Accepts a string in the one-line form or a map with the keys of Tunnel::Fields. In both cases
// out is assigned only after success, so a failing entry leaves it unchanged.
Result<void> ValueCodec<config::Tunnel>::Decode(const Decoder& d, const std::string& name, const Value& v,
                                                config::Tunnel& out) {
  if (const auto* s = v.Get<std::string>()) {
    auto t = config::ParseTunnel(*s);
    if (!t) return Fail(t.error());
    out = std::move(*t);
    return {};
  }
  // Get gives null when the value holds another type, so a number, a list or a null ends in the
  // error below, which names the field.
  const auto* m = v.Get<value::Map>();
  if (m == nullptr) return Fail(Error(fmt::format("invalid tunnel config {}", name)));
  std::vector<std::string> errs;
  config::Tunnel t;
  // Problems are collected in errs, so one message can report several bad fields at once. Using
  // the caller's decoder keeps its tag and its strictness, which lets this code serve YAML and
  // JSON alike.
  d.DecodeFields(name, *m, t, errs);
  if (!errs.empty()) return Fail(Error(JoinErrors(errs)));
  // The map form is taken as written: a network word other than "tcp" opens
  // a UDP forward, and a missing port fails when the forward starts.
  out = std::move(t);
  return {};
}

// Writes the map form even for a tunnel read from one line, and keeps "proxy" when it is empty.
// The keys match those of Tunnel::Fields, so the output can be read back through the map branch
// above.
nlohmann::ordered_json ValueCodec<config::Tunnel>::Encode(const config::Tunnel& t) {
  return nlohmann::ordered_json{{"network", t.Network}, {"address", t.Address}, {"target", t.Target}, {"proxy", t.Proxy}};
}

}  // namespace zentra::common::structure
