#include "dns/install.h"

#include "config/parser.h"
#include "dns/hosts.h"
#include "dns/relay.h"
#include "dns/resolver.h"
#include "dns/system.h"
#include "hub/slots/slots.h"

namespace zentra::dns {

namespace resolver = component::resolver;

void UpdateDNS(const config::DNS& dns, bool ipv6) {
  if (!dns.Enable) {
    resolver::MainResolverSlot.Store(nullptr);
    resolver::ProxyServerResolverSlot.Store(nullptr);
    resolver::DirectResolverSlot.Store(nullptr);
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
  resolver::SetUseSystemHosts(dns.UseSystemHosts);
}

void InstallSlots() {
  resolver::SystemResolverSlot.Store(NewSystemResolver(DefaultSystemNameservers()));
  component::dnsrelay::RelaySlot.Store(NewLocalRelay());
  auto& s = hub::slots::Get();
  s.SetHosts.Fill([](const config::HostTreePtr& tree) { resolver::HostsSlot.Store(NewHosts(tree)); });
  s.SetIP4P.Fill(resolver::SetIP4PEnable);
  s.SetIPv6Disabled.Fill(resolver::SetDisableIPv6);
  s.UpdateDNS.Fill(UpdateDNS);
  s.ResetDNSConnections.Fill([] { resolver::ResetConnection(); });
}

}  // namespace zentra::dns
