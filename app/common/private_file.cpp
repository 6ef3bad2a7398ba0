/*
 * Replaces a file in steps that each return an error text on failure: check that the path lies
 * under the root, make the directories, fill and sync a temporary file, rename it. Until the
 * rename the old file is untouched.
 */
#include "app/common/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace app::common {
namespace {

namespace fs = std::filesystem;

// Call it before any cleanup, since close and unlink can overwrite errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

/// Makes `dir` (0700) when missing; a directory there already is left as it is.
std::string makePrivateDir(const fs::path& dir) {
  // EEXIST also comes back for a plain file, hence the directory check that follows.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errnoText("cannot read " + dir.string());
    if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a directory";
    return {};
  }
  return errnoText("cannot make " + dir.string());
}

}  // namespace

std::string writePrivateFile(const std::string& path, const QByteArray& bytes, const std::string& privateRoot) {
  const fs::path file(path);
  const fs::path root = fs::path(privateRoot).lexically_normal();
  const fs::path parent = file.parent_path().lexically_normal();
  const auto rel = parent.lexically_relative(root);
  // For root /h, a parent /h/a gives "a" and passes, while /x gives "../x" and is refused.
  if (privateRoot.empty() || rel.empty() || *rel.begin() == "..") return path + " is outside " + privateRoot;

  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (auto e = makePrivateDir(root); !e.empty()) return e;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) {
    return errnoText("cannot narrow " + root.string());
  }
  fs::path at = root;
  for (const auto& part : rel) {
    // A file directly in the root gives ".", which adds no directory.
    if (part == ".") continue;
    at /= part;
    if (auto e = makePrivateDir(at); !e.empty()) return e;
  }

  std::string temp = (parent / ("." + file.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // The name has to be a writable buffer, as mkstemp replaces the X's in it.
  const int fd = ::mkstemp(name.data());  // 0600
  if (fd < 0) return errnoText("cannot write " + path);
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = errnoText("cannot write " + path);
      ::close(fd);
      ::unlink(name.data());
      return e;
    }
    // A write may take only part of the data, so the next one continues after it.
    data += n;
    left -= n;
  }
  // Synced before the rename, so the new name does not appear ahead of its data.
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) {
    std::string e = errnoText("cannot write " + path);
    ::unlink(name.data());
    return e;
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    std::string e = errnoText("cannot replace " + path);
    ::unlink(name.data());
    return e;
  }
  return {};
}

}  // namespace app::common
