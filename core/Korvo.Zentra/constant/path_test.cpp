/*
 * Exercises the path object that resolves names against a home directory, decides which paths are
 * allowed and finds geodata files, plus the free functions for cleaning, joining and testing
 * paths. The string checks run on literal paths, while the tests for environment settings and
 * geodata build a temporary tree and remove it at the end. Those trees carry the process id in
 * their name, so parallel runs do not share one.
 */
#include "constant/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zentra::constant {
namespace {

namespace fs = std::filesystem;

TEST(Path, SafePaths) {
  Path p("/h", {}, false);
  struct Case {
    std::string in, resolved;
    bool safe;
  };
  // "/hx/file" starts with the text "/h" but is refused, so the check works on whole path
  // elements. Resolve cleans a relative input after joining ("../x" gives "/x") but returns an
  // absolute one unchanged, as with "/h/a/../b", which still counts as safe because it cleans to
  // "/h/b".
  const Case cases[] = {
      {"sub/file", "/h/sub/file", true}, {"../x", "/x", false},     {"/h", "/h", true},
      {"/h/", "/h/", true},              {"/hx/file", "/hx/file", false}, {"", "/h", true},
      {"/h/../etc", "/h/../etc", false}, {"/h/a/../b", "/h/a/../b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.Resolve(c.in), c.resolved) << c.in;
    EXPECT_EQ(p.IsSafePath(c.in), c.safe) << c.in;
  }
  Path with_extra("/h", {"/a", "rel"}, false);
  EXPECT_TRUE(with_extra.IsSafePath("/a/b"));
  EXPECT_FALSE(with_extra.IsSafePath("/rel/b"));  // a relative entry never matches an absolute path
  // The third argument switches the check off, so a path outside the home passes.
  EXPECT_TRUE(Path("/h", {}, true).IsSafePath("/etc/passwd"));
}

TEST(Path, FromEnv) {
  auto tmp = fs::temp_directory_path() / ("zentra-path-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "user");
  PathEnv env;
  env.user_home = (tmp / "user").string();
  // Entries are split at the colon and trimmed, and the blank one in the middle is dropped,
  // leaving "/a" and "/b".
  env.safe_paths = " /a : : /b ";
  env.skip_safe_path_check = "yes";
  Path p = Path::FromEnv(env);
  EXPECT_EQ(p.HomeDir(), (tmp / "user/.config/halvex").string());
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(p.IsSafePath("/etc/x"));  // "yes" is no boolean text

  env.xdg_config_home = (tmp / "xdg").string();
  env.skip_safe_path_check = "TRUE";
  Path x = Path::FromEnv(env);
  EXPECT_EQ(x.HomeDir(), (tmp / "xdg/halvex").string());
  EXPECT_TRUE(x.IsSafePath("/etc/x"));

  // The XDG variable is still set here, so this step must follow the XDG check above: once the
  // directory exists, it wins.
  fs::create_directories(tmp / "user/.config/halvex");  // existing: XDG ignored
  EXPECT_EQ(Path::FromEnv(env).HomeDir(), (tmp / "user/.config/halvex").string());

  // Without a user home the working directory takes its place, and the config name stays relative
  // instead of being joined to it.
  PathEnv no_home;
  no_home.working_dir = "/w";
  EXPECT_EQ(Path::FromEnv(no_home).HomeDir(), "/w/.config/halvex");
  EXPECT_EQ(Path::FromEnv(no_home).Config(), "config.yaml");
  fs::remove_all(tmp);
}

TEST(Path, ErrNotSafePath) {
  Path p("/h", {"/a"}, false);
  Error e = p.ErrNotSafePath("/x");
  // The home directory comes first in the list of allowed paths, before the extra entries.
  EXPECT_EQ(e.Text(), "path is not subpath of home directory or SAFE_PATHS: /x \n allowed paths: [/h /a]");
  const auto* d = e.As<ErrNotSafePath>();
  // Must be an assertion that stops the test, since the next lines dereference the pointer.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Path, "/x");
  EXPECT_EQ(d->SafePaths, (std::vector<std::string>{"/h", "/a"}));
}

TEST(Path, GetPathByHashAndSetHome) {
  Path p("/h", {}, false);
  // The key does not appear in the path as text; "abc" becomes 32 hex digits below the named
  // folder.
  EXPECT_EQ(p.GetPathByHash("rules", "abc"), "/h/rules/900150983cd24fb0d6963f7d28e17f72");
  p.SetHomeDir("/other");
  EXPECT_EQ(p.Resolve("x"), "/other/x");
}

TEST(Path, GeodataLookups) {
  auto home = fs::temp_directory_path() / ("zentra-geo-" + std::to_string(::getpid()));
  fs::create_directories(home / "geosite.dat");  // a directory never counts
  // Names match whatever their case, and the results below keep the spelling found on disk.
  for (const char* f : {"geoip.db", "COUNTRY.MMDB", "asn.MMDB", "geoIP.DAT"}) std::ofstream(home / f) << "x";
  Path p(home.string(), {}, false);
  EXPECT_EQ(p.MMDB(), (home / "COUNTRY.MMDB").string());
  EXPECT_EQ(p.GeoIPFileName(), "COUNTRY.MMDB");
  EXPECT_EQ(p.ASN(), (home / "asn.MMDB").string());
  EXPECT_EQ(p.ASNFileName(), "asn.MMDB");
  EXPECT_EQ(p.GeoIP(), (home / "geoIP.DAT").string());
  // Only a directory has this name, so the lookup falls back to the default name under the home,
  // though no such file exists.
  EXPECT_EQ(p.GeoSite(), (home / "GeoSite.dat").string());
  EXPECT_EQ(p.GeoSiteFileName(), "GeoSite.dat");
  fs::remove_all(home);

  // With no home directory to list, even GeoSite gives an empty string instead of its default
  // name.
  Path missing("/nonexistent-zentra-home", {}, false);
  EXPECT_EQ(missing.MMDB(), "");
  EXPECT_EQ(missing.ASN(), "");
  EXPECT_EQ(missing.GeoIP(), "");
  EXPECT_EQ(missing.GeoSite(), "");
}

TEST(Path, CleanAndJoin) {
  struct Case {
    std::string in, want;
  };
  // In "a//b/./c/.." the empty and "." elements vanish and ".." cancels "c", leaving "a/b". A
  // rooted path drops a leading "..", a relative one keeps it.
  const Case cases[] = {{"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../../a", "../../a"},
                        {"a/../..", ".."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"/h", "", "x/"}), "/h/x");
  // Joining nothing but empty elements gives "", not the "." that cleaning an empty path gives.
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(Path, IsLocal) {
  struct Case {
    const char* in;
    bool want;
  };
  // What counts is whether the path climbs above its start: "a/.." ends exactly there and is
  // local, "a/../../b" goes one step higher and is not. "..ui" is an ordinary name.
  const Case cases[] = {{"", false},    {"/ui", false},      {"..", false},      {"../ui", false},
                        {"a/../..", false}, {"a/../../b", false}, {"ui", true},       {"./ui", true},
                        {"a/..", true},  {"a/../b", true},    {"..ui", true},     {"ui/", true}};
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zentra::constant
