/*
 * Downloads a web UI archive, unpacks it and puts it in place of what the UI folder held.
 * AutoDownloadUI and DownloadUI both take the updater's semaphore and go through Run, which
 * fetches the archive into memory and leaves the file work to a blocking worker. That work unpacks
 * into a scratch folder, empties the UI folder and moves the new files in, in this order, so an
 * archive that fails to unpack leaves the old UI alone. The archive is read twice: once to check
 * names and sizes, once to write.
 */
#include "component/updater/ui.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "component/updater/archive_reader.h"
#include "common/coro/worker.h"
#include "component/safefile/safefile.h"
#include "component/updater/download.h"
#include "constant/path.h"
#include "log/log.h"

namespace zentra::component::updater {
namespace {

namespace fs = std::filesystem;

// Guards only the pointer. Callers get their own shared_ptr, so an updater that is replaced lives
// on until its last user lets go.
std::mutex g_ui_mu;
std::shared_ptr<UIUpdater> g_ui;

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The path components of `rel` (a cleaned relative path).
std::vector<std::string> UIPathParts(std::string_view rel) {
  // Empty and "." parts are dropped, so "a//b" gives "a" and "b", and "" gives no parts, meaning
  // the root itself. A ".." would pass through, hence the need for a cleaned path.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    auto part = rel.substr(start, slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

// Walks `parts` below `root` one folder at a time, never following a link,
// creating the missing folders with `mode`.
Result<safefile::Fd> UIOpenDirs(int root, const std::vector<std::string>& parts, std::size_t count, mode_t mode,
                                const std::string& shown) {
  // Works on a duplicate, so the caller's root stays open while the walk replaces its own
  // descriptor. With a count of 0 the duplicate is the result.
  safefile::Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return Fail(SysError("open", shown, errno));
  for (std::size_t i = 0; i < count; ++i) {
    // An existing name is fine here, since an earlier entry may have made the folder. If it is a
    // file or a link, the openat below refuses it.
    if (::mkdirat(dir.Get(), parts[i].c_str(), mode) != 0 && errno != EEXIST)
      return Fail(SysError("mkdir", shown, errno));
    // O_NOFOLLOW guards only the last component of a path, so each folder is opened by itself,
    // relative to its parent's descriptor.
    safefile::Fd next(::openat(dir.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(SysError("mkdir", shown, errno));
    dir = std::move(next);
  }
  return dir;
}

// Enables only the format that was detected. libarchive reads straight from `bytes` without
// copying, so they must outlive the reader.
Result<void> OpenArchive(ArchiveReader& r, CompressionType type, std::string_view bytes) {
  if (type == CompressionType::Zip) {
    archive_read_support_format_zip(r.a);
  } else {
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
  }
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) return Fail(r.Failure());
  return {};
}

enum class EntryKind { File, Dir, Skip };

EntryKind KindOf(archive_entry* e) {
  // Checked before the file type, because a hard link entry can also report itself as a regular
  // file.
  if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) return EntryKind::Skip;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return EntryKind::File;
    case AE_IFDIR: return EntryKind::Dir;
    default: return EntryKind::Skip;
  }
}

// The target of an entry, or the invalid-path error.
Result<std::string> UITarget(archive_entry* e, const std::string& dest) {
  const char* name = archive_entry_pathname(e);
  if (name == nullptr) return Fail(Errorf("invalid file path: {}", dest));
  const std::string_view n(name);
  // Cleaning comes before the check, so that ".." is resolved first: below "/t", the name "a/../b"
  // becomes "/t/b" and passes, while "../x" becomes "/x" and is refused.
  const std::string target = constant::CleanPath(dest + "/" + std::string(n));
  // An absolute name is refused even though joining would put it below.
  if (n.starts_with('/') || !InDest(target, dest)) return Fail(Errorf("invalid file path: {}", target));
  return target;
}

// First pass: every name, the entry count and the declared sizes, before
// anything is written.
Result<void> CheckArchive(CompressionType type, std::string_view bytes, const std::string& dest) {
  ArchiveReader r;
  if (auto o = OpenArchive(r, type, bytes); !o) return o;
  std::size_t entries = 0;
  std::uint64_t total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    // After a warning the entry is still usable; only the codes below ARCHIVE_WARN, failed and
    // fatal, end the pass.
    if (rc < ARCHIVE_WARN) return Fail(r.Failure());
    if (++entries > kMaxUIEntries) return Fail(Errorf("archive holds more than {} entries", kMaxUIEntries));
    // Comes before the look at the kind, so even a link that would be skipped refuses the whole
    // archive when its name leads outside.
    if (auto t = UITarget(e, dest); !t) return Fail(t.error());
    // A header may carry no size; such entries are counted by WriteEntry as their data arrives.
    if (KindOf(e) == EntryKind::File && archive_entry_size_is_set(e)) {
      // A negative size counts as 0; cast directly, -1 would become the largest 64-bit number.
      total += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
      if (total > kMaxUIUnpacked) return Fail(Errorf("archive unpacks to more than {} bytes", kMaxUIUnpacked));
    }
  }
  return {};
}

Result<void> WriteEntry(ArchiveReader& r, int dest_fd, const std::string& dest, const std::string& target,
                        archive_entry* e, CompressionType type, std::uint64_t& total) {
  // Takes off `dest` and the slash: with "/t", the target "/t/a/b" leaves "a/b". A target equal to
  // `dest` gives no parts.
  const auto parts = UIPathParts(target.size() > dest.size() ? std::string_view(target).substr(dest.size() + 1) : "");
  const mode_t perm = archive_entry_perm(e) & 0777;
  if (KindOf(e) == EntryKind::Dir) {
    // Tar folders get the mode from the archive, zip folders 0777, both less the umask. For a zip,
    // a failure here does not end the unpacking; a file below that folder goes through UIOpenDirs
    // again and reports it then.
    auto d = UIOpenDirs(dest_fd, parts, parts.size(), type == CompressionType::Zip ? 0777 : perm, target);
    if (!d && type == CompressionType::TarGz) return Fail(d.error());
    return {};
  }
  // A file entry that names the destination itself has no last part, and parts.back() below needs
  // one.
  if (parts.empty()) return Fail(SysError("open", target, EISDIR));
  // Archives may list a file without its folders, so missing parents are made here.
  auto parent = UIOpenDirs(dest_fd, parts, parts.size() - 1, 0777, target);
  if (!parent) return Fail(parent.error());
  safefile::Fd out(::openat(parent->Get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            perm));
  if (!out) return Fail(SysError("open", target, errno));
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(r.Failure());
    // `total` runs across all entries and counts the bytes really unpacked, since the first pass
    // saw only declared sizes.
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxUIUnpacked) return Fail(Errorf("archive unpacks to more than {} bytes", kMaxUIUnpacked));
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped.
    for (la_ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(out.Get(), buf + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(SysError("write", target, errno));
      at += w;
    }
  }
  // Closed by hand because some file systems report a failed write only at close. Release gives
  // the descriptor up first, so it is not closed twice.
  if (::close(out.Release()) != 0) return Fail(SysError("close", target, errno));
  return {};
}

