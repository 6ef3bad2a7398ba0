#include "component/profile/cachefile/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace zentra::component::profile::cachefile {
namespace {

// The file holds provider URLs (the ETag records' keys), whose paths and
// queries carry subscription tokens: only its owner may read it.
constexpr mode_t kFileMode = 0600;
// Beside the file, "<path>-lock" holds the store's table of readers: the
// engine's threads read while one of them commits, and the table keeps a
// commit from reusing pages a reader still sees. The lock taken on the file
// itself only keeps other processes out.

// Room for the file's growth; LMDB reserves address space, not disk.
constexpr std::size_t kMapSize = std::size_t{256} << 20;
// Changes one commit carries at most; later ones wait for the next commit.
constexpr std::size_t kMaxBatch = 1000;

Error SystemError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, Error::FromCode(std::error_code(err, std::generic_category())));
}

bool InvalidCode(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND ||
         rc == MDB_INCOMPATIBLE;
}

// Takes the exclusive lock on `fd`, retrying until `wait` has passed.
bool LockWithin(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// LMDB keeps its table of readers in "<path>-lock": it sizes the file with
// ftruncate to (readers - 1) records of one cache line (64 bytes in LMDB
// 0.9) plus a 192-byte header and then writes it through a shared mapping.
// On a file system without room for those pages (a full disk) the first
// touch of one that was never allocated ends the process with SIGBUS, in
// mdb_env_open or at a later read. The file's blocks are therefore
// allocated here, before LMDB maps it: a disk without room fails the open
// with ENOSPC instead. A larger table LMDB made earlier is allocated whole.
Result<void> ReserveReaderTable(const std::string& path, MDB_env* env) {
  unsigned readers = 0;
  if (int rc = mdb_env_get_maxreaders(env, &readers); rc != 0) return Fail(MdbError(rc));
  const std::string lock_path = path + "-lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(SystemError("open", lock_path, errno));
  struct stat st {};
  const off_t table = static_cast<off_t>(readers) * 64 + 128;
  int err = ::fstat(fd, &st) != 0 ? errno : ::posix_fallocate(fd, 0, std::max(table, st.st_size));
  // A file system that cannot allocate ahead (glibc then writes the blocks
  // itself, so this is rare) is left to LMDB as before.
  if (err == EOPNOTSUPP) err = 0;
  ::close(fd);
  if (err != 0) return Fail(SystemError("reserve", lock_path, err));
  return {};
}

// Walks every entry of `dbi`, so that a damaged tree shows now rather than
// in the middle of a run.
int Walk(MDB_txn* txn, MDB_dbi dbi) {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cursor); rc != 0) return rc;
  MDB_val k, v;
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  while (rc == 0) rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  mdb_cursor_close(cursor);
  return rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace

const char* BucketName(Bucket b) {
  static constexpr const char* kNames[kBuckets] = {"selected", "fakeip", "etag", "subscriptioninfo"};
  return kNames[static_cast<std::size_t>(b)];
}

Error MdbError(int rc) { return Error::WithDetail(mdb_strerror(rc), rc); }

std::expected<std::unique_ptr<Store>, Store::OpenError> Store::Open(const std::string& path,
                                                                     std::chrono::milliseconds lock_wait) {
  std::unique_ptr<Store> s(new Store());
  s->path_ = path;
  s->lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (s->lock_fd_ < 0) return std::unexpected(OpenError{SystemError("open", path, errno)});
  if (!LockWithin(s->lock_fd_, lock_wait)) return std::unexpected(OpenError{Error("timeout")});

  auto fail = [&](int rc) { return std::unexpected(OpenError{MdbError(rc), InvalidCode(rc)}); };
  if (int rc = mdb_env_create(&s->env_); rc != 0) return fail(rc);
  mdb_env_set_maxdbs(s->env_, kBuckets);
  mdb_env_set_mapsize(s->env_, kMapSize);
  if (auto reserved = ReserveReaderTable(path, s->env_); !reserved) {
    mdb_env_close(s->env_);
    s->env_ = nullptr;
    return std::unexpected(OpenError{reserved.error()});
  }
  if (int rc = mdb_env_open(s->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, kFileMode); rc != 0) {
    mdb_env_close(s->env_);
    s->env_ = nullptr;
    return fail(rc);
  }

  // Open the buckets that exist (their handles then serve every later
  // transaction) and read them through once.
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(s->env_, nullptr, MDB_RDONLY, &txn); rc != 0) return fail(rc);
  for (std::size_t i = 0; i < kBuckets; ++i) {
    MDB_dbi dbi;
    int rc = mdb_dbi_open(txn, BucketName(static_cast<Bucket>(i)), 0, &dbi);
    if (rc == MDB_NOTFOUND) continue;
    if (rc == 0) rc = Walk(txn, dbi);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return fail(rc);
    }
    s->dbi_[i] = dbi;
  }
  if (int rc = Walk(txn, 0); rc != 0) {
    mdb_txn_abort(txn);
    return fail(rc);
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return fail(rc);
  return s;
}

Store::~Store() {
  if (env_ != nullptr) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<MDB_dbi> Store::Handle(Bucket b) {
  std::lock_guard lock(dbi_mu_);
  return dbi_[static_cast<std::size_t>(b)];
}

Result<void> Store::Update(Bucket bucket, WriteFn fn) {
  Pending p{bucket, std::move(fn)};
  std::unique_lock lock(batch_mu_);
  queue_.push_back(&p);
  while (!p.done) {
    if (committing_) {
      batch_cv_.wait(lock);
      continue;
    }
    committing_ = true;
    const std::size_t n = std::min(queue_.size(), kMaxBatch);
    std::vector<Pending*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    Commit(batch);
    lock.lock();
    for (Pending* q : batch) q->done = true;
    committing_ = false;
    batch_cv_.notify_all();
  }
  if (p.rc != 0) return Fail(MdbError(p.rc));
  return {};
}

void Store::Commit(std::vector<Pending*>& batch) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) {
    for (Pending* p : batch) p->rc = rc;
    return;
  }
  // Handles opened by this transaction become shared only once it commits.
  std::array<std::optional<MDB_dbi>, kBuckets> opened;
  for (Pending* p : batch) {
    const auto i = static_cast<std::size_t>(p->bucket);
    std::optional<MDB_dbi> dbi = opened[i] ? opened[i] : Handle(p->bucket);
    if (!dbi) {
      MDB_dbi created;
      if (int rc = mdb_dbi_open(txn, BucketName(p->bucket), MDB_CREATE, &created); rc != 0) {
        p->rc = rc;
        continue;
      }
      dbi = opened[i] = created;
    }
    // Each change in a nested transaction, so that one failing change is
    // undone without the others.
    MDB_txn* child = nullptr;
    p->rc = mdb_txn_begin(env_, txn, 0, &child);
    if (p->rc != 0) continue;
    p->rc = p->fn(child, *dbi);
    if (p->rc != 0) {
      mdb_txn_abort(child);
    } else {
      p->rc = mdb_txn_commit(child);
    }
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) {
    for (Pending* p : batch)
      if (p->rc == 0) p->rc = rc;
    return;
  }
  std::lock_guard lock(dbi_mu_);
  for (std::size_t i = 0; i < kBuckets; ++i)
    if (opened[i]) dbi_[i] = opened[i];
}

Result<bool> Store::Read(Bucket bucket, const ReadFn& fn) {
  auto dbi = Handle(bucket);
  if (!dbi) return false;
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc != 0) return Fail(MdbError(rc));
  fn(txn, *dbi);
  mdb_txn_abort(txn);
  return true;
}

}  // namespace zentra::component::profile::cachefile
