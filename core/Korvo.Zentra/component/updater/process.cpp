/*
 * Records the executable's path and command line from /proc while the program loads, and later
 * uses them to replace the process image. ReadStart fills one record, which Start keeps for the
 * life of the process and the accessors read. Reexec copies the arguments from it, marks the open
 * descriptors close-on-exec and then calls execve.
 */
#include "component/updater/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace zentra::component::updater {
namespace {

struct StartRecord {
  std::string exe;
  std::string exe_error;
  std::vector<std::string> args;
};

StartRecord ReadStart() {
  StartRecord r;
  char buf[4096];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    r.exe.assign(buf, static_cast<std::size_t>(n));
    // The file may already be gone (replaced before we looked): that path
    // is still the one we started from.
    constexpr std::string_view kDeleted = " (deleted)";
    if (r.exe.ends_with(kDeleted)) r.exe.resize(r.exe.size() - kDeleted.size());
  }
  if (r.exe.empty() || r.exe.front() != '/') {
    r.exe.clear();
    r.exe_error = "cannot find executable path";
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // Each argument ends in a null: "app\0\0-d\0" gives "app", "" and "-d", so empty arguments keep
  // their place.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    r.args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return r;
}

// Read before main runs, while the file is still the one that started.
const StartRecord& Start() {
  static const StartRecord record = ReadStart();
  return record;
}
// Forces the read during static initialization; otherwise it would wait for the first caller,
// which may come after the file was replaced.
[[maybe_unused]] const StartRecord& g_start_at_load = Start();

}  // namespace

Result<std::string> ExecutablePath() {
  if (!Start().exe_error.empty()) return Fail(Error(Start().exe_error));
  return Start().exe;
}

const std::vector<std::string>& StartArguments() { return Start().args; }

void CloseOnExecAll() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels: walk the open descriptors.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    // atoi turns "." and ".." into 0, which the first test drops. The descriptor of this listing
    // is left to closedir.
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(d);
}

Error Reexec(const std::string& path) {
  // A copy, because execve wants writable char pointers; it must outlive argv, which points into
  // it.
  std::vector<std::string> args = StartArguments();
  if (args.empty()) args.push_back(path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CloseOnExecAll();
  ::execve(path.c_str(), argv.data(), environ);
  return Error(std::strerror(errno));
}

}  // namespace zentra::component::updater
