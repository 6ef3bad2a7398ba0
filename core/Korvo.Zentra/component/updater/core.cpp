/*
 * Replaces the engine's executable with the latest build from a configured https release source.
 * Update fetches the version text, and if that differs from the running version or the caller
 * forces it, downloads a package into a folder beside the executable, unpacks it, checks the file
 * header, backs up the current executable and renames the new one into place. Network steps are
 * awaited, while unpacking and copying go through RunBlocking. The download folder is removed at
 * the end whether or not the update worked, and the next run depends on that because it must
 * create the folder anew.
 */
#include "component/updater/core.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "common/coro/worker.h"
#include "common/format/format.h"
#include "common/strings/strings.h"
#include "component/ca/ca.h"
#include "component/http/http.h"
#include "component/safefile/safefile.h"
#include "component/updater/archive_reader.h"
#include "component/updater/download.h"
#include "common/http/query.h"
#include "constant/version.h"
#include "log/log.h"

extern char** environ;

namespace zentra::component::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both folders begin and end with "/", so they join a base without a trailing slash and take a
// file name directly after them.
constexpr std::string_view kReleaseFolder = "/Ternwick/halvex/releases/latest/download/";
constexpr std::string_view kAlphaFolder = "/Ternwick/halvex/releases/download/Prerelease-Alpha/";

// Guards g_sign_program, which is read and changed through SignProgram and SetSignProgram.
std::mutex g_sign_mu;
#ifdef __APPLE__
std::string g_sign_program = "/usr/bin/codesign";
#else
std::string g_sign_program;
#endif

// "open /path: no such file or directory": the system's text in the engine's
// lower-case form.
Error CoreSysError(std::string_view what, int err) {
  return Errorf("{}: {}", what, Error::FromCode(std::error_code(err, std::generic_category())));
}

struct ReleaseSource {
  std::string base;  // without the trailing "/"
  std::string fingerprint;
};

// The environment is read on each call, so nothing is cached between updates. A missing or empty
// URL is an error, while a missing fingerprint just leaves that field empty.
Result<ReleaseSource> ReadReleaseSource() {
  const char* url = std::getenv(kReleaseURLSetting);
  if (url == nullptr || *url == '\0') return Fail(Error("update error: no release source configured"));
  std::string base(url);
  if (!common::strings::Lower(base).starts_with("https://"))
    return Fail(Error("update error: the release source is not an https URL"));
  while (base.ends_with('/')) base.pop_back();
  ReleaseSource s{std::move(base), {}};
  if (const char* pin = std::getenv(kReleaseFingerprintSetting)) s.fingerprint = pin;
  return s;
}

// Used for both the version file and the package, so the two requests carry the same fingerprint.
std::vector<http::Option> ReleaseOptions(const ReleaseSource& source) {
  ca::Option option;
  option.Fingerprint = source.fingerprint;
  option.ZeroTrust = true;
  return {http::WithCAOption(std::move(option))};
}

// The version file's text, its trailing line feeds removed. The text ends up
// in a file name and a URL: a long one, or one with control characters or a
// slash, is refused.
Task<Result<std::string>> GetLatestVersion(std::string url, ReleaseSource source) {
  auto body = co_await DownloadForBytes(url, kMaxVersionText, 5s, ReleaseOptions(source));
  if (!body) {
    // The size error is recognised by its exact text. If the http component words it differently,
    // this case falls through to the plain error below.
    if (body.error().Text() == "http: body too large")
      co_return Fail(Errorf("version file is longer than {} bytes", kMaxVersionText));
    co_return Fail(body.error());
  }
  // Only line feeds are dropped. A file ending in "\r\n" keeps its "\r", which the check below
  // refuses as a control character.
  std::string v = std::move(*body);
  while (v.ends_with('\n')) v.pop_back();
  // The bytes are taken as unsigned; with a signed char, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') co_return Fail(Error("version file holds an invalid character"));
  // Tested after the trimming, so a file of nothing but line feeds is refused as well.
  if (v.empty()) co_return Fail(Error("version file is empty"));
  co_return v;
}

