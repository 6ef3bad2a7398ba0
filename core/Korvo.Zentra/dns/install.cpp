#include "dns/install.h"

#include "adapter/outbound/wireguard.h"
#include "config/parser.h"
#include "dns/enhancer.h"
#include "dns/hosts.h"
#include "dns/relay.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "dns/system.h"
#include "dns/slots.h"

namespace zentra::dns {

namespace resolver = component::resolver;

void UpdateDNS(const config::DNS& dns, bool ipv6) {
  // Every configuration sets the system hosts switch, with DNS or without:
  // left off, a configuration without DNS would send names of the system
  // hosts file ("localhost") to the system's nameservers.
  resolver::SetUseSystemHosts(dns.UseSystemHosts);
  if (!dns.Enable) {
    resolver::MainResolverSlot.Store(nullptr);
    resolver::ProxyServerResolverSlot.Store(nullptr);
    resolver::DirectResolverSlot.Store(nullptr);
    EnhancerSlot.Store(nullptr);
    component::dnsrelay::LocalDnsServerSlot.Store(nullptr);
    ReCreateServer("", nullptr, nullptr, nullptr);
    return;
  }
  config::DNS c = dns;
  c.IPv6 = ipv6 && dns.IPv6;
  auto rs = NewResolver(c);
  resolver::MainResolverSlot.Store(rs);
  auto or_main = [&](const ResolverPtr& r) -> resolver::ResolverPtr {
    if (r && !r->Invalid()) return r;
    return rs->Main;
  };
  resolver::ProxyServerResolverSlot.Store(or_main(rs->Proxy));
  resolver::DirectResolverSlot.Store(or_main(rs->Direct));

  auto enhancer = NewEnhancer(c);
  if (auto old = EnhancerSlot.Load()) enhancer->PatchFrom(*old);
  EnhancerSlot.Store(enhancer);
  // The chain's hosts stage exists only with "use-hosts".
  resolver::HostsPtr hosts = dns.Hosts ? NewHosts(dns.Hosts) : nullptr;
  component::dnsrelay::LocalDnsServerSlot.Store(
      std::make_shared<LocalServer>(NewHandler(rs->Main, hosts, enhancer)));
  ReCreateServer(dns.Listen, rs->Main, hosts, enhancer);
}

void SetHosts(const config::HostTreePtr& tree) { resolver::HostsSlot.Store(NewHosts(tree)); }

void Shutdown() {
  if (auto e = EnhancerSlot.Load()) e->StoreFakePoolState();
  ReCreateServer("", nullptr, nullptr, nullptr);
}

void Install() {
  resolver::SystemResolverSlot.Store(NewSystemResolver(DefaultSystemNameservers()));
  // The static hosts start as an empty table until a configuration brings its
  // own.
  resolver::HostsSlot.Store(NewHosts(nullptr));
  // A wireguard entry's own resolver: its nameservers, queried through it.
  adapter::outbound::SetWireGuardResolverFactory(
      [](const std::vector<std::string>& servers, bool ipv6,
         std::weak_ptr<constant::ProxyAdapter> via) -> Result<resolver::ResolverPtr> {
        auto ns = config::ParseNameServer(servers, false, false);
        if (!ns) return Fail(ns.error());
        auto adapter = via.lock();
        for (auto& n : *ns) n.ProxyAdapter = adapter;
        config::DNS c;
        c.Enable = true;
        c.IPv6 = ipv6;
        c.NameServer = std::move(*ns);
        return NewResolver(c)->Main;
      });
  component::dnsrelay::RelaySlot.Store(NewLocalRelay());
  slots::NewFakeIPPool.Fill(NewFakeIPPool);

  // The tunnel asks the enhancer of the moment.
  // Asked on every connection: a look at the enhancer takes no reference.
  slots::MappingEnabled.Fill([] { return EnhancerSlot.With([](const auto* e) { return e && e->MappingEnabled(); }); });
  slots::FakeIPEnabled.Fill([] { return EnhancerSlot.With([](const auto* e) { return e && e->FakeIPEnabled(); }); });
  slots::IsFakeIP.Fill([](const common::netip::Addr& ip) {
    return EnhancerSlot.With([&](const auto* e) { return e && e->IsFakeIP(ip); });
  });
  slots::IsFakeBroadcastIP.Fill([](const common::netip::Addr& ip) {
    auto e = EnhancerSlot.Load();
    return e && e->IsFakeBroadcastIP(ip);
  });
  slots::HostAlias.Fill([](const std::string& host) -> std::optional<std::string> {
    std::string domain = resolver::HostsSlot.With([&](const auto* hosts) { return hosts ? hosts->SearchDomain(host) : ""; });
    if (domain.empty()) return std::nullopt;
    return domain;
  });
  slots::FindHostByIP.Fill([](const common::netip::Addr& ip) -> std::optional<std::string> {
    auto e = EnhancerSlot.Load();
    if (!e) return std::nullopt;
    return e->FindHostByIP(ip);
  });
}

}  // namespace zentra::dns
