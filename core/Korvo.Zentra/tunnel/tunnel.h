#pragma once
// The tunnel's shared state: run status, routing mode, process look-up mode,
// the fake-IP range, the tables of proxies, providers, rules, sub-rules and
// rule providers, and the sniffer. Every table is replaced whole; readers take
// one snapshot and keep using it, so they never need the configuration lock.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/buffered_conn.h"
#include "common/netip/addr.h"
#include "constant/adapters.h"
#include "constant/enums.h"
#include "constant/provider/interface.h"
#include "constant/rule.h"
#include "constant/tunnel.h"
#include "tunnel/mode/mode.h"

namespace zentra::tunnel {

using mode::String;

/// Case-insensitive; "invalid mode" (the target unchanged) otherwise.
Result<void> UnmarshalText(std::string_view text, TunnelMode& mode);

enum class TunnelStatus : std::int32_t { Suspend = 0, Inner = 1, Running = 2 };
std::string_view String(TunnelStatus s);

void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();

void SetMode(TunnelMode m);
TunnelMode Mode();
void SetFindProcessMode(FindProcessMode m);
FindProcessMode GetFindProcessMode();

void SetFakeIPRange(common::netip::Prefix p);
common::netip::Prefix FakeIPRange();

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProxyProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;
using Rules = std::vector<constant::RulePtr>;
using SubRules = std::map<std::string, Rules>;
using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr>;

/// Installs a new proxy table whole (the providers table becomes empty);
/// readers keep the one they took.
void UpdateProxies(ProxyTable proxies);
/// Installs both tables under the configuration lock.
void UpdateProxies(ProxyTable proxies, ProxyProviderTable providers);
std::shared_ptr<const ProxyTable> Proxies();
std::shared_ptr<const ProxyProviderTable> Providers();

/// Installs the rules, the sub-rule lists and the rule providers together.
/// `keep_alive` lives as long as these sub-rule lists are installed (the
/// table that nested SUB-RULEs refer to weakly).
void UpdateRules(Rules rules, SubRules sub_rules, RuleProviderTable providers,
                 std::shared_ptr<const void> keep_alive = nullptr);
std::shared_ptr<const Rules> GetRulesTable();
std::shared_ptr<const SubRules> GetSubRules();
std::shared_ptr<const RuleProviderTable> RuleProviders();

/// Every configured proxy, then every proxy of every provider under its own
/// name (a provider's proxy replaces a configured one). The map is the
/// caller's own.
ProxyTable ProxiesWithProviders();

/// The sniffer dispatcher: decides whether to sniff and writes the sniffed
/// host into a connection's `Metadata`.
class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  /// Peeks at the client's first bytes; true when it put a host name into
  /// `metadata`.
  virtual Task<bool> TCPSniff(common::net::BufferedConn& conn, constant::Metadata& metadata) = 0;
  /// The sender a new UDP session uses: `sender` itself or a sniffing wrapper.
  virtual constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                             constant::PacketSenderPtr sender) = 0;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

/// Installs the sniffer (or none) and turns sniffing on exactly when it is
/// enabled.
void UpdateSniffer(SnifferDispatcherPtr dispatcher);
/// Switches sniffing; without an enabled sniffer it stays off.
void SetSniffing(bool on);
/// Whether sniffing is in effect now.
bool IsSniffing();
SnifferDispatcherPtr Sniffer();

/// Whether traffic from an inbound of this type passes now: everything while
/// running, only the engine's own while inner, nothing while suspended.
bool IsHandle(constant::Type inbound);

/// The tunnel instance every inbound and rule provider is handed.
class TunnelInstance final : public constant::Tunnel, public constant::provider::Tunnel {
 public:
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::DialedStream>> DialTCP(constant::MetadataPtr metadata,
                                               std::span<const std::byte> first) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  bool HasUDPRoom() override;
  Task<void> WaitUDPRoom() override;
  void EndUDPSession(std::string_view key) override;
  constant::NatTable& NatTable() override;
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  common::utils::CallbackList<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;
};

/// The process's tunnel.
TunnelInstance& Instance();

}  // namespace zentra::tunnel