// Carries on after short writes and interrupted calls until all bytes are out. The descriptor
// stays open and belongs to the caller, and a failure may leave part of the bytes written.
Result<void> WriteAllTo(int fd, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error(std::strerror(errno)));
    at += static_cast<std::size_t>(n);
  }
  return {};
}

Task<Result<void>> DownloadPackage(std::string update_dir, std::string package_path, std::string url, ReleaseSource source) {
  auto executor = co_await asio::this_coro::executor;
  // One limit of 90 seconds spans both the request and the reading of the body, so cancel is
  // called only when the body is done or an earlier step fails.
  auto [ctx, cancel] = context::WithTimeout(executor, context::Context::Background(), 90s);
  auto resp = co_await http::HttpRequest(ctx, url, "GET", nullptr, std::nullopt, ReleaseOptions(source));
  if (!resp) {
    cancel();
    co_return Fail(Errorf("http request failed: {}", resp.error()));
  }
  log::Debugln("updateDir {}", update_dir);
  // A folder that already exists is an error too. Everything in it afterwards therefore comes from
  // this run, and Update has to remove it at the end or the next update would stop here.
  if (::mkdir(update_dir.c_str(), 0755) != 0) {
    cancel();
    co_return Fail(Errorf("mkdir error: {}", CoreSysError("mkdir " + update_dir, errno)));
  }
  log::Debugln("updater: saving package to file {}", package_path);
  safefile::Fd out(::open(package_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) {
    cancel();
    co_return Fail(Errorf("os.OpenFile({}): {}", package_path, CoreSysError("open " + package_path, errno)));
  }
  log::Debugln("updater: reading http body");
  // One byte short of the bound: a package of the bound's size is refused.
  auto body = co_await (*resp)->ReadBody(kMaxPackage - 1);
  cancel();
  if (!body) {
    if (body.error().Text() == "http: body too large")
      co_return Fail(Errorf("attempted to read more than {} bytes", kMaxPackage));
    co_return Fail(Errorf("io.Copy(): {}", body.error()));
  }
  if (auto w = WriteAllTo(out.Get(), *body); !w) co_return Fail(Errorf("io.Copy(): {}", w.error()));
  // Release gives up ownership first, so the destructor does not close the descriptor a second
  // time. Closing by hand lets a late write error be reported.
  if (::close(out.Release()) != 0) co_return Fail(CoreSysError("close " + package_path, errno));
  log::Debugln("updater: downloaded package to file {}", package_path);
  co_return Result<void>{};
}

// Inflates a gzip package into the update folder under the name in its
// header (last element), else the package's name without ".gz".
Result<std::string> GzFileUnpack(const std::string& package_path, const std::string& update_dir, mode_t mode) {
  safefile::Fd in(::open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Errorf("os.Open(): {}", CoreSysError("open " + package_path, errno)));
  // The whole package is held in memory. Its size is already bounded, since DownloadPackage
  // refuses a body of kMaxPackage bytes or more.
  std::string packed;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(Errorf("os.Open(): {}", CoreSysError("read " + package_path, errno)));
    packed.append(buf, static_cast<std::size_t>(n));
  }
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not a bare zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail(Error("gzip.NewReader(): zlib init failed"));
  // Frees the inflate state on each of the returns below.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  gz_header header{};
  // zlib stores at most name_max bytes and adds no terminator to a longer name. Offering 255 of
  // the 256 zeroed bytes keeps a zero at the end.
  char name[256] = {};
  header.name = reinterpret_cast<Bytef*>(name);
  header.name_max = sizeof name - 1;
  // Has to come after the init and before the first inflate call, as zlib fills the header while
  // inflating. It sets done to 1 once the header is complete.
  inflateGetHeader(&z, &header);
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  std::string data;
  int rc = Z_OK;
  bool header_read = false;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Only chooses the error prefix: damage before the end of the header is reported as a reader
    // error, later damage as a copy error.
    if (!header_read && header.done == 1) header_read = true;
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR)
      return Fail(Errorf("{}: gzip: {}", header_read ? "io.Copy()" : "gzip.NewReader()",
                         z.msg != nullptr ? z.msg : "invalid data"));
    data.append(buf, sizeof buf - z.avail_out);
    // Checked after each piece of at most 64 KiB, so data outgrows the limit by less than one
    // buffer before the package is refused.
    if (data.size() > kMaxUnpackedExecutable)
      return Fail(Errorf("io.Copy(): package unpacks to more than {} bytes", kMaxUnpackedExecutable));
    // Z_BUF_ERROR means no progress was possible. With no input left either, the package ended
    // before its gzip stream did.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return Fail(Error("io.Copy(): unexpected EOF"));
  }
  std::string out_name;
  if (header.done == 1 && name[0] != '\0') {
    out_name = fs::path(name).filename().string();
  } else {
    out_name = fs::path(package_path).filename().string();
    if (out_name.ends_with(".gz")) out_name.resize(out_name.size() - 3);
  }
  // Taking the last element turns "dir/tool" into "tool" but "dir/" into an empty name, and it
  // leaves ".." as it is. None of those leftovers can name a file in the update folder.
  if (out_name.empty() || out_name == "." || out_name == "..")
    return Fail(Errorf("package names an invalid file: {}", common::format::Quote(out_name)));
  const std::string out_path = (fs::path(update_dir) / out_name).string();
  // Opened only once the whole package has been inflated, so a damaged one leaves no output file.
  safefile::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return Fail(Errorf("os.OpenFile({}): {}", out_path, CoreSysError("open " + out_path, errno)));
  if (auto w = WriteAllTo(out.Get(), data); !w) return Fail(Errorf("io.Copy(): {}", w.error()));
  if (::close(out.Release()) != 0) return Fail(CoreSysError("close " + out_path, errno));
  return out_path;
}

