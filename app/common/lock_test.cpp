#include "app/common/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <filesystem>

namespace app::common {
namespace {

using Outcome = LockAttempt::Outcome;

// Forks a process that takes the lock, optionally starts a long-lived child
// of its own, reports and then waits to be killed.
struct Holder {
  pid_t pid = -1;
  pid_t grandchild = -1;

  static Holder start(const std::string& path, bool spawnChild) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Holder h;
    h.pid = ::fork();
    if (h.pid == 0) {
      ::close(fds[0]);
      SingleInstanceLock lock;
      pid_t msg[2] = {lock.acquire(path).acquired() ? 1 : 0, -1};
      if (spawnChild) {
        // The write end closes on exec, so end of file means the child has exec'd.
        int sync[2];
        if (::pipe2(sync, O_CLOEXEC) != 0) ::_exit(1);
        msg[1] = ::fork();
        if (msg[1] == 0) {
          ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        ::close(sync[1]);
        char c;
        while (::read(sync[0], &c, 1) > 0) {
        }
      }
      (void)!::write(fds[1], msg, sizeof msg);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t msg[2] = {0, -1};
    EXPECT_EQ(::read(fds[0], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
    ::close(fds[0]);
    EXPECT_EQ(msg[0], 1);
    h.grandchild = msg[1];
    return h;
  }

  void kill() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

class LockTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::string path() const { return dir.filePath("QuarnCore.lock").toStdString(); }
};

TEST_F(LockTest, SecondProcessWaitsUntilTheFirstIsKilled) {
  Holder first = Holder::start(path(), false);
  {
    SingleInstanceLock second;
    EXPECT_EQ(second.acquire(path()).outcome, Outcome::heldElsewhere);
  }
  first.kill();
  SingleInstanceLock third;
  EXPECT_EQ(third.acquire(path()).outcome, Outcome::acquired);
  EXPECT_TRUE(std::filesystem::exists(path()));
}

TEST_F(LockTest, ChildProcessesDoNotKeepTheLock) {
  Holder first = Holder::start(path(), true);
  first.kill();  // its child `sleep` still runs
  SingleInstanceLock next;
  EXPECT_EQ(next.acquire(path()).outcome, Outcome::acquired);
  ::kill(first.grandchild, SIGKILL);
}

TEST_F(LockTest, ExitStatusOnlyZeroForAnotherInstance) {
  SingleInstanceLock held;
  ASSERT_TRUE(held.acquire(path()).acquired());
  SingleInstanceLock other;
  const LockAttempt busy = other.acquire(path());
  EXPECT_EQ(busy.outcome, Outcome::heldElsewhere);
  EXPECT_EQ(exitStatusForLock(busy), 0);

  // A first start makes the home directory, private to the user.
  SingleInstanceLock fresh;
  const std::string home = dir.filePath("missing/dir").toStdString();
  EXPECT_TRUE(fresh.acquire(home + "/QuarnCore.lock").acquired());
  EXPECT_EQ(std::filesystem::status(home).permissions(), std::filesystem::perms::owner_all);

  // A home that cannot be made fails the start with status 1.
  const LockAttempt broken = other.acquire(path() + "/under-a-file/QuarnCore.lock");
  EXPECT_EQ(broken.outcome, Outcome::failed);
  EXPECT_NE(broken.error.find("cannot create"), std::string::npos);
  EXPECT_EQ(exitStatusForLock(broken), 1);
  EXPECT_EQ(exitStatusForLock({Outcome::acquired, {}}), std::nullopt);
}

}  // namespace
}  // namespace app::common
