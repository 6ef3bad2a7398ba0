#include "component/iface/iface.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zentra::component::iface {

namespace {

Result<Prefix> PickIPAddr(const Interface& iface, const Addr& destination, bool want4) {
  const Prefix* fallback = nullptr;
  const bool zero = destination.IsUnspecified() || !destination.IsValid();
  for (const auto& p : iface.Addresses) {
    if (p.Addr().Is4() != want4) continue;
    if (fallback == nullptr && !p.Addr().IsLinkLocalUnicast()) {
      fallback = &p;
      if (zero) break;
    }
    if (!zero && p.Contains(destination)) return p;
  }
  if (fallback == nullptr) return Fail(ErrAddrNotFound);
  return *fallback;
}

// Leading one bits of a mask; a mask that is not contiguous counts as 0.
int MaskBits(const std::uint8_t* mask, std::size_t len) {
  int bits = 0;
  std::size_t i = 0;
  for (; i < len && mask[i] == 0xff; ++i) bits += 8;
  if (i < len) {
    const int ones = std::countl_one(mask[i]);
    if (static_cast<std::uint8_t>(mask[i] << ones) != 0) return 0;
    bits += ones;
    for (++i; i < len; ++i)
      if (mask[i] != 0) return 0;
  }
  return bits;
}

// The address and prefix of one getifaddrs entry, or an invalid prefix.
Prefix EntryPrefix(const ifaddrs& e) {
  if (e.ifa_addr == nullptr) return {};
  Addr addr;
  std::size_t width = 0;
  if (e.ifa_addr->sa_family == AF_INET) {
    addr = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(e.ifa_addr)->sin_addr), 4);
    width = 4;
  } else if (e.ifa_addr->sa_family == AF_INET6) {
    addr = Addr::FromSlice(
        reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in6*>(e.ifa_addr)->sin6_addr), 16);
    width = 16;
  } else {
    return {};
  }
  if (e.ifa_netmask == nullptr) return Prefix(addr.Unmap(), addr.Unmap().BitLen());
  const std::uint8_t* mask = width == 4
      ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(e.ifa_netmask)->sin_addr)
      : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in6*>(e.ifa_netmask)->sin6_addr);
  return Prefix(addr, MaskBits(mask, width));
}

int InterfaceMTU(int fd, const std::string& name) {
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

}  // namespace

Result<Prefix> Interface::PickIPv4Addr(const Addr& destination) const { return PickIPAddr(*this, destination, true); }
Result<Prefix> Interface::PickIPv6Addr(const Addr& destination) const { return PickIPAddr(*this, destination, false); }

Table::Table(const std::vector<Interface>& interfaces) {
  for (const auto& i : interfaces) {
    auto ptr = std::make_shared<const Interface>(i);
    by_name_[i.Name] = ptr;
    if (!i.Up()) continue;
    for (const auto& p : i.Addresses) {
      by_addr_[p.Addr()] = ptr;
      by_prefix_[p.Bits()][p.Masked().Addr()] = ptr;
    }
  }
}

Result<InterfacePtr> Table::ByName(const std::string& name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return Fail(ErrIfaceNotFound);
  return it->second;
}

Result<InterfacePtr> Table::ByAddr(const Addr& addr) const {
  const Addr a = addr.Unmap();
  if (auto it = by_addr_.find(a); it != by_addr_.end()) return it->second;
  for (const auto& [bits, nets] : by_prefix_) {
    if (bits > a.BitLen()) continue;
    auto masked = a.ToPrefix(bits);
    if (!masked) continue;
    // Masked addresses of the two families never compare equal.
    if (auto it = nets.find(masked->Addr()); it != nets.end()) return it->second;
  }
  return Fail(ErrIfaceNotFound);
}

Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  std::vector<Interface> out;
  std::map<std::string, std::size_t> at;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    const std::string name = e->ifa_name;
    auto [it, fresh] = at.try_emplace(name, out.size());
    if (fresh) {
      Interface i;
      i.Name = name;
      i.Index = static_cast<int>(if_nametoindex(e->ifa_name));
      i.Flags = (e->ifa_flags & IFF_UP) ? kFlagUp : 0;
      i.MTU = InterfaceMTU(fd, name);
      out.push_back(std::move(i));
    }
    Interface& i = out[it->second];
    if (e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
      i.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    if (Prefix p = EntryPrefix(*e); p.IsValid()) i.Addresses.push_back(p);
  }
  if (fd >= 0) ::close(fd);
  freeifaddrs(list);
  return out;
}

Task<Result<TablePtr>> Cache::Get() {
  auto build = build_;
  common::singledo::Single<TablePtr>::Fn fn = [build]() -> Task<Result<TablePtr>> {
    auto list = build();
    if (!list) co_return Fail(list.error());
    co_return std::make_shared<const Table>(*list);
  };
  auto [result, shared] = co_await single_.Do(std::move(fn));
  (void)shared;
  co_return result;
}

Cache& DefaultCache() {
  static Cache cache;
  return cache;
}

Task<Result<InterfacePtr>> ResolveInterface(std::string name) {
  auto table = co_await DefaultCache().Get();
  if (!table) co_return Fail(table.error());
  co_return (*table)->ByName(name);
}

Task<Result<InterfacePtr>> ResolveInterfaceByAddr(Addr addr) {
  auto table = co_await DefaultCache().Get();
  if (!table) co_return Fail(table.error());
  co_return (*table)->ByAddr(addr);
}

Task<Result<bool>> IsLocalIp(Addr addr) {
  auto table = co_await DefaultCache().Get();
  if (!table) co_return Fail(table.error());
  co_return (*table)->IsLocal(addr);
}

void FlushCache() { DefaultCache().Reset(); }

}  // namespace zentra::component::iface