// Writes the first entry of a zip package into the update folder under the
// last element of its name.
Result<std::string> ZipFileUnpack(const std::string& package_path, const std::string& update_dir, mode_t mode) {
  ArchiveReader r;
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, package_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Fail(Errorf("zip.OpenReader(): {}", r.Failure()));
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(r.a, &e);
  if (rc == ARCHIVE_EOF) return Fail(Error("no files in the zip archive"));
  // Warnings rank above this bound and are accepted; libarchive's failed and fatal codes lie below
  // it.
  if (rc < ARCHIVE_WARN) {
    // Not recognised as a zip archive at all, or its first entry unreadable.
    if (archive_format(r.a) == 0) return Fail(Errorf("zip.OpenReader(): {}", r.Failure()));
    return Fail(Errorf("zip file Open(): {}", r.Failure()));
  }
  if (archive_entry_filetype(e) == AE_IFDIR) return Fail(Error("the target file is a directory"));
  const char* entry_name = archive_entry_pathname(e);
  // An entry without a name becomes an empty string, which the next check refuses.
  const std::string out_name = fs::path(entry_name != nullptr ? entry_name : "").filename().string();
  if (out_name.empty() || out_name == "." || out_name == "..")
    return Fail(Errorf("package names an invalid file: {}", common::format::Quote(out_name)));
  const std::string out_path = (fs::path(update_dir) / out_name).string();
  safefile::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return Fail(Errorf("os.OpenFile(): {}", CoreSysError("open " + out_path, errno)));
  std::size_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(Errorf("io.Copy(): {}", r.Failure()));
    total += static_cast<std::size_t>(n);
    // Tested before the write, so the file on disk never grows past the limit. A refused package
    // can leave a partial file, which goes when Update removes the folder.
    if (total > kMaxUnpackedExecutable)
      return Fail(Errorf("io.Copy(): package unpacks to more than {} bytes", kMaxUnpackedExecutable));
    if (auto w = WriteAllTo(out.Get(), std::string_view(buf, static_cast<std::size_t>(n))); !w)
      return Fail(Errorf("io.Copy(): {}", w.error()));
  }
  if (::close(out.Release()) != 0) return Fail(CoreSysError("close " + out_path, errno));
  return out_path;
}

