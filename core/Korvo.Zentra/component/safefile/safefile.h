#pragma once
// Files named from outside (by the app over its socket, or by a
// configuration) are opened beneath the directory that allowed them: the path
// is checked once, lexically, against the home directory and SAFE_PATHS, and
// then resolved by the kernel beneath that directory (openat2 with
// RESOLVE_BENEATH, or a walk that opens each component with O_NOFOLLOW where
// openat2 is missing), so that a symbolic link cannot lead the operation
// anywhere the check did not allow. Only regular files are read, opened
// without blocking (a FIFO or a device never stalls the reader) and up to a
// size bound.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "constant/path.h"

namespace zentra::component::safefile {

/// The largest file `ReadFile` reads by default.
inline constexpr std::size_t kMaxFileSize = 64u << 20;

/// An open descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Opens an absolute path beneath the allowed directory that holds it, with
/// `flags` (O_CLOEXEC and O_NOCTTY are always added). Refuses relative
/// paths, paths with a NUL byte and paths outside the home directory and
/// SAFE_PATHS (with the path object's own error), and any link that leads
/// out of the allowed directory.
Result<Fd> Open(const constant::Path& allowed, std::string_view path, int flags);

/// The contents of a regular file opened as `Open` does: anything else (a
/// directory, FIFO, socket or device) fails before a byte is read, as does a
/// file larger than `limit`.
Result<std::string> ReadFile(const constant::Path& allowed, std::string_view path,
                             std::size_t limit = kMaxFileSize);

/// Removes a file, a link (never what it points to) or a directory tree,
/// found as `Open` finds it, without following any link inside the tree.
/// Nothing there is success. The allowed directories themselves are refused.
Result<void> Remove(const constant::Path& allowed, std::string_view path);

}  // namespace zentra::component::safefile