Result<void> Unpack(CompressionType type, std::string_view bytes, const std::string& dest) {
  if (auto c = CheckArchive(type, bytes, dest); !c) return c;
  safefile::Fd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_fd) return Fail(SysError("open", dest, errno));
  // A reader only moves forward, so the second pass needs a new one over the same bytes.
  ArchiveReader r;
  if (auto o = OpenArchive(r, type, bytes); !o) return o;
  std::uint64_t total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return Fail(r.Failure());
    auto target = UITarget(e, dest);
    if (!target) return Fail(target.error());
    if (KindOf(e) == EntryKind::Skip) continue;
    if (auto w = WriteEntry(r, dest_fd.Get(), dest, *target, e, type, total); !w) return w;
  }
}

// Copies a tree across file systems: folders and regular files only (the
// scratch folder never holds links).
Result<void> CopyAll(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Fail(SysError("lstat", from.string(), errno));
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), st.st_mode & 0777) != 0 && errno != EEXIST) return Fail(SysError("mkdir", to.string(), errno));
    std::error_code ec;
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(from, ec)) children.push_back(entry.path());
    if (ec) return Fail(Errorf("open {}: {}", from.string(), ec.message()));
    std::sort(children.begin(), children.end());
    for (const auto& c : children)
      if (auto r = CopyAll(c, to / c.filename()); !r) return r;
    return {};
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("CopyFS {}: invalid argument", from.string()));
  safefile::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return Fail(SysError("open", from.string(), errno));
  // O_EXCL makes an existing file an error instead of overwriting it, so the target must have been
  // emptied before.
  safefile::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return Fail(SysError("open", to.string(), errno));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(Errorf("Copy {}: {}", to.string(), std::strerror(errno)));
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(out.Get(), buf + at, static_cast<std::size_t>(n - at));
      if (w < 0) return Fail(Errorf("Copy {}: {}", to.string(), std::strerror(errno)));
      at += w;
    }
  }
  if (::close(out.Release()) != 0) return Fail(SysError("close", to.string(), errno));
  return {};
}

