#include "component/updater/geo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/coro/io_pool.h"
#include "common/coro/semaphore.h"
#include "common/pool/free_pages.h"
#include "common/coro/worker.h"
#include "common/utils/hash.h"
#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "component/safefile/safefile.h"
#include "component/updater/slots.h"
#include "constant/path.h"
#include "context/context.h"
#include "log/log.h"

namespace zentra::component::updater {

namespace {

using namespace std::chrono_literals;

enum class Kind { MMDB, ASN, GeoIP, GeoSite };

struct KindInfo {
  const char* name;  // in messages
  std::string (*url)();
  std::string (constant::Path::*standard)() const;
};

KindInfo Info(Kind k) {
  switch (k) {
    case Kind::MMDB: return {"MMDB", geodata::MmdbUrl, &constant::Path::MMDB};
    case Kind::ASN: return {"ASN", geodata::ASNUrl, &constant::Path::ASN};
    case Kind::GeoIP: return {"GeoIP", geodata::GeoIpUrl, &constant::Path::GeoIP};
    case Kind::GeoSite: return {"GeoSite", geodata::GeoSiteUrl, &constant::Path::GeoSite};
  }
  return {};
}

std::atomic<bool> g_updating{false};
std::atomic<bool> g_auto{false};
std::atomic<std::int64_t> g_interval{0};

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, Error::FromCode(std::error_code(err, std::generic_category())));
}

// A new copy of a database written beside its target, beneath the allowed
// directories (the directory is opened through safefile, so that no link
// leads the write outside), until it is renamed over the target; removed
// when it never is.
class Staged {
 public:
  // Every byte written and synced, or the write's error.
  static Result<Staged> Write(const std::string& path, std::string_view bytes) {
    const std::filesystem::path target(path);
    Staged s;
    s.path_ = path;
    s.name_ = target.filename().string();
    if (s.name_.empty() || s.name_ == "." || s.name_ == "..") return Fail(Errorf("invalid file name: {}", path));
    auto d = safefile::Open(constant::GetPath(), target.parent_path().string(), O_RDONLY | O_DIRECTORY);
    if (!d) return Fail(d.error());
    s.dir_ = std::move(*d);
    std::random_device rd;
    const std::string tmp = "." + s.name_ + ".new-" + std::to_string(rd());
    safefile::Fd f(::openat(s.dir_.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!f) return Fail(SysError("open", path, errno));
    s.tmp_ = tmp;
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(f.Get(), bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("write", path, errno));
      at += static_cast<std::size_t>(n);
    }
    if (::fsync(f.Get()) != 0) return Fail(SysError("sync", path, errno));
    if (::close(f.Release()) != 0) return Fail(SysError("close", path, errno));
    return s;
  }
  Staged(Staged&& o) noexcept
      : dir_(std::move(o.dir_)), path_(std::move(o.path_)), name_(std::move(o.name_)), tmp_(std::exchange(o.tmp_, {})) {}
  Staged& operator=(Staged&&) = delete;
  ~Staged() {
    if (!tmp_.empty()) ::unlinkat(dir_.Get(), tmp_.c_str(), 0);
  }
  // Where the copy lies now, for a reader that opens files.
  std::string Path() const { return (std::filesystem::path(path_).parent_path() / tmp_).string(); }
  Result<void> Commit() {
    if (::renameat(dir_.Get(), tmp_.c_str(), dir_.Get(), name_.c_str()) != 0) return Fail(SysError("rename", path_, errno));
    tmp_.clear();
    return {};
  }

 private:
  Staged() = default;
  safefile::Fd dir_;
  std::string path_, name_, tmp_;
};

// Checks the downloaded bytes of kind `k` and puts them at `path`: the list
// kinds are decoded from memory first; a MaxMind DB is opened from the new
// copy written beside the target (its reader maps files). A refused content
// gives the kind's invalid-content text and leaves the target as it was; a
// failed write its write-failed text, and so does a copy that could not be
// written in full for the check. `refused` tells which of the two it was.
Result<void> Save(Kind k, const std::string& path, std::string_view bytes, bool* refused = nullptr) {
  const KindInfo info = Info(k);
  auto invalid = [&](const Error& e) {
    if (refused != nullptr) *refused = true;
    return Fail(Errorf("invalid {} database file: {}", info.name, e.Text()));
  };
  auto unsaved = [&](const Error& e) { return Fail(Errorf("can't save {} database file: {}", info.name, e)); };
  const bool mapped = k == Kind::MMDB || k == Kind::ASN;
  if (k == Kind::GeoIP)
    if (auto v = geodata::CheckGeoIPBytes(bytes); !v) return invalid(v.error());
  if (k == Kind::GeoSite)
    if (auto v = geodata::CheckGeoSiteBytes(bytes); !v) return invalid(v.error());
  if (mapped && bytes.empty()) return invalid(Error("no data"));
  auto staged = Staged::Write(path, bytes);
  if (!staged) return unsaved(staged.error());
  if (mapped && !mmdb::Verify(staged->Path())) return invalid(Error("not a MaxMind DB file"));
  if (auto c = staged->Commit(); !c) return unsaved(c.error());
  return {};
}

