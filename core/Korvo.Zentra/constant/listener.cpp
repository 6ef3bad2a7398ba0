#include "constant/listener.h"

namespace zentra::constant {

std::string JoinHostPorts(std::string_view host, std::span<const std::uint16_t> ports) {
  constexpr std::uint16_t kNoPort[] = {0};
  if (ports.empty()) ports = kNoPort;
  std::string out;
  for (std::uint16_t port : ports) {
    if (!out.empty()) out += ',';
    const common::net::Addr addr{"", std::string(host), port};
    // The zero address prints as nothing; a listen address keeps its port.
    out += addr.Empty() ? ":0" : addr.String();
  }
  return out;
}

}  // namespace zentra::constant