// A failure is only logged here; moving the files into the missing folder then returns the error.
void PrepareUIPath(const std::string& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) return;
  log::Infoln("dir {} does not exist, creating", folder);
  fs::create_directories(folder, ec);
  if (ec) log::Warnln("create dir {} error: {}", folder, ec.message());
}

// A folder that cannot be opened, a missing one included, counts as empty, so the first automatic
// download goes ahead.
bool FolderEmpty(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return ec || it == fs::directory_iterator();
}

}  // namespace

CompressionType DetectFileType(std::string_view bytes) {
  // These four bytes open the header of a zip's first file. An archive without entries starts
  // differently and is reported as unknown.
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4) return CompressionType::Zip;
  // Only the gzip mark is tested; whether a tar is inside shows when the archive is read.
  if (bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B)
    return CompressionType::TarGz;
  return CompressionType::Unknown;
}

std::string_view String(CompressionType t) {
  switch (t) {
    case CompressionType::Zip: return "zip";
    case CompressionType::TarGz: return "tar.gz";
    case CompressionType::Unknown: break;
  }
  return "unknown";
}

bool InDest(const std::string& path, const std::string& dest) {
  const std::string p = constant::CleanPath(path), d = constant::CleanPath(dest);
  if (p == d) return true;
  if (d == "/") return p.starts_with('/');
  // "." is no prefix of a cleaned relative path, so here everything counts as inside except
  // absolute paths and those that climb out with "..".
  if (d == ".") return !p.starts_with('/') && p != ".." && !p.starts_with("../");
  // The added slash keeps "/ui-old" from counting as inside "/ui".
  return p.starts_with(d + "/");
}

Result<void> Extract(std::string_view bytes, const std::string& dest) {
  const auto type = DetectFileType(bytes);
  log::Debugln("compression Type: {}", String(type));
  if (type == CompressionType::Unknown) return Fail(Error("unknown or unsupported file type"));
  return Unpack(type, bytes, constant::CleanPath(dest));
}

Result<void> Cleanup(const std::string& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // Listed in full before anything is removed, because changing a directory during iteration may
  // or may not show in the iterator. The folder itself stays.
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  if (ec) return Fail(Errorf("open {}: {}", folder, ec.message()));
  for (const auto& p : entries) {
    fs::remove_all(p, ec);
    if (ec) return Fail(Errorf("remove {}: {}", p.string(), ec.message()));
  }
  return {};
}

Result<void> MoveDir(const std::string& src_in, const std::string& dst) {
  fs::path src(src_in);
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(src, ec)) entries.push_back(entry.path());
  if (ec) return Fail(Errorf("open {}: {}", src.string(), ec.message()));
  // An archive that wraps everything in one folder is unwrapped: "dist/index.html" ends up as
  // "index.html" in the target. symlink_status keeps a link to a folder from counting as that
  // folder.
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]))) {
    src = entries[0];
    log::Debugln("match the singleRoot: {}", src.string());
    entries.clear();
    for (const auto& entry : fs::directory_iterator(src, ec)) entries.push_back(entry.path());
    if (ec) return Fail(Errorf("open {}: {}", src.string(), ec.message()));
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& from : entries) {
    const fs::path to = fs::path(dst) / from.filename();
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    const int err = errno;
    // EXDEV means that the two folders are on different file systems, where rename cannot work and
    // the entry is copied instead. Any other error ends the move, with the entries before it
    // already in place.
    if (err != EXDEV) return Fail(Errorf("rename {} {}: {}", from.string(), to.string(), std::strerror(err)));
    auto copied = CopyAll(from, to);
    fs::remove_all(from, ec);
    if (!copied) return copied;
  }
  return {};
}

