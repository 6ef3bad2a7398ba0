#include "listener/register.h"

#include "listener/registry/registry.h"

namespace zentra::listener {

void RegisterInboundKinds() {
  // One line per inbound kind, for example
  //   registry::RegisterInboundKind<HTTPOption>("http", NewHTTP);
  // A kind without a line here is parsed into a stand-in that never listens.
}

}  // namespace zentra::listener