// Failures are logged and not returned, so an unsigned copy still counts as copied. An empty
// program turns signing off. The "-" asks codesign for an ad-hoc signature, which needs no
// certificate.
void Sign(const std::string& path) {
  const std::string program = SignProgram();
  if (program.empty()) return;
  std::vector<std::string> args{program, "--sign", "-", path};
  // The pointers refer to the strings in args, which must not change or go away before the spawn.
  // The closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno. PATH is not searched, so program has
  // to be a path.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    log::Warnln("codesign failed: {}", CoreSysError("fork/exec " + program, rc));
    return;
  }
  int status = 0;
  // Waits for the child to end, trying again when a signal interrupts the wait; otherwise status
  // would be read before it is filled.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    log::Warnln("codesign failed: {}", "signal: killed");
  } else if (WEXITSTATUS(status) != 0) {
    log::Warnln("codesign failed: exit status {}", WEXITSTATUS(status));
  }
}

// Copies `source` to `destination` through a temporary file beside it that
// is renamed over it, so a copy that fails half-way leaves the old file.
Result<void> CopyExecutable(const std::string& source, const std::string& destination) {
  safefile::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Errorf("os.Open({}): {}", source, CoreSysError("open " + source, errno)));
  struct stat st {};
  // Asks the open descriptor, so the mode belongs to the very file being read even if the path is
  // replaced meanwhile.
  if (::fstat(in.Get(), &st) != 0) return Fail(Errorf("rc.Stat(): {}", CoreSysError("stat " + source, errno)));
  std::random_device rd;
  const fs::path dst(destination);
  // For "/opt/z/tool" this gives something like "/opt/z/.tool.new-123". Staying in the
  // destination's folder matters because rename cannot cross file systems.
  const std::string tmp = (dst.parent_path() / ("." + dst.filename().string() + ".new-" + std::to_string(rd()))).string();
  // O_EXCL makes a name that is already taken an error, so no existing file is overwritten. The
  // source's permission bits are passed on, less the process's umask.
  safefile::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return Fail(Errorf("os.OpenFile({}): {}", destination, CoreSysError("open " + tmp, errno)));
  // For errors after the temporary file exists; the earlier ones return directly, as there is
  // nothing to remove yet.
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return fail(Errorf("io.Copy(): {}", CoreSysError("read " + source, errno)));
    if (auto w = WriteAllTo(out.Get(), std::string_view(buf, static_cast<std::size_t>(n))); !w)
      return fail(Errorf("io.Copy(): {}", w.error()));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(out.Get()) != 0) return fail(CoreSysError("sync " + tmp, errno));
  if (::close(out.Release()) != 0) return fail(CoreSysError("close " + tmp, errno));
  // Swaps the directory entry in one step. A running process keeps the old file, so the executable
  // can be replaced while it is in use.
  if (::rename(tmp.c_str(), destination.c_str()) != 0)
    return fail(Errorf("os.OpenFile({}): {}", destination, CoreSysError("rename " + tmp, errno)));
  Sign(destination);
  log::Infoln("updater: copy: {} to {}", source, destination);
  return {};
}

// The result of mkdir is ignored because the folder usually remains from an earlier update. If it
// could not be created, CopyExecutable fails on its temporary file and reports that. A previous
// backup of the same name is replaced.
Result<void> Backup(const std::string& exe, const std::string& backup_path, const std::string& backup_dir) {
  log::Infoln("updater: backing up current ExecFile:{} to {}", exe, backup_path);
  ::mkdir(backup_dir.c_str(), 0755);
  return CopyExecutable(exe, backup_path);
}

}  // namespace

