// One test program holds the tests of several packages. "--package=<dir>"
// runs only the tests defined in the sources of that directory (and, with
// --gtest_filter, only those of them the filter also names), so each
// package remains its own test in CTest. Without it every test runs.

#include "testing/main/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/coro/io_pool.h"
#include "common/coro/worker.h"

namespace zentra::testing::main {
namespace {

namespace fs = std::filesystem;

fs::path& SelectedDir() {
  static fs::path dir;
  return dir;
}

// The directory of a source as the compiler named it: a relative name is
// relative to the build directory, where every unit is compiled.
fs::path DirOf(std::string_view file) {
  fs::path p{std::string(file)};
  if (p.is_relative()) p = fs::path(QUARN_BUILD_DIR) / p;
  return p.lexically_normal().parent_path();
}

// A suite name is the package's own: the filter selects tests by name, so
// one suite in two packages would run the tests of both under each.
bool SuitesStayInTheirPackage() {
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    const fs::path first = DirOf(suite.GetTestInfo(0)->file());
    for (int j = 1; j < suite.total_test_count(); ++j) {
      const fs::path dir = DirOf(suite.GetTestInfo(j)->file());
      if (dir == first) continue;
      std::fprintf(stderr, "test suite %s is defined in %s and in %s; give one of them another name\n",
                   suite.name(), first.c_str(), dir.c_str());
      return false;
    }
  }
  return true;
}

// Narrows the filter to the selected package's tests: every other suite
// joins the filter's negative patterns (a suite lies in one package, see
// above), so GoogleTest still matches what the caller's filter names. False
// when the package defines no tests, which is a fault of the build, not a
// pass.
bool SelectPackage() {
  const std::string filter = GTEST_FLAG_GET(filter);
  const std::size_t dash = filter.find('-');
  std::string positive = filter.substr(0, dash);
  std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
  if (positive.empty()) positive = std::string(1, '*');
  const auto& unit = *::testing::UnitTest::GetInstance();
  int defined = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    if (DirOf(suite.GetTestInfo(0)->file()) == SelectedDir()) {
      defined += suite.total_test_count();
      continue;
    }
    if (!negative.empty()) negative += ':';
    negative += std::string(suite.name()) + ".*";
  }
  if (defined == 0) {
    std::fprintf(stderr, "no tests are defined in %s\n", SelectedDir().c_str());
    return false;
  }
  GTEST_FLAG_SET(filter, positive + "-" + negative);
  return true;
}

}  // namespace

bool Selected(std::string_view file) {
  return SelectedDir().empty() || DirOf(file) == SelectedDir();
}

}  // namespace zentra::testing::main

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  constexpr std::string_view kFlag = "--package=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kFlag)) continue;
    auto dir = std::filesystem::path(arg.substr(kFlag.size())).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    zentra::testing::main::SelectedDir() = dir;
  }
  if (!zentra::testing::main::SuitesStayInTheirPackage()) return 1;
  if (!zentra::testing::main::SelectedDir().empty() && !zentra::testing::main::SelectPackage()) return 1;
  const int failed = RUN_ALL_TESTS();
  // The engine's I/O and worker threads stop before the static objects go,
  // also those made after the pools started.
  zentra::common::coro::IoPool::StopThreads();
  zentra::common::coro::StopWorkers();
  return failed;
}
