/*
 * Turns textual CIDR and domain entries into matchers, and reads the prefixes configured on the
 * machine's network interfaces. Each set keeps two views of its entries: a compiled structure that
 * answers look-ups, and a plain list behind the emptiness check and the description. An entry
 * joins the list only after the compiled side has accepted it, and merging a prefix set is a
 * separate step that tidies both views.
 */
#include "config/records.h"

#include <algorithm>

#include <ifaddrs.h>
#include <netinet/in.h>

#include "common/format/format.h"

namespace zentra::config {
namespace {

namespace netip = common::netip;

Result<std::vector<netip::Prefix>> SystemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
  std::vector<netip::Prefix> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    auto bits = [](const std::uint8_t* p, std::size_t n) {
      int b = 0;
      if (p == nullptr) return -1;
      for (std::size_t k = 0; k < n; ++k) b += __builtin_popcount(p[k]);
      return b;
    };
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      auto ip = netip::Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(&a->sin_addr), 4);
      int b = m ? bits(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4) : 32;
      out.emplace_back(ip, b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      auto ip = netip::Addr::FromSlice(a->sin6_addr.s6_addr, 16);
      int b = m ? bits(m->sin6_addr.s6_addr, 16) : 128;
      out.emplace_back(ip, b);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::string NameOf(const constant::ProxyAdapter& a) { return a.Name(); }
constant::AdapterType TypeOf(const constant::ProxyAdapter& a) { return a.Type(); }
std::string NameOf(const constant::Proxy& p) { return p.Name(); }
constant::AdapterType TypeOf(const constant::Proxy& p) { return p.Type(); }

Result<void> CIDRSet::Add(std::string_view text) {
  auto p = common::netip::ParsePrefix(text);
  if (!p) return Fail(p.error());
  // The matcher goes first, so an entry it refuses leaves `prefixes_` as it was.
  if (auto r = set_.AddIpCidr(*p); !r) return r;
  prefixes_.push_back(p->Masked());
  return {};
}

void CIDRSet::Merge() {
  std::sort(prefixes_.begin(), prefixes_.end(), [](const auto& a, const auto& b) {
    if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
    return a.Bits() < b.Bits();
  });
  std::vector<common::netip::Prefix> out;
  for (const auto& p : prefixes_)
    if (out.empty() || !out.back().Contains(p.Addr()) || out.back().Bits() > p.Bits()) out.push_back(p);
  prefixes_ = std::move(out);
  (void)set_.Merge();
}

std::string CIDRSet::Describe() const {
  std::vector<std::string> texts;
  for (const auto& p : prefixes_) texts.push_back(p.String());
  return "cidr:" + common::format::List(texts);
}

Result<void> DomainSet::Insert(std::string_view pattern) {
  if (auto r = tree_.Insert(pattern, true); !r) return r;
  patterns_.emplace_back(pattern);
  return {};
}

std::string DomainSet::Describe() const { return "domain-set:" + common::format::List(patterns_); }

std::function<Result<std::vector<common::netip::Prefix>>()>& InterfaceAddresses() {
  // Allocated once and not destroyed, so the returned reference stays valid during static
  // destruction.
  static auto* reader = new std::function<Result<std::vector<common::netip::Prefix>>()>(SystemInterfaceAddresses);
  return *reader;
}

}  // namespace zentra::config
