/*
 * Keeps the engine's remembered records in the buckets of an LMDB store. The public setters and
 * getters turn their arguments into key and value bytes and go through `Access`, which holds the
 * shared side of `mu_` while it uses the store. `Close` takes the exclusive side, so it waits for
 * calls in progress, and calls after it find no store. `FakeIpStore` holds only a pointer to its
 * `CacheFile`, which must therefore outlive it.
 */
#include "component/profile/cachefile/cachefile.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "component/profile/cachefile/store.h"
#include "constant/path.h"
#include "log/log.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace zentra::component::profile::cachefile {

// One switch for the whole process, shared by all `CacheFile` instances; atomic because it is read
// without `mu_`.
std::atomic<bool> g_store_selected{true};

void SetStoreSelected(bool on) { g_store_selected.store(on); }
bool StoreSelected() { return g_store_selected.load(); }

struct Access {
  // Runs `fn` on the open store under the shared lock; false without a store.
  template <class F>
  static bool With(CacheFile& file, F&& fn) {
    // Held until `fn` returns, so `Close` cannot destroy the store under it. `fn` must not call
    // back into the same `CacheFile`: the mutex is not recursive, and `Close` from inside would
    // wait on itself.
    std::shared_lock lock(file.mu_);
    if (!file.store_) return false;
    fn(*file.store_);
    return true;
  }

  static void Write(CacheFile& file, Bucket bucket, Store::WriteFn fn) {
    With(file, [&](Store& store) {
      // A failed write goes to the log only; callers of the setters are not told.
      if (auto r = store.Update(bucket, std::move(fn)); !r)
        log::Warnln("[CacheFile] write cache to {} failed: {}", store.Path(), r.error().Text());
    });
  }

  static void Put(CacheFile& file, Bucket bucket, std::string_view key, std::string_view value) {
    // Captures views, not copies. That holds because the update has ended before `Put` returns, so
    // the caller's strings, including temporaries such as the result of `UrlKey`, are still alive
    // when this runs.
    Write(file, bucket, [key, value](MDB_txn* txn, MDB_dbi dbi) {
      MDB_val k = Val(key), v = Val(value);
      return mdb_put(txn, dbi, &k, &v, 0);
    });
  }

  // The stored value under `key`; none when absent or without a store.
  static std::optional<std::string> Get(CacheFile& file, Bucket bucket, std::string_view key) {
    std::optional<std::string> out;
    With(file, [&](Store& store) {
      (void)store.Read(bucket, [&](MDB_txn* txn, MDB_dbi dbi) {
        MDB_val k = Val(key), v;
        // Copied out inside the transaction, since LMDB's value points into its own pages and is
        // valid only while the transaction lasts. Any other result of `mdb_get` also reads as
        // absent.
        if (mdb_get(txn, dbi, &k, &v) == 0) out.emplace(View(v));
      });
    });
    return out;
  }
};

namespace {

// LMDB keys are bounded (511 bytes); a longer URL is kept under its SHA-256.
std::string UrlKey(std::string_view url) {
  constexpr std::size_t kMaxKey = 511;
  // A URL of 511 bytes is its own key; one of 512 becomes "sha256:" and 64 hex digits, 71 bytes.
  // Changing this rule would orphan the records already on disk.
  if (url.size() <= kMaxKey) return std::string(url);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest);
  return fmt::format("sha256:{:02x}", fmt::join(digest, ""));
}

std::string AddrForm(const common::netip::Addr& ip) {
  return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
}

}  // namespace

std::unique_ptr<CacheFile> CacheFile::Open(const std::string& path, std::chrono::milliseconds lock_wait) {
  std::unique_ptr<CacheFile> file(new CacheFile());
  file->path_ = path;
  auto store = Store::Open(path, lock_wait);
  // Only an error marked invalid costs the file its life. Other failures, such as a lock held by
  // another process, leave it in place, because its content may be good.
  if (!store && store.error().invalid) {
    // If the removal fails, `store` keeps its first error, so the warning below is logged as well.
    if (::unlink(path.c_str()) != 0) {
      const Error err = Errorf("remove {}: {}", path, Error::FromCode(std::error_code(errno, std::generic_category())));
      log::Warnln("[CacheFile] remove invalid cache file error: {}", err.Text());
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      store = Store::Open(path, lock_wait);
    }
  }
  if (!store) {
    log::Warnln("[CacheFile] can't open cache file: {}", store.error().error.Text());
  } else {
    file->store_ = std::move(*store);
  }
  return file;
}

CacheFile::~CacheFile() = default;

bool CacheFile::Opened() const {
  std::shared_lock lock(mu_);
  return store_ != nullptr;
}

