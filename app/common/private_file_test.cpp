/*
 * Takes one file through a first write, a replacement and two refused writes, checking content,
 * permissions and leftovers in a scratch directory.
 */
#include "app/common/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace app::common {
namespace {

namespace fs = std::filesystem;

unsigned mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PrivateFileTest, WritesWholeFilesPrivatelyAndReplacesInPlace) {
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id left.
  const fs::path base = fs::temp_directory_path() / ("private-file-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  const fs::path home = base / "home";
  fs::create_directories(home);
  // Set wider than 0700 on purpose, so that the narrowing has something to do.
  fs::permissions(home, fs::perms(0755));

  const fs::path file = home / "profiles" / "a.yaml";
  ASSERT_EQ(writePrivateFile(file.string(), "first", home.string()), "");
  EXPECT_EQ(read(file), "first");
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(home / "profiles"), 0700u);
  EXPECT_EQ(mode(home), 0700u);  // narrowed

  ASSERT_EQ(writePrivateFile(file.string(), "second", home.string()), "");
  EXPECT_EQ(read(file), "second");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "profiles"), fs::directory_iterator()), 1);

  // The path is beside the home directory, so it is refused before anything is written.
  EXPECT_NE(writePrivateFile((base / "elsewhere.txt").string(), "x", home.string()), "");
  EXPECT_FALSE(fs::exists(base / "elsewhere.txt"));
  // A directory in the way fails the write and leaves it alone.
  fs::create_directories(home / "dir.json");
  // A file cannot be renamed over a directory, so this fails at the last step.
  EXPECT_NE(writePrivateFile((home / "dir.json").string(), "x", home.string()), "");
  EXPECT_TRUE(fs::is_directory(home / "dir.json"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace app::common
