#include "listener/registry/registry.h"

namespace zentra::listener::registry {

InboundKinds& Kinds() {
  static InboundKinds* kinds = new InboundKinds;
  return *kinds;
}

}  // namespace zentra::listener::registry
