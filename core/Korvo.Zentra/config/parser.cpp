// The parse entry points, the order of the steps and the simple sections.

#include "config/parser.h"

#include <chrono>
#include <cstdlib>

#include "common/utils/parse_bool.h"
#include "constant/path.h"
#include "hub/executor/slots.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace zentra::config {
namespace {

// Runs the restore step of a temporary general update on every way out.
class Restore {
 public:
  explicit Restore(std::function<void()> f) : f_(std::move(f)) {}
  ~Restore() {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // program, hence the test.
    if (f_) f_();
  }
  // A copy would run the restore step a second time.
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

// Copies settings without checking them and can't report an error. The tunnel device and TUIC
// parts of the inbound are left at their defaults here; ParseRawConfig fills them after the DNS
// step.
General ParseGeneral(const RawConfig& raw) {
  General g;
  Inbound& in = g.Inbound;
  in.Port = raw.Port;
  in.SocksPort = raw.SocksPort;
  in.RedirPort = raw.RedirPort;
  in.TProxyPort = raw.TProxyPort;
  in.MixedPort = raw.MixedPort;
  in.ShadowSocksConfig = raw.ShadowSocksConfig;
  in.VmessConfig = raw.VmessConfig;
  in.AllowLan = raw.AllowLan;
  in.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  in.LanAllowedIPs = raw.LanAllowedIPs;
  in.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  in.BindAddress = raw.BindAddress;
  in.InboundTfo = raw.InboundTfo;
  in.InboundMPTCP = raw.InboundMPTCP;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.Mode = raw.Mode;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

// Both checks run before anything is copied: the UI path must be one that the path rules accept,
// and the UI name must be local. Empty values skip their check, which leaves the UI unset.
Result<Controller> ParseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty() && !constant::GetPath().IsSafePath(raw.ExternalUI))
    return Fail(constant::GetPath().ErrNotSafePath(raw.ExternalUI));
  if (!raw.ExternalUIName.empty() && !constant::IsLocal(raw.ExternalUIName))
    return Fail(Errorf("external UI name is not local: {}", raw.ExternalUIName));
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.Secret = raw.Secret;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Cors = {raw.ExternalControllerCors.AllowOrigins, raw.ExternalControllerCors.AllowPrivateNetwork};
  return c;
}

// Tells whether some interface has a global unicast IPv6 address. The environment switch skips the
// lookup and answers yes, while a failed lookup answers no.
bool VerifyIP6() {
  if (common::utils::EnvTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto addrs = InterfaceAddresses()();
  if (!addrs) return false;
  for (const auto& p : *addrs) {
    // Unmapping first makes an IPv4 address in IPv6 form count as IPv4, so it can't pass for IPv6
    // support.
    auto a = p.Addr().Unmap();
    if (a.Is6() && a.IsGlobalUnicast()) return true;
  }
  return false;
}

// Must run after ParseDNS, which stores the fake IP range read here; otherwise the address would
// come from an earlier range or the default.
void ParseTun(const RawTun& tun, General& general) {
  netip::Prefix range = tunnel::FakeIPRange();
  if (!range.IsValid()) range = *netip::ParsePrefix("198.18.0.1/16");
  general.Inbound.Tun.Options = tun;
  // The IPv6 address survives only if IPv6 is on and the machine has it. The interfaces are not
  // looked up when the setting is already off.
  if (!general.IPv6 || !VerifyIP6()) general.Inbound.Tun.Options.Inet6Address.reset();
  general.Inbound.Tun.Inet4Address = std::vector<netip::Prefix>{netip::Prefix(range.Addr().WithZone(""), 30)};
}

// Splits at the first colon, so a password may hold more of them: "me:a:b" gives user "me" and
// password "a:b". Entries without a colon are skipped without an error.
std::vector<AuthUser> ParseAuthentication(const std::vector<std::string>& entries) {
  std::vector<AuthUser> users;
  for (const auto& e : entries) {
    auto c = e.find(':');
    if (c == std::string::npos) continue;
    users.push_back({e.substr(0, c), e.substr(c + 1)});
  }
  return users;
}

Result<std::unique_ptr<Config>> Parse(std::string_view yaml) {
  auto raw = UnmarshalRawConfigYAML(yaml);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(*raw);
}

// Runs the steps in order of need, since later ones look things up in the results of earlier ones.
// The first failure returns its error, and the half-built Config is freed with its pointer.
Result<std::unique_ptr<Config>> ParseRawConfig(const RawConfig& given) {
  namespace executor = hub::executor::slots;
  log::Infoln("Start initial configuration in progress");
  // A steady clock keeps the reported time right even if the system time changes during the parse.
  auto start = std::chrono::steady_clock::now();
  RawConfig raw = given;  // the group step reorders its entries
  auto cfg = std::make_unique<Config>();
  cfg->General = ParseGeneral(raw);
  // The new general settings apply while the following steps run. The object has to live until the
  // function ends, so that its destructor puts things back on success and on each early return.
  Restore restore(executor::TemporaryUpdateGeneral(cfg->General));

  auto controller = ParseController(raw);
  if (!controller) return Fail(controller.error());
  cfg->Controller = std::move(*controller);
  cfg->Experimental = {raw.Experimental.QUICDisableGSO, raw.Experimental.QUICDisableECN,
                       raw.Experimental.IP4PEnable};
  cfg->IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass,
                   raw.IPTables.DnsRedirect};
  cfg->NTP = {raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy,
              raw.NTP.WriteToSystem};
  cfg->Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  const RawTLS& t = raw.TLS;
  cfg->TLS = {t.Certificate, t.PrivateKey, t.ClientAuthType, t.ClientAuthCert, t.EchKey,
              t.CustomTrustCert.value_or(std::vector<std::string>{})};

  // Proxies come first among the lookups: sub-rules, rules and the tunnel check below all refer to
  // this table.
  auto proxies = ParseProxies(raw);
  if (!proxies) return Fail(proxies.error());
  cfg->Proxies = std::move(proxies->first);
  cfg->Providers = std::move(proxies->second);
  auto listeners = ParseListeners(raw);
  if (!listeners) return Fail(listeners.error());
  cfg->Listeners = std::move(*listeners);
  // Logged while the temporary update is still in force.
  log::Infoln("Geodata Loader mode: {}", executor::GeodataLoader());
  log::Infoln("Geosite Matcher implementation: {}", executor::GeositeMatcher());

  auto ruleProviders = ParseRuleProviders(raw);
  if (!ruleProviders) return Fail(ruleProviders.error());
  cfg->RuleProviders = std::move(*ruleProviders);
  // Rule providers go before sub-rules, and sub-rules before rules, because each step is passed
  // the tables built so far.
  auto subRules = ParseSubRules(raw, cfg->Proxies, cfg->RuleProviders);
  if (!subRules) return Fail(subRules.error());
  cfg->SubRules = std::move(*subRules);
  auto rules = ParseRules(raw.Rule, cfg->Proxies, cfg->RuleProviders, cfg->SubRules, "rules");
  if (!rules) return Fail(rules.error());
  cfg->Rules = std::move(*rules);

  auto hosts = ParseHosts(raw);
  if (!hosts) return Fail(hosts.error());
  // The pointer is copied before it is moved into ParseDNS, so the Config keeps the table even if
  // the DNS section doesn't use it.
  cfg->Hosts = *hosts;
  auto dns = ParseDNS(raw, std::move(*hosts), cfg->RuleProviders);
  if (!dns) return Fail(dns.error());
  cfg->DNS = std::move(*dns);

  // Placed after ParseDNS for the fake IP range, and given cfg->General because it writes its
  // result there.
  ParseTun(raw.Tun, cfg->General);
  RawTuicServer& tuic = cfg->General.Inbound.TuicServer;
  const RawTuicServer& rt = raw.TuicServer;
  tuic.Enable = rt.Enable;
  tuic.Listen = rt.Listen;
  tuic.Token = rt.Token;
  tuic.Users = rt.Users;
  tuic.Certificate = rt.Certificate;
  tuic.PrivateKey = rt.PrivateKey;
  tuic.CongestionController = rt.CongestionController;
  tuic.MaxIdleTime = rt.MaxIdleTime;
  tuic.AuthenticationTimeout = rt.AuthenticationTimeout;
  tuic.ALPN = rt.ALPN;
  tuic.MaxUdpRelayPacketSize = rt.MaxUdpRelayPacketSize;
  tuic.CWND = rt.CWND;
  cfg->Users = ParseAuthentication(raw.Authentication);

  // A missing list counts as empty, so the check below has nothing to do.
  cfg->Tunnels = raw.Tunnels.value_or(std::vector<Tunnel>{});
  // A tunnel may leave its proxy empty, but a name that is given must exist in the proxy table.
  for (const auto& tn : cfg->Tunnels)
    if (!tn.Proxy.empty() && !cfg->Proxies.contains(tn.Proxy))
      return Fail(Errorf("tunnel proxy {} not found", tn.Proxy));

  auto sniffer = ParseSniffer(raw.Sniffer, cfg->RuleProviders);
  if (!sniffer) return Fail(sniffer.error());
  cfg->Sniffer = std::move(*sniffer);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: {}ms", ms.count());
  return cfg;
}

}  // namespace zentra::config
