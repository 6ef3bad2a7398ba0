/*
 * Builds SOCKS addresses from host text, trying an IP literal first and falling back to a domain
 * name, and separately checks name syntax, which Parse itself does not call.
 */
#include "common/buf/socks_addr.h"

namespace zentra::common::buf {

SocksAddr SocksAddr::Parse(std::string_view host, std::uint16_t port) {
  if (auto ip = netip::ParseAddr(host)) return FromIP(*ip, port);
  return FromFqdn(std::string(host), port);
}

std::string SocksAddr::String() const {
  return net::Addr{"", Host(), port}.String();
}

bool IsDomainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char last = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || last == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      // The count rises only for accepted characters, so a label's 63rd passes and its 64th fails.
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    last = c;
  }
  return last != '-';
}

}  // namespace zentra::common::buf
