/*
 * Takes an advisory `flock` on a file and turns the outcome into an exit status. The lock belongs
 * to the open descriptor in `fd_`, not to the file's existence or content, so a file left behind
 * by an ended process does not block the next start. The attempt returned by `acquire` goes to
 * `exitStatusForLock`, which decides whether start-up goes on.
 */
#include "app/common/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/common/path.h"
#include "app/common/print.h"

namespace app::common {
namespace {

std::string errnoText(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

}  // namespace

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

LockAttempt SingleInstanceLock::acquire(const std::string& path) {
  // An object that already holds a lock reports success without looking at `path`.
  if (fd_ >= 0) return {LockAttempt::Outcome::acquired, {}};
  // On the first start the home directory does not exist yet; it is made private to the user.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // `create_directories` returns true only when it made the directory, so one that already exists
  // keeps its permissions.
  if (!dir.empty() && std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return {LockAttempt::Outcome::failed, "cannot create " + dir.string() + ": " + ec.message()};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {LockAttempt::Outcome::failed, errnoText("cannot open the lock file", path, errno)};
  int rc;
  do {
    // Non-blocking, so a lock held elsewhere is reported at once; only an interruption by a signal
    // is retried.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because `close` may overwrite `errno`.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK || err == EAGAIN) return {LockAttempt::Outcome::heldElsewhere, {}};
    return {LockAttempt::Outcome::failed, errnoText("cannot lock", path, err)};
  }
  fd_ = fd;
  return {LockAttempt::Outcome::acquired, {}};
}

LockAttempt SingleInstanceLock::acquire() {
  auto path = appPath().lockFilePath();
  if (!path) return {LockAttempt::Outcome::failed, path.error()};
  return acquire(*path);
}

std::optional<int> exitStatusForLock(const LockAttempt& attempt) {
  switch (attempt.outcome) {
    case LockAttempt::Outcome::acquired: return std::nullopt;
    case LockAttempt::Outcome::heldElsewhere:
      commonPrint().log("another instance is running");
      return 0;
    case LockAttempt::Outcome::failed: break;
  }
  commonPrint().log("single instance lock failed: " + attempt.error, enums::LogLevel::error);
  return 1;
}

SingleInstanceLock& singleInstanceLock() {
  static SingleInstanceLock instance;
  return instance;
}

}  // namespace app::common
