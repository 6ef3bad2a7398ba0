/*
 * Builds and evaluates rules that test one address of a connection. The factories parse the
 * payload as address/bits and fail on anything else. Each Match gets its address from RuleAddr,
 * which may first resolve the destination, and gives no match if that address is still invalid.
 * IPCIDR then compares leading bits and IPSuffix trailing bits.
 */
#include "rules/common/ipcidr.h"

#include <cstring>

namespace zentra::rules::common {

using netip::Addr;

const Addr& RuleAddr(Metadata& m, const RuleMatchHelper& h, bool source, bool noResolve) {
  // A source rule never needs a lookup. The callback may fill m.DstIP, so it runs before the
  // caller reads the address.
  if (!source && !noResolve && h.ResolveIP) h.ResolveIP();
  return source ? m.SrcIP : m.DstIP;
}

IPCIDROption WithIPCIDRSourceIP(bool source) {
  return [source](IPCIDR& r) { r.isSourceIP_ = source; };
}

IPCIDROption WithIPCIDRNoResolve(bool noResolve) {
  return [noResolve](IPCIDR& r) { r.noResolveIP_ = noResolve; };
}

Result<RulePtr> NewIPCIDR(const std::string& payload, const std::string& adapter,
                          std::initializer_list<IPCIDROption> options) {
  auto prefix = netip::ParsePrefix(payload);
  if (!prefix) return Fail(ErrPayload());
  auto r = std::make_shared<IPCIDR>();
  r->ipnet_ = *prefix;
  r->adapter_ = adapter;
  // Options run in list order, so a later one overrides an earlier one.
  for (const auto& o : options) o(*r);
  return r;
}

std::pair<bool, std::string> IPCIDR::Match(Metadata& m, const RuleMatchHelper& h) const {
  const Addr& ip = RuleAddr(m, h, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {false, adapter_};
  // The zone is dropped first, so 2001:db8::1%eth0 matches 2001:db8::/32.
  bool ok = ip.Zone().empty() ? ipnet_.Contains(ip) : ipnet_.Contains(ip.WithZone(""));
  return {ok, adapter_};
}

IPSuffix::IPSuffix(const netip::Prefix& prefix, std::string payload, std::string adapter,
                   bool source, bool noResolve)
    : len_(prefix.Addr().size()),
      bits_(prefix.Bits()),
      payload_(std::move(payload)),
      adapter_(std::move(adapter)),
      isSourceIP_(source),
      noResolveIP_(noResolve) {
  std::memcpy(ipBytes_.data(), prefix.Addr().data(), len_);
}

std::pair<bool, std::string> IPSuffix::Match(Metadata& m, const RuleMatchHelper& h) const {
  const Addr& ip = RuleAddr(m, h, isSourceIP_, noResolveIP_);
  if (!ip.IsValid() || ip.size() != len_) return {false, adapter_};
  const std::uint8_t* b = ip.data();
  const std::size_t whole = static_cast<std::size_t>(bits_) / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (b[len_ - 1 - i] != ipBytes_[len_ - 1 - i]) return {false, adapter_};
  }
  if (const int rest = bits_ % 8; rest != 0) {
    const std::size_t at = len_ - 1 - whole;
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << rest) - 1);
    if ((b[at] & mask) != (ipBytes_[at] & mask)) return {false, adapter_};
  }
  return {true, adapter_};
}

Result<RulePtr> NewIPSuffix(const std::string& payload, const std::string& adapter, bool source,
                            bool noResolve) {
  auto prefix = netip::ParsePrefix(payload);
  if (!prefix) return Fail(ErrPayload());
  return std::make_shared<IPSuffix>(*prefix, payload, adapter, source, noResolve);
}

}  // namespace zentra::rules::common
