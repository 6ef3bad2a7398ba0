#pragma once

// Whether the test runs in a network namespace with only loopback in it (the
// ctest entries that start the real engine with its fixed ports make one).

#include <net/if.h>

#include <cstring>

namespace app::testing {

inline bool onlyLoopback() {
  bool others = false;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* n = names; n->if_index != 0; ++n) others |= std::strcmp(n->if_name, "lo") != 0;
    ::if_freenameindex(names);
  }
  return !others;
}

}  // namespace app::testing
