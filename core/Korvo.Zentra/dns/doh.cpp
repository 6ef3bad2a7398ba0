#include "dns/client.h"

namespace zentra::dns {

// DNS over HTTPS waits for the engine's HTTP client.
ClientPtr NewDoHClient(const std::string& url, component::resolver::ResolverPtr, bool, const Params&,
                       constant::ProxyAdapterPtr, const std::string&) {
  return NewUnsupportedClient("DNS over HTTPS", url);
}

}  // namespace zentra::dns
