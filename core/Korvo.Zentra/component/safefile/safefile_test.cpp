/*
 * Runs path-checked reads, removals and opens against a throwaway tree on the real file system.
 * The fixture builds an allowed home, a sibling directory outside it, and links, a fifo and an
 * oversized file inside the home, then deletes the whole tree after the test, so a test may
 * destroy files freely. Outcomes are judged by the returned contents, by the start of the error
 * text and by what is still on disk afterwards.
 */
#include "component/safefile/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zentra::component::safefile {
namespace {

namespace fs = std::filesystem;

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/safefile-XXXXXX";
    base_ = mkdtemp(tmpl);
    home_ = base_ + "/home";
    outside_ = base_ + "/outside";
    // The directories come first because `Write` opens files through `ofstream`, which creates no
    // missing parents.
    fs::create_directories(home_ + "/sub");
    fs::create_directories(outside_);
    Write(home_ + "/a.yaml", "a: 1\n");
    Write(outside_ + "/secret.yaml", "secret: 1\n");
    Write(outside_ + "/keep.txt", "keep");
    fs::create_directory_symlink(outside_, home_ + "/link");
    fs::create_symlink(outside_ + "/secret.yaml", home_ + "/s.yaml");
    // A relative target is resolved from the directory holding the link, so this one climbs from
    // home to base_ and down into outside.
    fs::create_symlink("../outside/secret.yaml", home_ + "/rel-out.yaml");
    fs::create_symlink("a.yaml", home_ + "/sub/../inside.yaml");
    fs::create_symlink("/dev/zero", home_ + "/zero");
    // No test opens the write end, so a plain blocking read-only open of this fifo would hang
    // instead of failing.
    mkfifo((home_ + "/fifo").c_str(), 0600);
    // One byte above the default limit: 64 << 20 is 67108864, and `ftruncate` sets the size to
    // 67108865 without writing any data.
    int fd = open((home_ + "/big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, (64 << 20) + 1), 0);
    close(fd);
  }
  void TearDown() override { fs::remove_all(base_); }
  static void Write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  // Home is the one permitted root here: the list of extra paths is empty, and false leaves the
  // check switched on.
  constant::Path Allowed() const { return constant::Path(home_, {}, false); }

  std::string base_, home_, outside_;
};

TEST_F(SafeFileTest, ReadsOnlyRegularFilesBeneathTheAllowedDirectory) {
  // In the NUL case the explicit length 34 is 7 bytes for /a.yaml, 1 for the NUL and 26 for the
  // rest. Without it the string would end at the NUL and the case would simply read a.yaml.
  struct Case {
    std::string path;
    std::string want;  // contents, or the start of the error
  } cases[] = {
      {home_ + "/a.yaml", "a: 1\n"},
      {home_ + "/inside.yaml", "a: 1\n"},  // a relative link that stays inside
      {home_ + "/sub/../a.yaml", "a: 1\n"},
      {home_ + "/s.yaml", "open " + home_ + "/s.yaml: the path leads outside"},
      {home_ + "/rel-out.yaml", "open " + home_ + "/rel-out.yaml: the path leads outside"},
      {home_ + "/link/secret.yaml", "open " + home_ + "/link/secret.yaml: the path leads outside"},
      {home_ + "/zero", "open " + home_ + "/zero: the path leads outside"},
      {home_ + "/fifo", "read " + home_ + "/fifo: not a regular file"},
      {home_ + "/sub", "read " + home_ + "/sub: not a regular file"},
      {home_ + "/big", "read " + home_ + "/big: file is larger than 67108864 bytes"},
      {home_ + "/missing", "stat " + home_ + "/missing: no such file or directory"},
      {"a.yaml", "path is not absolute: a.yaml"},
      {home_ + std::string("/a.yaml\0/../../outside/secret.yaml", 34), "path contains a NUL byte"},
      {outside_ + "/secret.yaml", "path is not subpath of home directory or SAFE_PATHS"},
      {home_ + "/../outside/secret.yaml", "path is not subpath of home directory or SAFE_PATHS"},
  };
  const auto allowed = Allowed();
  for (const auto& c : cases) {
    auto r = ReadFile(allowed, c.path);
    // Contents must match in full, while an error needs to match from its first character only. A
    // case that should fail but succeeds is caught as well, since its contents differ from the
    // expected error text.
    if (r) EXPECT_EQ(*r, c.want) << c.path;
    else EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.path << ": " << r.error().Text();
  }
  // The file holds 5 bytes, so a caller's limit of 3 refuses it and replaces the default in the
  // message.
  auto small = ReadFile(allowed, home_ + "/a.yaml", 3);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "read " + home_ + "/a.yaml: file is larger than 3 bytes");
}

