#pragma once
// The table of the host's network interfaces and their addresses: turns an
// interface name into an index, finds the interface owning an address, picks
// a local address of an interface. The table is built whole, kept for 20 s
// (or until `FlushCache`) and never edited in place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "common/singledo/singledo.h"

namespace zentra::component::iface {

using common::netip::Addr;
using common::netip::Prefix;

inline const Error ErrIfaceNotFound{"interface not found"};
inline const Error ErrAddrNotFound{"addr not found"};

/// The up bit of `Interface::Flags`.
inline constexpr std::uint32_t kFlagUp = 1;

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;
  std::uint32_t Flags = 0;
  /// In the order the operating system lists them.
  std::vector<Prefix> Addresses;

  bool Up() const { return (Flags & kFlagUp) != 0; }
  /// The IPv4 prefix containing `destination`, else the first one that is not
  /// link-local (the zero address takes that at once); `ErrAddrNotFound` when
  /// there is none.
  Result<Prefix> PickIPv4Addr(const Addr& destination) const;
  Result<Prefix> PickIPv6Addr(const Addr& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

/// One build of the table.
class Table {
 public:
  /// Interfaces as listed; a later one of the same name replaces an earlier.
  explicit Table(const std::vector<Interface>& interfaces);

  Result<InterfacePtr> ByName(const std::string& name) const;
  /// The interface holding exactly `addr`, else the one with the longest
  /// prefix containing it; only interfaces that are up count.
  Result<InterfacePtr> ByAddr(const Addr& addr) const;
  bool IsLocal(const Addr& addr) const { return by_addr_.contains(addr.Unmap()); }

 private:
  std::map<std::string, InterfacePtr> by_name_;
  std::map<Addr, InterfacePtr> by_addr_;
  // Longest-prefix match: masked prefix address per length, longest first.
  std::map<int, std::map<Addr, InterfacePtr>, std::greater<>> by_prefix_;
};
using TablePtr = std::shared_ptr<const Table>;

/// The operating system's interfaces with their addresses.
Result<std::vector<Interface>> SystemInterfaces();

/// A holder of the table: builds are shared by concurrent callers and reused
/// for `wait` after they finish, failures included.
class Cache {
 public:
  using Build = std::function<Result<std::vector<Interface>>()>;
  using Now = std::function<common::singledo::Single<TablePtr>::Clock::time_point()>;
  explicit Cache(Build build = SystemInterfaces, std::chrono::steady_clock::duration wait = std::chrono::seconds(20),
                 Now now = {})
      : build_(std::move(build)), single_(wait, std::move(now)) {}

  Task<Result<TablePtr>> Get();
  void Reset() { single_.Reset(); }

 private:
  Build build_;
  common::singledo::Single<TablePtr> single_;
};

/// The process-wide table holder.
Cache& DefaultCache();

Task<Result<InterfacePtr>> ResolveInterface(std::string name);
Task<Result<InterfacePtr>> ResolveInterfaceByAddr(Addr addr);
Task<Result<bool>> IsLocalIp(Addr addr);
/// Drops the cached table; the next look-up rebuilds it.
void FlushCache();

}  // namespace zentra::component::iface
