/*
 * Opens, reads and removes files only beneath directories the configuration allows. Each operation
 * first has Locate turn the path into an allowed root and a relative part, then opens that part
 * relative to a descriptor of the root. Removal opens only the parent directory this way and then
 * acts on the last name without following it. If the path object permits unsafe paths, the root
 * becomes "/" and links are followed as usual.
 */
#include "component/safefile/safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zentra::component::safefile {
namespace {

// The kernel answers EXDEV or ELOOP when resolution is stopped at an escape or a refused link.
// Other errors keep their system code, which ReadFile and Remove test for a missing file.
Error SysError(std::string_view op, std::string_view path, int err) {
  if (err == EXDEV || err == ELOOP)
    return Errorf("{} {}: the path leads outside its allowed directory", op, path);
  return Error::WrapAll(fmt::format("{} {}: {}", op, path, std::strerror(err)),
                        {Error::FromCode(std::error_code(err, std::generic_category()))});
}

// Where a checked path lies: the allowed directory holding it and the path
// below that directory ("." for the directory itself).
struct Location {
  std::string path;  // cleaned
  std::string root;
  std::string rel;
  bool beneath = true;  // false with the safe-path check switched off
};

// Expects `path` to be cleaned already. Under the root "/a/b", "/a/b/c" gives "c", while "/a/bc"
// gives nothing because the character after the prefix is not a slash.
std::optional<std::string> Below(std::string_view root, std::string_view path) {
  std::string r = constant::CleanPath(root);
  if (path == r) return std::string(".");
  // "/" already ends in a slash, so the prefix test below would not fit it.
  if (r == "/") return std::string(path.substr(1));
  if (path.size() > r.size() && path.substr(0, r.size()) == r && path[r.size()] == '/')
    return std::string(path.substr(r.size() + 1));
  return std::nullopt;
}

Result<Location> Locate(const constant::Path& allowed, std::string_view path) {
  // The system calls take C strings and would stop at the NUL, opening a different path from the
  // one that was checked.
  if (path.find('\0') != std::string_view::npos) return Fail(Error("path contains a NUL byte"));
  if (path.empty() || path.front() != '/') return Fail(Errorf("path is not absolute: {}", path));
  Location loc;
  loc.path = constant::CleanPath(path);
  if (allowed.AllowsUnsafePath()) {
    loc.root = std::string(1, '/');
    loc.rel = loc.path == "/" ? "." : loc.path.substr(1);
    loc.beneath = false;
    return loc;
  }
  if (!allowed.IsSafePath(loc.path)) return Fail(allowed.ErrNotSafePath(loc.path));
  // The first root that contains the path wins, with the home directory tried before the others.
  std::vector<std::string> roots{allowed.HomeDir()};
  roots.insert(roots.end(), allowed.SafePaths().begin(), allowed.SafePaths().end());
  for (const auto& root : roots) {
    if (root.empty() || root.front() != '/') continue;
    if (auto rel = Below(root, loc.path)) {
      loc.root = constant::CleanPath(root);
      loc.rel = std::move(*rel);
      return loc;
    }
  }
  return Fail(allowed.ErrNotSafePath(loc.path));
}

// Opens `rel` beneath `dir`, one component at a time, refusing every link.
int WalkNoFollow(int dir, const std::string& rel, int flags) {
  std::size_t start = 0;
  // Owns the directory reached so far. Each step opens the next component before the move closes
  // the previous directory, so `at` always names an open descriptor.
  Fd current;
  int at = dir;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Only the last component gets the caller's flags. For "a/b/f", "a" and "b" are opened as
    // plain path handles and "f" as requested.
    if (slash == std::string::npos) return openat(at, part.c_str(), flags | O_NOFOLLOW);
    Fd next(openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    current = std::move(next);
    at = current.Get();
    start = slash + 1;
  }
}

int OpenBeneath(int dir, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // Links that stay inside the root are still followed here, whereas the walk used as fallback
  // refuses them all.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) continue;  // a rename raced the resolution
    // ENOSYS means the kernel lacks openat2, and a system call filter may answer EPERM. Other
    // errors are real results and must not be retried by the walk.
    if (errno != ENOSYS && errno != EPERM) return -1;
    break;
  }
  // "." is the root itself and has no component to check.
  return rel == "." ? openat(dir, ".", flags) : WalkNoFollow(dir, rel, flags);
}

