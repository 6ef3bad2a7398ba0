#include "config/parser.h"
#include "dns/client.h"
#include "dns/dhcp.h"
#include "dns/system.h"

namespace zentra::dns {

Clients Transform(const std::vector<config::NameServer>& servers, component::resolver::ResolverPtr r) {
  Clients out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    ClientPtr c;
    if (s.Net == "dhcp") {
      c = NewDHCPClient(s.Addr);
    } else if (s.Net == "quic") {
      c = NewDoQClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "https") {
      c = NewDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "rcode") {
      c = NewRCodeClient(s.Addr);
    } else if (s.Net == "system") {
      c = NewSystemClient();
    } else {
      c = NewClient(s.Addr, r, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
    }
    c = WrapClientWithEdns0Subnet(std::move(c), s.Params);
    if (auto it = s.Params.find("disable-ipv4"); it != s.Params.end() && it->second == "true")
      c = WrapClientWithDisableType(std::move(c), msg::TypeA);
    if (auto it = s.Params.find("disable-ipv6"); it != s.Params.end() && it->second == "true")
      c = WrapClientWithDisableType(std::move(c), msg::TypeAAAA);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zentra::dns