Result<void> UnpackPackage(const std::string& update_dir, const std::string& package_path, mode_t mode,
                           const std::string& new_exe) {
  log::Infoln("updater: unpacking package");
  if (package_path.ends_with(".zip")) {
    if (auto r = ZipFileUnpack(package_path, update_dir, mode); !r)
      return Fail(Errorf(".zip unpack failed: {}", r.error()));
  } else if (package_path.ends_with(".gz")) {
    if (auto r = GzFileUnpack(package_path, update_dir, mode); !r)
      return Fail(Errorf(".gz unpack failed: {}", r.error()));
  } else {
    return Fail(Error("unknown package extension"));
  }
  // Nothing downloaded is run: a new file of the expected name must be one
  // this platform can execute, or nothing is replaced. A package that held
  // another name leaves none, and the replacement finds no source.
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as present and is then refused by the
  // check, which opens with O_NOFOLLOW. When the file is missing, the backup is still made and
  // CopyExecutable then fails to open its source.
  if (::lstat(new_exe.c_str(), &st) != 0 && errno == ENOENT) return {};
  return CheckPlatformExecutable(new_exe);
}

// The result serves twice in Update: as the start of the package name and as the name the unpacked
// file must have.
std::string CoreBaseName() {
#if defined(__APPLE__)
  constexpr const char* os = "darwin";
#else
  constexpr const char* os = "linux";
#endif
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#else
  constexpr const char* arch = "unknown";
#endif
  return fmt::format("halvex-{}-{}-v1", os, arch);
}

void SetSignProgram(std::string path) {
  std::lock_guard lock(g_sign_mu);
  g_sign_program = std::move(path);
}

// Returns a copy, so the lock is not held while Sign runs the program.
std::string SignProgram() {
  std::lock_guard lock(g_sign_mu);
  return g_sign_program;
}

Result<void> CheckPlatformExecutable(const std::string& path) {
  safefile::Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  unsigned char h[64] = {};
  const ssize_t n = f ? ::read(f.Get(), h, sizeof h) : -1;
  const std::string name = fs::path(path).filename().string();
  const auto refuse = [&] { return Fail(Errorf("{} is not an executable of this platform", name)); };
  // The checks below read up to byte 19, so 20 bytes are enough. A failed open gives -1 and is
  // refused here as well.
  if (n < 20) return refuse();
#if defined(__APPLE__)
  // Mach-O, 64-bit little-endian, x86-64 (CPU_TYPE_X86_64), executable.
  const std::uint32_t magic = h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::uint32_t>(h[3]) << 24;
  const std::uint32_t cpu = h[4] | h[5] << 8 | h[6] << 16 | static_cast<std::uint32_t>(h[7]) << 24;
  const std::uint32_t type = h[12] | h[13] << 8 | h[14] << 16 | static_cast<std::uint32_t>(h[15]) << 24;
  if (magic != 0xfeedfacfu || cpu != 0x01000007u || type != 2) return refuse();
#else
  // ELF, 64-bit little-endian, an executable or position-independent one,
  // for x86-64 (EM_X86_64).
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 2 || h[5] != 1) return refuse();
  const unsigned type = h[16] | h[17] << 8;
  // Little-endian, so machine 62 is stored as 0x3e in h[18] and 0 in h[19].
  const unsigned machine = h[18] | h[19] << 8;
  if ((type != 2 && type != 3) || machine != 62) return refuse();
#endif
  return {};
}

