#pragma once
// The engine's small persistent memory between runs, "cache.db" in the home
// directory: the choice of each selector group, the fake-IP address book and
// pool position, the entity tags of downloads and the subscription texts of
// proxy providers. One process-wide instance (`Cache`), opened on first use;
// when the file cannot be opened the run goes on without it (reads find
// nothing, writes are skipped).
//
// Writes are batched: calls made at the same moment from several threads
// share one commit, and each returns once the commit holding its change has
// ended (so a write blocks its caller for a disk commit).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "component/profile/cachefile/etag.h"

namespace zentra::component::profile::cachefile {

class Store;
class FakeIpStore;

/// The file name inside the home directory.
inline constexpr std::string_view kFileName = "cache.db";

class CacheFile {
 public:
  /// Opens the store at `path`: a damaged or foreign file is removed and made
  /// anew; another holder of the file is waited for up to `lock_wait`. Every
  /// failure is logged and gives an instance without a store.
  static std::unique_ptr<CacheFile> Open(const std::string& path,
                                         std::chrono::milliseconds lock_wait = std::chrono::seconds(1));
  ~CacheFile();

  /// Whether the store is open.
  bool Opened() const;

  /// Remembers the choice of a group (the empty name: released); only while
  /// the store-selected switch is on.
  void SetSelected(std::string_view group, std::string_view proxy);
  /// Every remembered choice; none while the switch is off or without store.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const EtagWithHash& record);
  /// The zero record when nothing (readable) is stored.
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view name, std::string_view text);
  /// Empty when nothing is stored.
  std::string GetSubscriptionInfo(std::string_view name);

  /// A view for the fake-IP pool over this instance.
  cachefile::FakeIpStore FakeIpStore();

  /// Closes the store; later calls behave as without one.
  Result<void> Close();

 private:
  friend struct Access;  // the sources' reach into the store
  CacheFile() = default;

  mutable std::shared_mutex mu_;  // guards `store_` against Close
  std::unique_ptr<Store> store_;
  std::string path_;
};

/// The fake-IP pool's view of the cache file. Without a store every call
/// finds nothing and writes nothing; `FlushFakeIP` and `Close` then succeed.
class FakeIpStore {
 public:
  explicit FakeIpStore(CacheFile* file) : file_(file) {}
  /// Found only for a stored value of exactly 4 or 16 bytes.
  std::optional<common::netip::Addr> GetByHost(std::string_view host);
  /// Stores the address form: 4 bytes for IPv4, 16 for IPv6 (zone dropped),
  /// none for the invalid address.
  void PutByHost(std::string_view host, const common::netip::Addr& ip);
  /// Found whenever the address has an entry.
  std::optional<std::string> GetByIP(const common::netip::Addr& ip);
  void PutByIP(const common::netip::Addr& ip, std::string_view host);
  /// Removes the address entry and the host entry it names.
  void DelByIP(const common::netip::Addr& ip);
  /// Removes every entry, pool state included.
  Result<void> FlushFakeIP();
  Result<void> Close();

 private:
  CacheFile* file_;
};

/// The process-wide instance: the first call opens home/cache.db (later and
/// concurrent first callers get the same instance).
CacheFile& Cache();

/// The store-selected switch (on at start; the executor sets it from the
/// configuration's profile section).
void SetStoreSelected(bool on);
bool StoreSelected();

}  // namespace zentra::component::profile::cachefile
