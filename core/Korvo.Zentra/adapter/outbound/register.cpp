#include "adapter/outbound/register.h"

#include "adapter/registry/registry.h"

namespace zentra::adapter::outbound {

void RegisterProxyTypes() {
  // One line per proxy type, for example
  //   registry::RegisterProxyType<HttpOption>("http", NewHttp);
  // A type without a line here is parsed into a stand-in that keeps its
  // options.
}

}  // namespace zentra::adapter::outbound
