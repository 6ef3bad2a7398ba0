#pragma once
// The cache file's storage: one LMDB file held exclusively by this process
// (an flock on the data file, waited for up to a time-out), with four named
// buckets and batched writes. Internal to the package: only its sources see
// LMDB.

#include <lmdb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace zentra::component::profile::cachefile {

enum class Bucket : std::size_t { Selected, FakeIP, ETag, SubscriptionInfo };
inline constexpr std::size_t kBuckets = 4;
/// "selected", "fakeip", "etag", "subscriptioninfo".
const char* BucketName(Bucket b);

/// An LMDB code as an error (its message, the code kept as a detail).
Error MdbError(int rc);
/// The value as a view of the store's memory (valid until the transaction ends).
inline std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }
inline MDB_val Val(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }

class Store {
 public:
  struct OpenError {
    Error error;
    /// The file is not a store of this kind, of another format version, or damaged.
    bool invalid = false;
  };
  /// Opens (creating when missing, readable by its owner only) the store file
  /// at `path`, waiting up to `lock_wait` for another holder to let go.
  static std::expected<std::unique_ptr<Store>, OpenError> Open(const std::string& path,
                                                               std::chrono::milliseconds lock_wait);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  /// One change inside a write transaction; returns an LMDB code (0 = done).
  using WriteFn = std::function<int(MDB_txn*, MDB_dbi)>;
  /// Runs `fn` in a read-write transaction on `bucket` (created when
  /// missing). Calls that arrive while a commit runs share the next commit;
  /// each returns when the commit holding its change has ended. A change that
  /// fails is undone alone; the others of its batch still commit.
  Result<void> Update(Bucket bucket, WriteFn fn);

  /// Runs `fn` in a read transaction on `bucket`; false without calling it
  /// when the bucket does not exist. `fn` must not keep views past its return.
  using ReadFn = std::function<void(MDB_txn*, MDB_dbi)>;
  Result<bool> Read(Bucket bucket, const ReadFn& fn);

 private:
  Store() = default;
  struct Pending {
    Bucket bucket;
    WriteFn fn;
    bool done = false;
    int rc = 0;
  };
  void Commit(std::vector<Pending*>& batch);
  std::optional<MDB_dbi> Handle(Bucket b);

  std::string path_;
  int lock_fd_ = -1;
  MDB_env* env_ = nullptr;

  std::mutex dbi_mu_;
  std::array<std::optional<MDB_dbi>, kBuckets> dbi_;

  std::mutex batch_mu_;
  std::condition_variable batch_cv_;
  std::vector<Pending*> queue_;
  bool committing_ = false;
};

}  // namespace zentra::component::profile::cachefile
