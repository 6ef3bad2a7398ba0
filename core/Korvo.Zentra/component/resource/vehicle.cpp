/*
 * Loads provider content from disk or over HTTP and stores it back on disk without exposing a
 * half-written file. Both kinds of read return the bytes together with their hash, and an HTTP
 * read takes the hash the caller already holds to ask for changed content only. That works through
 * the cache file, where each URL has a record of its last entity tag and the hash of the body that
 * came with it. The process-wide tag switch decides whether those records are consulted and
 * written.
 */
#include "component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "common/coro/worker.h"
#include "component/profile/cachefile/cachefile.h"

namespace zentra::component::resource {
namespace {

// Atomic because the switch may be set while reads run on other threads.
std::atomic<bool> g_etag{false};

// Takes the error number as an argument, so a caller can save errno before clean-up calls
// overwrite it.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, Error::FromCode(std::error_code(err, std::generic_category())));
}

// Makes `dir` and its missing parents with mode 0755.
Result<void> MakeDirs(const std::filesystem::path& dir) {
  // The recursion stops at the first directory that exists or at an empty path: for a relative
  // "a/b" it goes to "a", then to "", and creates "a" before "a/b".
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) || dir.empty()) return {};
  if (auto up = MakeDirs(dir.parent_path()); !up) return up;
  // EEXIST is success, since another thread or process may create the directory between the check
  // and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir.string(), errno));
  return {};
}

}  // namespace

// The order carries the guarantee: write everything, sync, close, and only then rename. Until the
// rename the target is untouched, and each failure after the open removes the temporary file.
Result<void> SafeWrite(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path();
  if (auto made = MakeDirs(dir); !made) return made;

  std::random_device rd;
  // The temporary file sits beside the target because rename cannot cross file systems. The random
  // number and process id keep concurrent writers apart, and O_EXCL below refuses a name that is
  // taken.
  const std::string tmp =
      (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(rd()) + std::to_string(::getpid()))).string();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError(op, path, err));
  };
  // fchmod is not subject to the umask, so the old permission bits carry over exactly. When stat
  // fails, as for a new file, the mode given to open stands.
  if (struct stat old {}; ::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0)
    return fail("chmod", errno);
  // write may accept only part of the data, so `at` moves by what was taken and the rest is
  // offered again.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    at += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", path, err));
  }
  return {};
}

Result<std::string> ReadFileBounded(const std::string& path, std::int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("stat", path, err));
  }
  // A directory can be opened read-only too, so the type is checked on the open descriptor before
  // any read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("read {}: not a regular file", path));
  }
  if (st.st_size > limit) {
    ::close(fd);
    return Fail(Errorf("read {}: larger than {} bytes", path, limit));
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t at = 0;
  for (;;) {
    // The buffer is full but end of file has not been seen. With 100 bytes on disk and a limit of
    // 1000, the buffer grows to 1000, the next read gives 0, and the result is cut back to 100.
    if (at == out.size()) {
      // The file may have grown since the stat: read on, within the bound.
      if (static_cast<std::int64_t>(out.size()) >= limit) {
        // At the limit the buffer must not grow, so a single extra byte tells a file of exactly
        // `limit` bytes from a longer one.
        char probe;
        const ssize_t n = ::read(fd, &probe, 1);
        ::close(fd);
        if (n > 0) return Fail(Errorf("read {}: larger than {} bytes", path, limit));
        return out;
      }
      out.resize(std::min<std::size_t>(out.size() + 64 * 1024, static_cast<std::size_t>(limit)));
    }
    const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(at);
  return out;
}

Task<Result<Vehicle::Content>> FileVehicle::Read(context::Context, HashType) {
  // Captures a copy of the path, so the job does not refer to the vehicle while it runs.
  auto read = [path = path_]() -> Result<Content> {
    auto bytes = ReadFileBounded(path);
    if (!bytes) return Fail(bytes.error());
    // Hashed before the next line moves the bytes away.
    HashType hash = HashType::Of(*bytes);
    return Content{std::move(*bytes), hash};
  };
  co_return co_await common::coro::RunBlocking(std::move(read));
}

void SetETag(bool on) { g_etag.store(on); }
bool ETag() { return g_etag.load(); }

// Keeps `size_limit_` above zero. Read casts it to an unsigned size, where a negative value would
// turn into a huge bound.
HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, std::optional<http::Header> header,
                         std::chrono::nanoseconds timeout, std::int64_t size_limit)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      size_limit_(size_limit > 0 ? size_limit : kDefaultSizeLimit) {}

Task<Result<Vehicle::Content>> HTTPVehicle::Read(context::Context ctx, HashType held) {
  namespace cachefile = profile::cachefile;
  auto executor = co_await asio::this_coro::executor;
  auto [read_ctx, cancel] = context::WithTimeout(executor, ctx, timeout_);
  // Calls the cancel function on every way out of the coroutine, early error returns included.
  struct Cancel {
    context::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_on_return{cancel};

  // Read once, so that a switch flipped during the download cannot change how this response is
  // handled.
  const bool etag = ETag();
  bool conditional = false;
  const http::Header* header = header_ ? &*header_ : nullptr;
  http::Header conditional_header;
  if (etag && held.IsValid()) {
    const auto stored = cachefile::Cache().GetETagWithHash(url_);
    // The tag is sent only if its record belongs to the bytes the caller holds. Otherwise a 304
    // would confirm content the caller does not have.
    if (stored.Hash == held && !stored.ETag.empty()) {
      // Works on a copy, so the configured headers never gain the tag. The copy is declared
      // outside this block because the request below uses it through a pointer.
      if (header_) conditional_header = *header_;
      conditional_header["If-None-Match"] = {stored.ETag};
      header = &conditional_header;
      conditional = true;
    }
  }
  std::vector<http::Option> options{http::WithSpecialProxy(proxy_)};
  auto response = co_await http::HttpRequest(read_ctx, url_, "GET", header, std::nullopt, std::move(options));
  if (!response) co_return Fail(response.error());
  http::Response& r = **response;
  if (in_read_) in_read_(r);

  const int code = r.StatusCode();
  if (code >= 200 && code < 300) {
    auto body = co_await r.ReadBody(static_cast<std::size_t>(size_limit_));
    if (!body) co_return Fail(body.error());
    const HashType hash = HashType::Of(*body);
    // Recorded even if the server sent no tag. The empty tag then keeps the next read
    // unconditional.
    if (etag)
      cachefile::Cache().SetETagWithHash(url_, {hash, r.Header().Get("ETag"), std::chrono::system_clock::now()});
    co_return Content{std::move(*body), hash};
  }
  // A 304 counts only as the answer to our own condition; the caller gets its own hash back as the
  // sign that nothing changed.
  if (code == 304 && conditional) co_return Content{{}, held};
  co_return Fail(Error(r.Status()));
}

}  // namespace zentra::component::resource
