/*
 * Checks the path texts built from made-up directories, so the results do not depend on the
 * machine and no file is written.
 */
#include "app/common/path.h"

#include <gtest/gtest.h>

namespace app::common {
namespace {

// The blanks in two of the directories show that paths are joined as they are, without quoting or
// escaping.
const AppPath kPaths({"/home/u/Library/Application Support/app", "/home/u/Downloads", "/opt/My App"});
const std::string kHome = "/home/u/Library/Application Support/app";

TEST(AppPathTest, NamesTheAppFiles) {
  EXPECT_EQ(kPaths.profilesPath(), kHome + "/profiles");
  EXPECT_EQ(kPaths.getProfilePath("data"), kHome + "/profiles/data.yaml");
  EXPECT_EQ(kPaths.getProvidersDirPath("p1"), kHome + "/profiles/providers/p1");
  // MD5 of "abc"
  EXPECT_EQ(kPaths.getProvidersFilePath("p1", "proxies", "abc"),
            kHome + "/profiles/providers/p1/proxies/900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(kPaths.configFilePath(), kHome + "/config.json");
  EXPECT_EQ(kPaths.lockFilePath(), kHome + "/QuarnCore.lock");
  EXPECT_EQ(kPaths.downloadDirPath(), "/home/u/Downloads");
  EXPECT_EQ(kPaths.corePath(), "/opt/My App/QuarnCore");
}

TEST(AppPathTest, ProviderFilesFollowTheUrl) {
  const auto a = kPaths.getProvidersFilePath("p", "rules", "https://x.test/a");
  EXPECT_EQ(a, kPaths.getProvidersFilePath("p", "rules", "https://x.test/a"));
  EXPECT_NE(a, kPaths.getProvidersFilePath("p", "rules", "https://x.test/b"));
}

TEST(AppPathTest, ValidationFilesAreFresh) {
  const auto a = kPaths.validateFilePath();
  const auto b = kPaths.validateFilePath();
  // Both results are dereferenced below, so an error has to end the test here.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(kHome + "/temp/validate"));
  EXPECT_TRUE(a->ends_with(".yaml"));
}

TEST(AppPathTest, RefusesUnsafeNames) {
  // Covers the empty name, double dots alone and inside a name, both kinds of slash, a blank and a
  // non-ASCII letter.
  for (const char* id : {"", "..", "a..b", "../x", "a/b", "a b", "x\\y", "\xC3\xA9"}) {
    EXPECT_FALSE(kPaths.getProfilePath(id)) << id;
    EXPECT_FALSE(kPaths.getProvidersDirPath(id)) << id;
  }
  // The id is a good one, so only the kind can cause the refusal.
  EXPECT_FALSE(kPaths.getProvidersFilePath("ok", "../rules", "u"));
  EXPECT_TRUE(kPaths.getProfilePath("1712.abc_D-e"));
}

TEST(AppPathTest, UnknownDirectoriesAreErrors) {
  const AppPath none({"", "", "/bin"});
  EXPECT_FALSE(none.homeDirPath());
  // "data" is a valid id; the error comes up from the missing home directory.
  EXPECT_FALSE(none.getProfilePath("data"));
  EXPECT_FALSE(none.downloadDirPath());
}

}  // namespace
}  // namespace app::common
