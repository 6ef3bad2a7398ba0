/*
 * Creates the shared proxy type table on first use and never frees it.
 */
#include "adapter/registry/registry.h"

namespace zentra::adapter::registry {

ProxyTypes& Types() {
  static ProxyTypes* types = new ProxyTypes;
  return *types;
}

}  // namespace zentra::adapter::registry
