#pragma once
// The services that the executor and the host's handlers call in subsystems
// (tunnel tables, statistics, providers, resolver, listeners, the REST API,
// updaters), as slots of common/slot. Every slot starts empty: an empty slot
// records its name in the call journal and does nothing, returning an empty
// value. The subsystem that provides the service fills its slots at start-up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/slot/slot.h"
#include "config/config.h"
#include "config/parser.h"
#include "constant/adapters.h"
#include "tunnel/tunnel.h"

namespace zentra::hub::slots {

using common::slot::CallJournal;
using common::slot::Journal;
using common::slot::Slot;

using tunnel::TunnelStatus;

/// A provider as the app's provider methods hold it: a proxy or a rule provider.
struct ProviderRef {
  config::ProxyProviderPtr proxy;
  config::RuleProviderPtr rule;
  std::string Name() const { return proxy ? proxy->Name() : rule ? rule->Name() : std::string(); }
};

/// Subscription figures of a proxy provider.
struct SubscriptionInfo {
  std::int64_t Upload = 0, Download = 0, Total = 0, Expire = 0;
};

/// One provider as the app sees it.
struct ExternalProvider {
  std::string Name;
  constant::provider::ProviderType Type = constant::provider::ProviderType::Proxy;
  constant::provider::VehicleType VehicleType = constant::provider::VehicleType::File;
  std::int64_t Count = 0;
  std::string Path;
  std::chrono::system_clock::time_point UpdatedAt;  // the zero time when never updated
  std::optional<SubscriptionInfo> Subscription;
};

/// The REST controller settings.
struct RouteConfig {
  std::string Addr, TLSAddr, UnixAddr, PipeAddr, Secret;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::string DohServer;
  bool IsDebug = false;
  config::Cors Cors;
};

/// The inbound settings the listener side reads when it builds addresses and
/// checks sources.
struct InboundSettings {
  bool AllowLan = false;
  std::string BindAddress;
  config::Prefixes SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
};

/// What the open classic listeners report.
struct Ports {
  std::int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  std::string ShadowSocksConfig, VmessConfig;
};

struct Services {
  // Tunnel tables and switches.
  Slot<void(TunnelStatus)> SetTunnelStatus{"tunnel.SetStatus"};
  Slot<void(const config::ProxyTable&, const config::ProviderTable&)> UpdateProxies{"tunnel.UpdateProxies"};
  Slot<void(const std::vector<constant::RulePtr>&, const std::shared_ptr<config::SubRuleTable>&,
            const config::RuleProviderTable&)>
      UpdateRules{"tunnel.UpdateRules"};
  /// Builds and installs the sniffer dispatcher; a failed build switches
  /// sniffing off and returns the error.
  Slot<Result<void>(const config::SnifferConfig&)> UpdateSniffer{"tunnel.UpdateSniffer"};
  Slot<void(bool)> SetSniffing{"tunnel.SetSniffing"};
  Slot<bool()> Sniffing{"tunnel.Sniffing"};
  Slot<void(config::TunnelMode)> SetMode{"tunnel.SetMode"};
  Slot<void(config::FindProcessMode)> SetFindProcessMode{"tunnel.SetFindProcessMode"};
  /// Every configured proxy and group, then every provider proxy by its name.
  Slot<config::ProxyTable()> ProxiesWithProviders{"tunnel.ProxiesWithProviders"};
  /// The provider tables of the last apply.
  Slot<config::ProviderTable()> ProxyProviders{"tunnel.Providers"};
  Slot<config::RuleProviderTable()> RuleProviders{"tunnel.RuleProviders"};
  /// Hands the tunnel to the inner inbound (the engine's own requests).
  Slot<void()> SetInnerTunnel{"inner.New"};

  // Groups with a settable choice.
  Slot<bool(const constant::ProxyPtr&)> Selectable{"group.Selectable"};
  /// Chooses the member of that name ("proxy not exist" when it has none).
  Slot<Task<Result<void>>(const constant::ProxyPtr&, const std::string&)> SelectSet{"group.Set"};
  Slot<void(const constant::ProxyPtr&, const std::string&)> SelectForceSet{"group.ForceSet"};
  Slot<void(bool)> SetUnifiedDelay{"adapter.SetUnifiedDelay"};
  /// One URL test through the proxy within the time limit, any status
  /// accepted: the delay in milliseconds.
  Slot<Task<Result<std::uint16_t>>(constant::ProxyPtr, std::string, std::chrono::milliseconds)> URLTest{
      "adapter.URLTest"};

