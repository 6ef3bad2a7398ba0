#include "transport/quic/install.h"

#include <cstdlib>

#include "transport/quic/slots.h"

namespace zentra::transport::quic {

void Install() {
  slots::SetEnv.Fill([](const std::vector<std::string>& names) {
    // A switch once on stays on for the process.
    for (const auto& n : names) ::setenv(n.c_str(), "true", 1);
  });
}

}  // namespace zentra::transport::quic