TEST_F(SafeFileTest, SafePathsAndTheSwitchedOffCheck) {
  // Listing outside_ as an extra path makes the file readable by its direct name, which the first
  // test refuses.
  auto with_safe = constant::Path(home_, {outside_}, false);
  EXPECT_EQ(ReadFile(with_safe, outside_ + "/secret.yaml").value_or(""), "secret: 1\n");
  // Beneath its own allowed directory, a link out of the home still fails.
  EXPECT_FALSE(ReadFile(with_safe, home_ + "/s.yaml"));
  // With true as the last argument, the link that was refused above is followed to its target.
  auto unchecked = constant::Path(home_, {}, true);
  EXPECT_EQ(ReadFile(unchecked, home_ + "/s.yaml").value_or(""), "secret: 1\n");
  EXPECT_FALSE(ReadFile(unchecked, home_ + "/zero"));  // still not a regular file
}

TEST_F(SafeFileTest, RemoveNeverReachesThroughLinks) {
  const auto allowed = Allowed();
  // Through a link to a directory outside: refused, the target stays.
  auto through = Remove(allowed, home_ + "/link/keep.txt");
  ASSERT_FALSE(through);
  EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
  // A tree holding links: the links go, what they point to stays.
  fs::create_directories(home_ + "/tree/deep/er");
  // The link sits two levels down, so the removal meets it while descending; following it would
  // delete keep.txt.
  fs::create_directory_symlink(outside_, home_ + "/tree/deep/out");
  Write(home_ + "/tree/deep/er/f", "x");
  auto tree = Remove(allowed, home_ + "/tree");
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_FALSE(fs::exists(home_ + "/tree"));
  EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
  // A link itself is removed, not its target.
  ASSERT_TRUE(Remove(allowed, home_ + "/link"));
  EXPECT_FALSE(fs::is_symlink(home_ + "/link"));
  EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
  ASSERT_TRUE(Remove(allowed, home_ + "/a.yaml"));
  EXPECT_FALSE(fs::exists(home_ + "/a.yaml"));
  // Nothing there is success; the home itself and outside paths are refused.
  EXPECT_TRUE(Remove(allowed, home_ + "/missing/x"));
  EXPECT_FALSE(Remove(allowed, home_));
  // A trailing slash must not disguise the home as something beneath it.
  EXPECT_FALSE(Remove(allowed, home_ + "/"));
  EXPECT_FALSE(Remove(allowed, outside_ + "/keep.txt"));
  // The length 4 keeps the NUL and the y. Cut at the NUL, the path would name a missing file,
  // which counts as success.
  EXPECT_FALSE(Remove(allowed, home_ + std::string("/x\0y", 4)));
  EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
}

TEST_F(SafeFileTest, OpenGivesTheCheckedFile) {
  auto fd = Open(Allowed(), home_ + "/a.yaml", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().Text();
  char buf[8] = {};
  // The buffer is larger than the file, so a result of 5 means the whole of a.yaml came through
  // the descriptor.
  EXPECT_EQ(read(fd->Get(), buf, sizeof buf), 5);
  // keep.txt exists and is readable, so the refusal comes from the path leading through a link and
  // not from a missing file.
  EXPECT_FALSE(Open(Allowed(), home_ + "/link/keep.txt", O_RDONLY));
}

}  // namespace
}  // namespace zentra::component::safefile