  // Statistics.
  Slot<Result<std::string>()> ConnectionsSnapshot{"statistic.Snapshot"};
  /// Ids of the live connections in the manager's order.
  Slot<std::vector<std::string>()> ConnectionIds{"statistic.Range"};
  /// Closes one live connection; none when there is no such id.
  Slot<std::optional<Result<void>>(const std::string&)> CloseConnection{"statistic.Close"};

  // Certificates, authentication, resolver.
  Slot<void()> ResetCertificate{"ca.ResetCertificate"};
  Slot<Result<void>(const std::string&)> AddCertificate{"ca.AddCertificate"};
  Slot<void(const std::vector<config::AuthUser>&)> SetAuthenticator{"auth.SetAuthenticator"};
  Slot<std::vector<std::string>()> AuthUsers{"auth.Users"};
  Slot<void(const config::HostTreePtr&)> SetHosts{"resolver.SetHosts"};
  Slot<void(bool)> SetIP4P{"resolver.SetIP4PEnable"};
  Slot<void(bool)> SetIPv6Disabled{"resolver.SetDisableIPv6"};
  /// Installs or clears the resolvers, the host mapper and the DNS server.
  Slot<void(const config::DNS&, bool)> UpdateDNS{"dns.Update"};
  Slot<void()> ResetDNSConnections{"resolver.ResetConnection"};
  Slot<void()> StoreFakePoolState{"dns.StoreFakePoolState"};
  Slot<std::optional<std::vector<std::string>>(const std::string&)> LookupCountry{"mmdb.LookupCode"};
  /// The country database's open error, when it cannot be opened.
  Slot<Result<void>()> OpenCountryDatabase{"mmdb.IPInstance"};

  // Dialer and inbound switches.
  Slot<void(bool)> SetTcpConcurrent{"dialer.SetTcpConcurrent"};
  Slot<void(const std::string&)> SetInterfaceName{"dialer.OutboundInterfaceName"};
  Slot<void(std::int64_t)> SetRoutingMark{"dialer.OutboundRoutingMark"};
  Slot<void(std::int64_t, std::int64_t, bool)> SetKeepAlive{"keepalive.Set"};
  Slot<void()> FlushInterfaces{"iface.FlushCache"};
  Slot<void(bool, bool)> SetInboundTfoMPTCP{"inbound.SetTfoMPTCP"};
  Slot<void(const config::GeoXUrl&, bool, const std::string&, const std::string&)> SetGeodata{"geodata.Set"};
  Slot<void(const std::string&)> SetGlobalFingerprint{"tls.SetGlobalFingerprint"};
  Slot<void(const std::string&, std::int64_t, const std::string&, bool)> ReCreateNTP{"ntp.ReCreateNTPService"};
  Slot<void(const std::vector<std::string>&)> SetQUICEnv{"quic.SetEnv"};

  // Listeners.
  Slot<void(const std::vector<config::Tunnel>&)> PatchTunnel{"listener.PatchTunnel"};
  Slot<void(const std::map<std::string, config::InboundListenerPtr>&)> PatchInboundListeners{"listener.PatchInboundListeners"};
  Slot<void(const InboundSettings&)> SetInboundSettings{"listener.SetInboundSettings"};
  /// Re-creates the classic inbounds and TUN from the inbound settings.
  Slot<void(const config::Inbound&)> ReCreateListeners{"listener.ReCreate"};
  Slot<void()> StopListener{"listener.StopListener"};
  Slot<void()> CloseTun{"listener.CloseTun"};
  Slot<Ports()> GetPorts{"listener.GetPorts"};

  // REST API, updaters.
  Slot<void(const std::string&)> SetUIPath{"route.SetUIPath"};
  Slot<void(const RouteConfig&)> ReCreateRoute{"route.ReCreateServer"};
  Slot<void(bool, std::int64_t)> SetGeoAutoUpdate{"updater.SetGeoAutoUpdate"};
  /// Makes the web-UI updater and runs its automatic download.
  Slot<void(const std::string&, const std::string&, const std::string&)> UpdateUI{"updater.AutoDownloadUI"};
  /// "MMDB", "ASN", "GEOIP" or "GEOSITE" at a path.
  Slot<Result<void>(const std::string&, const std::string&)> UpdateGeoData{"updater.UpdateGeoData"};

  // Providers fetched through a vehicle.
  /// The record of a proxy set or rule set provider; none for other kinds.
  Slot<std::optional<ExternalProvider>(const ProviderRef&)> ToExternalProvider{"provider.ToExternal"};
  /// Takes the bytes as freshly fetched content; none for other kinds.
  Slot<std::optional<Result<void>>(const ProviderRef&, const std::string&)> SideUpdateProvider{
      "provider.SideUpdate"};
};

/// The process-wide registry.
Services& Get();

}  // namespace zentra::hub::slots
