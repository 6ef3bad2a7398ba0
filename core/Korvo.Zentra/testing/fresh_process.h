#pragma once
// For tests of state the engine keeps for the whole life of its process (a
// warning given once, the databases marked in use, a file checked once): the
// check runs in a new start of the test program that runs only the current
// test, so that the tests before it in the same program, or an earlier
// repeat of it, cannot have spent that state.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zentra::testing {

namespace detail {
// Kills and reaps every child of this process: the peer programs that a
// process ended without its destructors would leave running, holding the
// descriptors they inherited.
inline void EndChildren() {
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string rest = stat.substr(close + 4);
    if (rest.substr(0, rest.find(' ')) != self) continue;
    const pid_t pid = std::atoi(name.c_str());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}
}  // namespace detail

/// Runs `body` in a new process that starts this test program over and runs
/// only the current test up to this call (its set-up and the steps before run
/// again there). A failed expectation in `body` fails the test, with the new
/// process's output. The new process ends without destructors, so it kills
/// the peer programs it started before it goes.
template <class F>
void InFreshProcess(F&& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        detail::EndChildren();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace zentra::testing
