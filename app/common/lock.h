#pragma once

// Only one copy of the app runs per user: the first holds an advisory lock on
// "QuarnCore.lock" until it ends.

#include <optional>
#include <string>

namespace app::common {

/// What taking the lock came to.
struct LockAttempt {
  enum class Outcome { acquired, heldElsewhere, failed };
  Outcome outcome = Outcome::failed;
  std::string error;  // why it failed, for `failed`

  bool acquired() const { return outcome == Outcome::acquired; }
};

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  /// Creates the file (and its directory, private to the user) when missing, opens it for writing (truncated) and takes
  /// an exclusive, non-blocking lock on it, kept while this object lives. The
  /// handle is not inherited by child processes, so the engine never keeps the lock.
  LockAttempt acquire(const std::string& path);
  /// The same on `lockFilePath` of the app's paths.
  LockAttempt acquire();

 private:
  int fd_ = -1;
};

/// The exit status for a start-up whose lock attempt was not granted: 0 when
/// another copy runs; 1, after logging why, for any other failure; none to go on.
std::optional<int> exitStatusForLock(const LockAttempt& attempt);

/// The process-wide lock.
SingleInstanceLock& singleInstanceLock();

}  // namespace app::common
