/*
 * Turns the host:port text of a proxy server into one UDP address and port. The text is split, the
 * host is looked up with the family preference of the caller, and only then is the port parsed, so
 * a bad port shows up after a successful look-up.
 */
#include "adapter/outbound/resolve.h"

#include <charconv>

#include <fmt/format.h>

namespace zentra::adapter::outbound {

namespace resolver = component::resolver;

namespace {

// A decimal port of at most 16 bits.
Result<std::uint16_t> ParsePort(const std::string& text) {
  // A 64-bit value lets 65536 parse and then fail as out of range. Syntax is checked first: "80x"
  // stops before the end of the text, and signs are not accepted for an unsigned type.
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return Fail(Error(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text)));
  if (ec == std::errc::result_out_of_range || v > 0xFFFF)
    return Fail(Error(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", text)));
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// The address is taken by value, so the coroutine owns the text while it is suspended in a
// look-up.
Task<Result<common::netip::AddrPort>> ResolveUDPAddr(const context::Context& ctx, std::string address,
                                                     constant::DNSPrefer prefer) {
  auto split = common::netip::SplitHostPort(address);
  if (!split) co_return Fail(split.error());
  auto& [host, port_text] = *split;
  const auto r = resolver::ProxyServerResolverSlot.Load();
  // Stays an error unless a case below replaces it.
  Result<common::netip::Addr> ip = Fail(Error("no address"));
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only:
      ip = co_await resolver::ResolveIPv4WithResolver(ctx, host, r);
      break;
    case constant::DNSPrefer::IPv6Only:
      ip = co_await resolver::ResolveIPv6WithResolver(ctx, host, r);
      break;
    case constant::DNSPrefer::IPv6Prefer:
      ip = co_await resolver::ResolveIPPrefer6WithResolver(ctx, host, r);
      break;
    case constant::DNSPrefer::DualStack:
    case constant::DNSPrefer::IPv4Prefer:
      ip = co_await resolver::ResolveIPWithResolver(ctx, host, r);
      break;
  }
  if (!ip) co_return Fail(ip.error());
  auto port = ParsePort(port_text);
  if (!port) co_return Fail(port.error());
  // The port may change along with the address, so the pair returned here must be used together.
  const auto [to, to_port] = resolver::LookupIP4P(*ip, *port);
  co_return common::netip::AddrPort(to.Unmap(), to_port);
}

}  // namespace zentra::adapter::outbound
