#pragma once
// The resolver enhancer: tells fake addresses apart and maps addresses back
// to the names they were given for (the fake-IP pool in fake-ip mode, and a
// table of real answers in fake-ip and redir-host modes).

#include <memory>
#include <optional>
#include <string>

#include "common/lru/lru.h"
#include "common/netip/addr.h"
#include "component/fakeip/pool.h"
#include "component/resolver/resolver.h"
#include "constant/enums.h"

namespace zentra::config {
struct DNS;
struct FakeIPPoolOptions;
class FakeIPPool;
}  // namespace zentra::config

namespace zentra::dns {

/// Address to host name, 4096 entries, no maximum age.
using Mapping = common::lru::LruCache<common::netip::Addr, std::string, component::fakeip::AddrHash>;
using MappingPtr = std::shared_ptr<Mapping>;

class ResolverEnhancer {
 public:
  ResolverEnhancer(constant::DNSMode mode, component::fakeip::PoolPtr pool);

  bool FakeIPEnabled() const { return mode_ == constant::DNSMode::DNSFakeIP; }
  bool MappingEnabled() const { return mode_ == constant::DNSMode::DNSFakeIP || mode_ == constant::DNSMode::DNSMapping; }
  bool IsFakeIP(const common::netip::Addr& ip) const;
  bool IsFakeBroadcastIP(const common::netip::Addr& ip) const;
  std::optional<std::string> FindHostByIP(const common::netip::Addr& ip) const;
  Result<void> FlushFakeIP();
  /// Carries the tables of `old` over (the pool's cursor stays this one's).
  void PatchFrom(const ResolverEnhancer& old);
  void StoreFakePoolState();

  constant::DNSMode Mode() const { return mode_; }
  const component::fakeip::PoolPtr& Pool() const { return pool_; }
  const MappingPtr& MappingTable() const { return mapping_; }

 private:
  constant::DNSMode mode_;
  component::fakeip::PoolPtr pool_;
  MappingPtr mapping_;
};
using EnhancerPtr = std::shared_ptr<ResolverEnhancer>;

/// The enhancer of the applied configuration; empty while DNS is off.
extern component::resolver::AtomicPtr<ResolverEnhancer> EnhancerSlot;

/// The enhancer of `c`: its mode and, in fake-ip mode, its pool.
EnhancerPtr NewEnhancer(const config::DNS& c);

/// The configuration parser's pool maker: a real fake-IP pool behind the
/// parser's record.
Result<std::shared_ptr<config::FakeIPPool>> NewFakeIPPool(const config::FakeIPPoolOptions& o);
/// The pool behind a record `NewFakeIPPool` made; none for another record.
component::fakeip::PoolPtr PoolOf(const std::shared_ptr<config::FakeIPPool>& p);

}  // namespace zentra::dns