Task<Result<void>> CoreUpdater::Update(std::string exe, std::string channel, bool force) {
  co_await mu_.Acquire();
  // Gives the semaphore back on every co_return below, after the folder has been removed, so a
  // waiting update does not meet a leftover one.
  struct Unlock {
    common::coro::Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{mu_};

  struct stat exe_info {};
  if (::stat(exe.c_str(), &exe_info) != 0)
    co_return Fail(Errorf("check currentExePath {}: {}", common::format::Quote(exe), CoreSysError("stat " + exe, errno)));
  const std::string lower = common::strings::Lower(channel);
  // An explicit "alpha" or "release" in any letter case decides. Any other channel, an empty one
  // included, follows the running version: one that starts with "alpha" stays on alpha.
  const bool alpha = lower == "alpha" || (lower != "release" && constant::EngineVersion.starts_with("alpha"));
  auto source = ReadReleaseSource();
  if (!source) co_return Fail(source.error());
  const std::string folder = source->base + std::string(alpha ? kAlphaFolder : kReleaseFolder);

  auto latest_task = GetLatestVersion(folder + "version.txt", *source);
  auto latest = co_await std::move(latest_task);
  if (!latest) co_return Fail(Errorf("get latest version: {}", latest.error()));
  log::Infoln("current version {}, latest version {}", constant::EngineVersion, *latest);
  // The texts are compared for equality, not order, so any differing version is installed, an
  // older one too. With force, the same version is installed again.
  if (*latest == constant::EngineVersion && !force)
    co_return Fail(Errorf("update error: already using latest version {}", constant::EngineVersion));

  const std::string base = CoreBaseName();
  const std::string package = fmt::format("{}-{}.gz", base, *latest);
  // The version text is the release host's: it goes into the path encoded.
  const std::string url = folder + common::http::PathEscape(package);
  log::Infoln("updater: updating using url: {}", url);
  const fs::path dir = fs::path(exe).parent_path();
  const std::string backup_dir = (dir / "zentra-backup").string();
  const std::string update_dir = (dir / "zentra-update").string();
  // The local path uses the version text unencoded, which is why GetLatestVersion must refuse
  // slashes: one would lead to another folder.
  const std::string package_path = (fs::path(update_dir) / package).string();
  log::Infoln("updateExeName: {}", base);
  const std::string new_exe = (fs::path(update_dir) / base).string();
  const std::string backup_path = (fs::path(backup_dir) / fs::path(exe).filename()).string();

  // Captures the locals by reference, and its coroutine reads them through the closure. Both stay
  // valid because the task is awaited before Update returns.
  auto steps = [&]() -> Task<Result<void>> {
    auto downloading = DownloadPackage(update_dir, package_path, url, *source);
    if (auto d = co_await std::move(downloading); !d) co_return Fail(Errorf("downloading: {}", d.error()));
    // The order protects the installed file: it is touched only after the new one has passed its
    // check and the backup is complete.
    auto files = [&]() -> Result<void> {
      if (auto u = UnpackPackage(update_dir, package_path, exe_info.st_mode & 07777, new_exe); !u)
        return Fail(Errorf("unpacking: {}", u.error()));
      if (auto b = Backup(exe, backup_path, backup_dir); !b) return Fail(Errorf("backuping: {}", b.error()));
      if (auto c = CopyExecutable(new_exe, exe); !c) return Fail(Errorf("replacing: {}", c.error()));
      return {};
    };
    co_return co_await common::coro::RunBlocking(files);
  };
  auto run = steps();
  auto result = co_await std::move(run);
  std::error_code ec;
  // Runs before the result is looked at, so failed updates clean up too. The error code form does
  // not throw, and a failed removal does not change the result.
  fs::remove_all(update_dir, ec);
  if (!result) {
    log::Errorln("updater: failed: {}", result.error().Text());
  } else {
    log::Infoln("updater: finished");
  }
  co_return result;
}

// Created on the first call, which C++ makes thread-safe for a local static. Callers share this
// one object and with it the semaphore that Update takes.
CoreUpdater& DefaultCoreUpdater() {
  static CoreUpdater updater;
  return updater;
}

}  // namespace zentra::component::updater
