#pragma once
// The fake-IP pool: hands each host name an address of a private range and
// remembers which name an address stands for, so that a connection to such
// an address can be routed by name. The tables live in memory (two LRU
// caches) or in the cache file's "fakeip" bucket, where the allocation
// cursor is kept too, under two reserved host-name keys.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/lru/lru.h"
#include "common/netip/addr.h"
#include "constant/enums.h"
#include "constant/rule.h"

namespace zentra::component::profile::cachefile {
class CacheFile;
}

namespace zentra::component::fakeip {

using common::netip::Addr;
using common::netip::Prefix;

/// The cache-file keys of the cursor; they share the key space of host names.
inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";
/// Whether `host` (any case, trailing dots ignored) is one of those keys.
bool IsCursorKey(std::string_view host);

inline const Error ErrInvalidRange{"ipnet don't have valid ip"};

/// A hash of addresses for the unordered tables.
struct AddrHash {
  std::size_t operator()(const Addr& a) const;
};

/// The two-way host/address tables.
class Store {
 public:
  virtual ~Store() = default;
  /// Copies this store's mappings into `target` when both are of one kind.
  virtual void CloneTo(Store& target) = 0;
  /// Drops the mapping of `ip` and the forward entry of its host.
  virtual void DelByIP(const Addr& ip) = 0;
  virtual bool Exist(const Addr& ip) = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual std::optional<Addr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const Addr& ip) = 0;
  virtual void PutByHost(const std::string& host, const Addr& ip) = 0;
  virtual void PutByIP(const Addr& ip, const std::string& host) = 0;
  /// The cursor as stored (cache-file stores only): offset, and whether the
  /// pool has wrapped.
  virtual std::optional<Addr> Offset() { return std::nullopt; }
  virtual bool Cycled() { return false; }
  virtual void StoreCursor(const Addr& /*offset*/, bool /*cycled*/) {}
  virtual bool Persistent() const { return false; }
};

/// Two LRU caches of `size` entries each, no maximum age.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(std::int64_t size);
  void CloneTo(Store& target) override;
  void DelByIP(const Addr& ip) override;
  bool Exist(const Addr& ip) override;
  Result<void> FlushFakeIP() override;
  std::optional<Addr> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const Addr& ip) override;
  void PutByHost(const std::string& host, const Addr& ip) override;
  void PutByIP(const Addr& ip, const std::string& host) override;

 private:
  common::lru::LruCache<std::string, Addr> cache_ip_;     // host -> address
  common::lru::LruCache<Addr, std::string, AddrHash> cache_host_;  // address -> host
};

/// The cache file's fake-IP view; `file` none: the process-wide cache file.
class CachefileStore final : public Store {
 public:
  explicit CachefileStore(profile::cachefile::CacheFile* file = nullptr);
  void CloneTo(Store&) override {}  // the file already holds the mappings
  void DelByIP(const Addr& ip) override;
  bool Exist(const Addr& ip) override { return GetByIP(ip).has_value(); }
  Result<void> FlushFakeIP() override;
  std::optional<Addr> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const Addr& ip) override;
  void PutByHost(const std::string& host, const Addr& ip) override;
  void PutByIP(const Addr& ip, const std::string& host) override;
  std::optional<Addr> Offset() override;
  bool Cycled() override;
  void StoreCursor(const Addr& offset, bool cycled) override;
  bool Persistent() const override { return true; }

 private:
  profile::cachefile::CacheFile* file_;
};

struct Options {
  Prefix ipnet;
  std::vector<constant::DomainMatcherPtr> host;
  constant::FilterMode mode = constant::FilterMode::FilterBlackList;
  std::int64_t size = 1000;
  bool persistence = false;
  /// The store of a persistent pool (tests); none: the process-wide cache file.
  profile::cachefile::CacheFile* cache_file = nullptr;
};

class Pool {
 public:
  /// The pool of `o.ipnet`, its state restored from a persistent store.
  static Result<std::shared_ptr<Pool>> New(Options o);

  /// The fake address of `host` (lower-cased), allocated when it has none.
  /// A cursor key gets the invalid address and changes nothing.
  Addr Lookup(std::string_view host);
  /// The host `ip` stands for.
  std::optional<std::string> LookBack(const Addr& ip);
  /// Whether `host` must get a real answer (the filter, and the cursor keys).
  bool ShouldSkipped(std::string_view host) const;
  /// Forgets every mapping and starts the cursor again at the first address.
  Result<void> FlushFakeIP();
  /// Writes the cursor (persistent pools only).
  void StoreState();
  void CloneTo(Pool& target) { store_->CloneTo(*target.store_); }

  const Addr& Gateway() const { return gateway_; }
  const Addr& First() const { return first_; }
  const Addr& Broadcast() const { return last_; }
  const Prefix& IPNet() const { return ipnet_; }

 private:
  explicit Pool(Options o) : o_(std::move(o)) {}
  Addr Get(const std::string& host);
  Result<void> FlushLocked();
  void RestoreState();

  Options o_;
  Addr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  Prefix ipnet_;
  std::unique_ptr<Store> store_;
  mutable std::mutex mu_;
};
using PoolPtr = std::shared_ptr<Pool>;

/// The address after `a` (the invalid address past the last one).
Addr NextAddr(const Addr& a);
/// The address before `a` (the invalid address before zero).
Addr PrevAddr(const Addr& a);
/// The last address of `p` (all host bits set).
Addr LastAddr(const Prefix& p);

}  // namespace zentra::component::fakeip