// Makes the readers and caches of the kind pick the new file up.
void Reload(Kind k) {
  switch (k) {
    case Kind::MMDB: mmdb::ReloadIP(); break;
    case Kind::ASN: mmdb::ReloadASN(); break;
    case Kind::GeoIP: geodata::ClearGeoIPCache(); break;
    case Kind::GeoSite: geodata::ClearGeoSiteCache(); break;
  }
}

Task<Result<void>> Refresh(Kind k) {
  const KindInfo info = Info(k);
  const std::string path = (constant::GetPath().*info.standard)();
  resource::HTTPVehicle vehicle(info.url(), path, "", std::nullopt, 90s,
                                static_cast<std::int64_t>(geodata::kMaxDownload));
  auto old = resource::ReadFileBounded(path, static_cast<std::int64_t>(geodata::kMaxDownload));
  const common::utils::HashType previous = old ? common::utils::HashType::Of(*old) : common::utils::HashType();
  old = {};
  auto content = co_await vehicle.Read(context::Context::Background(), previous);
  if (!content) co_return Fail(Errorf("can't download {} database file: {}", info.name, content.error()));
  if (content->hash.Equal(previous)) co_return Result<void>{};
  if (content->bytes.empty()) co_return Fail(Errorf("can't download {} database file: no data", info.name));
  auto work = [k, path, bytes = std::move(content->bytes)]() -> Result<void> {
    bool refused = false;
    auto saved = Save(k, path, bytes, &refused);
    // A refused content changes nothing; after a failed write the readers
    // are reset all the same.
    if (refused) return saved;
    Reload(k);
    return saved;
  };
  co_return co_await common::coro::RunBlocking(std::move(work));
}

Result<void> UpdateWithPath(Kind k, const std::string& path) {
  const KindInfo info = Info(k);
  struct ReloadReader {
    Kind k;
    ~ReloadReader() {
      if (k == Kind::MMDB || k == Kind::ASN) Reload(k);
    }
  } reload_on_exit{k};
  auto bytes = geodata::Download(info.url());
  if (!bytes) return Fail(Errorf("can't download {} database file: {}", info.name, bytes.error()));
  if (auto saved = Save(k, path, *bytes); !saved) return saved;
  // The loaded geoip and geosite matchers keep their data until they are
  // reloaded for another reason, whatever path was written.
  return {};
}

// Runs the refreshes side by side; the first error to finish is the result.
Task<Result<void>> UpdateGroup() {
  std::vector<Kind> kinds;
  if (geodata::GeoIpEnable()) kinds.push_back(geodata::GeodataMode() ? Kind::GeoIP : Kind::MMDB);
  if (geodata::ASNEnable()) kinds.push_back(Kind::ASN);
  if (geodata::GeoSiteEnable()) kinds.push_back(Kind::GeoSite);
  struct State {
    std::mutex mu;
    std::optional<Error> first;
    common::coro::Semaphore done{0};
  };
  auto state = std::make_shared<State>();
  for (Kind k : kinds) {
    auto one = [](Kind kind, std::shared_ptr<State> st) -> Task<void> {
      auto r = co_await Refresh(kind);
      if (!r) {
        std::lock_guard lock(st->mu);
        if (!st->first) st->first = r.error();
      }
      st->done.Release();
    };
    asio::co_spawn(common::coro::IoPool::Get().Next(), one(k, state), asio::detached);
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) co_await state->done.Acquire();
  common::pool::ReturnFreePages();
  std::lock_guard lock(state->mu);
  if (state->first) co_return Fail(*state->first);
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (g_updating.exchange(true)) co_return Fail(Error("GEO database is updating, skip"));
  struct Clear {
    ~Clear() { g_updating.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");
  auto r = co_await UpdateGroup();
  if (!r) {
    log::Errorln("[GEO] update GEO database error: {}", r.error().Text());
    co_return Fail(r.error());
  }
  co_return Result<void>{};
}

Task<Result<void>> UpdateMMDB() { return Refresh(Kind::MMDB); }
Task<Result<void>> UpdateASN() { return Refresh(Kind::ASN); }
Task<Result<void>> UpdateGeoIp() { return Refresh(Kind::GeoIP); }
Task<Result<void>> UpdateGeoSite() { return Refresh(Kind::GeoSite); }

Result<void> UpdateMMDBWithPath(const std::string& path) { return UpdateWithPath(Kind::MMDB, path); }
Result<void> UpdateASNWithPath(const std::string& path) { return UpdateWithPath(Kind::ASN, path); }
Result<void> UpdateGeoIpWithPath(const std::string& path) { return UpdateWithPath(Kind::GeoIP, path); }
Result<void> UpdateGeoSiteWithPath(const std::string& path) { return UpdateWithPath(Kind::GeoSite, path); }

void SetGeoAutoUpdate(bool on) { g_auto.store(on); }
void SetGeoUpdateInterval(std::int64_t hours) { g_interval.store(hours); }
bool GeoAutoUpdate() { return g_auto.load(); }
std::int64_t GeoUpdateInterval() { return g_interval.load(); }

}  // namespace zentra::component::updater