void CacheFile::SetSelected(std::string_view group, std::string_view proxy) {
  if (!StoreSelected()) return;
  Access::Put(*this, Bucket::Selected, group, proxy);
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!StoreSelected()) return std::nullopt;
  std::optional<std::map<std::string, std::string>> out;
  // Being set here, before the read, tells the two outcomes apart: without a store the result is
  // none, while an open store with no selections gives an empty map.
  Access::With(*this, [&](Store& store) {
    out.emplace();
    (void)store.Read(Bucket::Selected, [&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_cursor* cursor = nullptr;
      if (mdb_cursor_open(txn, dbi, &cursor) != 0) return;
      MDB_val k, v;
      // Stops at the first nonzero code, be it the end of the bucket or an error, and keeps the
      // entries gathered so far.
      for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
        out->emplace(View(k), View(v));
      mdb_cursor_close(cursor);
    });
  });
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& record) {
  Access::Put(*this, Bucket::ETag, UrlKey(url), EncodeEtag(record));
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto raw = Access::Get(*this, Bucket::ETag, UrlKey(url));
  // Falls back to the zero record, so callers cannot tell a missing entry from one that decodes to
  // nothing.
  return raw ? DecodeEtag(*raw) : EtagWithHash{};
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view text) {
  Access::Put(*this, Bucket::SubscriptionInfo, name, text);
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  return Access::Get(*this, Bucket::SubscriptionInfo, name).value_or("");
}

cachefile::FakeIpStore CacheFile::FakeIpStore() { return cachefile::FakeIpStore(this); }

Result<void> CacheFile::Close() {
  std::unique_lock lock(mu_);
  store_.reset();
  return {};
}

std::optional<common::netip::Addr> FakeIpStore::GetByHost(std::string_view host) {
  auto raw = Access::Get(*file_, Bucket::FakeIP, host);
  // The length check keeps `FromSlice` to the two address sizes; the empty value stored for an
  // invalid address ends here as not found.
  if (!raw || (raw->size() != 4 && raw->size() != 16)) return std::nullopt;
  return common::netip::Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
}

void FakeIpStore::PutByHost(std::string_view host, const common::netip::Addr& ip) {
  Access::Put(*file_, Bucket::FakeIP, host, AddrForm(ip));
}

std::optional<std::string> FakeIpStore::GetByIP(const common::netip::Addr& ip) {
  return Access::Get(*file_, Bucket::FakeIP, AddrForm(ip));
}

void FakeIpStore::PutByIP(const common::netip::Addr& ip, std::string_view host) {
  Access::Put(*file_, Bucket::FakeIP, AddrForm(ip), host);
}

void FakeIpStore::DelByIP(const common::netip::Addr& ip) {
  Access::Write(*file_, Bucket::FakeIP, [key = AddrForm(ip)](MDB_txn* txn, MDB_dbi dbi) {
    MDB_val k = Val(key), v;
    std::string host;
    int rc = mdb_get(txn, dbi, &k, &v);
    // Copied before the deletion, because a value read in a write transaction is valid only until
    // the next change in it.
    if (rc == 0) host = View(v);
    if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    rc = mdb_del(txn, dbi, &k, nullptr);
    // A missing entry counts as success; returned as an error it would be logged as a failed
    // write.
    if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    // The host entry goes without checking that it still names this address.
    if (host.empty()) return 0;
    MDB_val hk = Val(host);
    rc = mdb_del(txn, dbi, &hk, nullptr);
    return rc == MDB_NOTFOUND ? 0 : rc;
  });
}

Result<void> FakeIpStore::FlushFakeIP() {
  // Starts as success and stays so without a store, since the lambda then never runs.
  Result<void> result;
  Access::With(*file_, [&](Store& store) {
    // Emptied in place: the bucket's handle stays valid for readers.
    result = store.Update(Bucket::FakeIP, [](MDB_txn* txn, MDB_dbi dbi) { return mdb_drop(txn, dbi, 0); });
  });
  return result;
}

// Closes the whole cache file, so selections, entity tags and subscription texts become
// unreachable too.
Result<void> FakeIpStore::Close() { return file_->Close(); }

CacheFile& Cache() {
  // The home directory is read only inside the first call, so it must be set before then; a later
  // change does not move the store.
  static std::once_flag once;
  static CacheFile* instance = nullptr;
  std::call_once(once, [] {
    // Process-wide and never destroyed: tasks may still use it at exit.
    instance = CacheFile::Open(constant::JoinPath({constant::GetPath().HomeDir(), kFileName})).release();
  });
  return *instance;
}

}  // namespace zentra::component::profile::cachefile
