#include "constant/listener.h"

namespace zentra::constant {

std::string JoinHostPorts(std::string_view host, std::span<const std::uint16_t> ports) {
  constexpr std::uint16_t kNoPort[] = {0};
  if (ports.empty()) ports = kNoPort;
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  for (std::uint16_t port : ports) {
    if (!out.empty()) out += ',';
    if (v6) out += '[';
    out += host;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

}  // namespace zentra::constant