// A folder or a name each turns the automatic download on. With only the name "x" the target is
// "x" below the resolved "ui"; with neither it is "ui" itself, and only DownloadUI fetches.
UIUpdater::UIUpdater(const std::string& external_ui, const std::string& url, const std::string& name) {
  const auto& paths = constant::GetPath();
  if (!external_ui.empty()) {
    auto_download_ = true;
    folder_ = paths.Resolve(external_ui);
  } else {
    folder_ = paths.Resolve("ui");
  }
  if (!name.empty()) {
    auto_download_ = true;
    folder_ = constant::CleanPath(folder_ + "/" + name);
  }
  url_ = url;
}

Task<void> UIUpdater::AutoDownloadUI() {
  co_await mu_.Acquire();
  // Gives the semaphore back on every way out, the early co_return included.
  struct Unlock {
    common::coro::Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{mu_};
  if (!auto_download_) co_return;
  // Tested while holding the semaphore, so a call that waited behind a download finds the folder
  // filled and skips.
  if (!FolderEmpty(folder_)) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  // The task has no result to return, so a failed download is logged and the caller carries on.
  if (auto r = co_await Run(); !r) log::Errorln("Error downloading UI: {}", r.error().Text());
}

Task<Result<void>> UIUpdater::DownloadUI() {
  co_await mu_.Acquire();
  struct Unlock {
    common::coro::Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{mu_};
  // Neither auto_download_ nor the folder's content is looked at: a direct request replaces the UI
  // that is there.
  co_return co_await Run();
}

Task<Result<void>> UIUpdater::Run() {
  auto bytes = co_await DownloadForBytes(url_, kMaxUIArchive);
  if (!bytes) co_return Fail(Errorf("can't download file: {}", bytes.error()));
  // The archive moves into the closure, which thus owns it on the worker. `this` is captured bare,
  // so the updater must live until the task ends.
  auto install = [this, data = std::move(*bytes)]() -> Result<void> {
    const std::string scratch = constant::GetPath().Resolve("downloadUI.tmp");
    std::error_code ec;
    // Clears what an interrupted run may have left, since the mkdir below fails on an existing
    // folder.
    fs::remove_all(scratch, ec);
    // Removes the scratch folder on every return. It holds a reference to `scratch`, which is
    // declared earlier and so destroyed later.
    struct Remove {
      const std::string& p;
      ~Remove() {
        std::error_code e;
        fs::remove_all(p, e);
      }
    } remove_after{scratch};
    if (::mkdir(scratch.c_str(), 0700) != 0) return Fail(Errorf("can't extract compressed file: {}", SysError("mkdir", scratch, errno)));
    log::Debugln("extractedFolder: {}", scratch);
    if (auto x = Extract(data, scratch); !x) return Fail(Errorf("can't extract compressed file: {}", x.error()));
    log::Debugln("cleanupFolder: {}", folder_);
    // Reached only after the whole archive has unpacked. symlink_status also reports a link whose
    // target is missing, which fs::exists on the path alone would not.
    if (fs::exists(fs::symlink_status(folder_, ec)))
      if (auto c = Cleanup(folder_); !c) return Fail(Errorf("cleanup exist file error: {}", c.error()));
    PrepareUIPath(folder_);
    log::Debugln("moveFolder from {} to {}", scratch, folder_);
    if (auto m = MoveDir(scratch, folder_); !m) return Fail(Errorf("move UI folder failed: {}", m.error()));
    return {};
  };
  co_return co_await common::coro::RunBlocking(std::move(install));
}

std::shared_ptr<UIUpdater> DefaultUIUpdater() {
  std::lock_guard lock(g_ui_mu);
  // Made on first request if none was set: it points at "ui", has no URL and does not download by
  // itself.
  if (!g_ui) g_ui = std::make_shared<UIUpdater>("", "", "");
  return g_ui;
}

void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> updater) {
  std::lock_guard lock(g_ui_mu);
  g_ui = std::move(updater);
}

}  // namespace zentra::component::updater