Result<Fd> OpenAt(const Location& loc, std::string_view op, int flags) {
  // A path handle is enough as a starting point and needs no read permission on the root.
  Fd root(open(loc.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Fail(SysError(op, loc.path, errno));
  // openat2 refuses flags that mean nothing with O_PATH.
  flags |= O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
  Fd fd(loc.beneath ? OpenBeneath(root.Get(), loc.rel, flags) : openat(root.Get(), loc.rel.c_str(), flags));
  if (!fd) return Fail(SysError(op, loc.path, errno));
  return fd;
}

// Removes the tree under the directory entry `name` of `parent`, walking
// with an explicit stack and never following a link.
Result<void> RemoveTree(int parent, const std::string& name, const std::string& path) {
  // `parent` is borrowed, either from the caller or from the frame below. A frame must therefore
  // stay open until its children are removed.
  struct Frame {
    DIR* dir;
    int parent;
    std::string name;
  };
  std::vector<Frame> stack;
  auto open_dir = [&](int at, const std::string& n) -> Result<void> {
    int fd = openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("remove", path, errno));
    // On success the stream takes over `fd`, and closedir closes both.
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      return Fail(SysError("remove", path, errno));
    }
    stack.push_back({d, at, n});
    return {};
  };
  auto unwind = [&] {
    for (auto& f : stack) closedir(f.dir);
    stack.clear();
  };
  if (auto r = open_dir(parent, name); !r) return r;
  while (!stack.empty()) {
    Frame& top = stack.back();
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    errno = 0;
    dirent* e = readdir(top.dir);
    if (e == nullptr) {
      const int err = errno;
      // Copied because pop_back destroys the frame, while its name and parent are still needed to
      // remove the directory.
      Frame done = top;
      stack.pop_back();
      closedir(done.dir);
      // The directory is removed after its entries, since rmdir semantics demand an empty one.
      // ENOENT is fine here: someone else removed it first.
      if (err != 0 || (unlinkat(done.parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) {
        const int code = err != 0 ? err : errno;
        unwind();
        return Fail(SysError("remove", path, code));
      }
      continue;
    }
    // Copied because the entry belongs to the stream and may be overwritten by later reads.
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const int at = dirfd(top.dir);
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type, so it is asked for without following links. If
    // that fails, the entry goes to unlinkat, which reports the error or finds it gone.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = fstatat(at, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // Pushing a frame may move the stack and leave `top` dangling, so nothing after this uses it
      // before the loop fetches it again.
      if (auto r = open_dir(at, entry); !r) {
        unwind();
        return r;
      }
    } else if (unlinkat(at, entry.c_str(), 0) != 0 && errno != ENOENT) {
      const int code = errno;
      unwind();
      return Fail(SysError("remove", path, code));
    }
  }
  return {};
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Result<Fd> Open(const constant::Path& allowed, std::string_view path, int flags) {
  auto loc = Locate(allowed, path);
  if (!loc) return Fail(loc.error());
  return OpenAt(*loc, "open", flags);
}

Result<std::string> ReadFile(const constant::Path& allowed, std::string_view path, std::size_t limit) {
  auto loc = Locate(allowed, path);
  if (!loc) return Fail(loc.error());
  // Opening a FIFO without a writer would otherwise block before its type could be checked.
  auto fd = OpenAt(*loc, "open", O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // Gives a missing file a fixed text with the cleaned path.
    if (fd.error().Code() == std::errc::no_such_file_or_directory)
      return Fail(Errorf("stat {}: no such file or directory", loc->path));
    return Fail(fd.error());
  }
  struct stat st {};
  if (fstat(fd->Get(), &st) != 0) return Fail(SysError("stat", loc->path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", loc->path));
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return Fail(Errorf("read {}: file is larger than {} bytes", loc->path, limit));
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // One byte of room beyond the size seen: a file that grew is noticed.
    if (got == out.size()) {
      if (out.size() > limit) return Fail(Errorf("read {}: file is larger than {} bytes", loc->path, limit));
      // The buffer may reach one byte past the limit. With a limit of 100 and a file of 100 bytes
      // it grows to 101 and the next read returns 0; if the file has grown, byte 101 arrives and
      // the check above fails the read.
      out.resize(std::min(limit + 1, out.size() + 65536));
    }
    ssize_t n = read(fd->Get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", loc->path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return Fail(Errorf("read {}: file is larger than {} bytes", loc->path, limit));
  out.resize(got);
  return out;
}

// Splits off the last name and opens only its parent, so the entry itself is never resolved.
// "a/b/f" gives the parent "a/b" and the name "f"; a lone "f" gives ".".
Result<void> Remove(const constant::Path& allowed, std::string_view path) {
  auto loc = Locate(allowed, path);
  if (!loc) return Fail(loc.error());
  // The relative part "." means an allowed directory itself, which has no name to remove beneath
  // the root.
  if (loc->rel == ".") return Fail(allowed.ErrNotSafePath(loc->path));
  const auto slash = loc->rel.rfind('/');
  Location parent = *loc;
  parent.rel = slash == std::string::npos ? "." : loc->rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? loc->rel : loc->rel.substr(slash + 1);
  auto dir = OpenAt(parent, "remove", O_PATH | O_DIRECTORY);
  if (!dir) {
    // Without its parent directory the target cannot exist either, so there is nothing left to do.
    if (dir.error().Code() == std::errc::no_such_file_or_directory ||
        dir.error().Code() == std::errc::not_a_directory)
      return {};
    return Fail(dir.error());
  }
  struct stat st {};
  // Looks at the entry itself, so a link to a directory goes to the unlink below and not to
  // RemoveTree.
  if (fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("stat", loc->path, errno));
  }
  if (S_ISDIR(st.st_mode)) return RemoveTree(dir->Get(), name, loc->path);
  // A link is removed itself, never what it points to.
  if (unlinkat(dir->Get(), name.c_str(), 0) != 0 && errno != ENOENT) return Fail(SysError("remove", loc->path, errno));
  return {};
}

}  // namespace zentra::component::safefile
