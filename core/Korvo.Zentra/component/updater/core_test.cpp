/*
 * Runs the self-updater end to end against a local HTTPS file server, and its unpacking step
 * directly on archives built by the tests. The fixture points the release settings at the server,
 * puts a fake executable in a scratch folder and logs signing calls there. A test publishes a
 * version file and a package, runs an update and then checks the files left on disk and the paths
 * requested. The server and its log are shared by the suite, so a test compares only what the log
 * gained since its own snapshot.
 */
#include "component/updater/core.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "component/updater/files_server_testing.h"
#include "component/updater/package_testing.h"
#include "testing/io_loop.h"

namespace zentra::component::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The mask can be read only by setting it, so it is zero for a moment; no other thread should
// create files meanwhile.
mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string SlurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The leading slash is needed: Put joins the path straight onto the served root, and the request
// log is compared with it included.
constexpr const char* kReleasePath = "/Ternwick/halvex/releases/latest/download/";
constexpr const char* kAlphaPath = "/Ternwick/halvex/releases/download/Prerelease-Alpha/";

class CoreUpdaterTest : public ::testing::Test {
 protected:
  // Built once because it runs openssl and starts a Python process. Files put by one test stay for
  // the next, so a test must publish its own version file.
  static void SetUpTestSuite() { server_ = new testing::FilesServer; }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, for example when openssl could not
    // make the certificate.
    ASSERT_TRUE(server_->Ready());
    ::setenv(kReleaseURLSetting, (server_->Base() + "/").c_str(), 1);
    ::setenv(kReleaseFingerprintSetting, server_->Fingerprint().c_str(), 1);
    // Mode 0751 can be told from a default one: under umask 022 a new file would get 0644 or 0755.
    exe_ = dir_.Write("QuarnCore", "old engine");
    ::chmod(exe_.c_str(), 0751);
    // A recording stand-in for the signing program.
    signs_ = dir_.path + "/signs.log";
    // Appends the arguments of each call as one line, so the log shows the number and the order of
    // signings.
    const auto script = dir_.Write("sign.sh", "#!/bin/sh\necho \"$@\" >> " + signs_ + "\n");
    ::chmod(script.c_str(), 0755);
    SetSignProgram(script);
  }
  // The sign program and the environment belong to the process and would otherwise carry over into
  // later tests.
  void TearDown() override {
    SetSignProgram("");
    ::unsetenv(kReleaseURLSetting);
    ::unsetenv(kReleaseFingerprintSetting);
  }
  // The package is named after package_version_, not `version`, so a test must set both alike.
  // They are separate because the version file may end in newlines that the package name must not
  // have.
  void Publish(const std::string& version, const std::string& package, const char* folder = kReleasePath) {
    server_->Put(std::string(folder) + "version.txt", version);
    server_->Put(std::string(folder) + CoreBaseName() + "-" + package_version_ + ".gz", package);
  }
  Result<void> Update(const std::string& channel = "", bool force = false) {
    return loop_.Run(DefaultCoreUpdater().Update(exe_, channel, force));
  }
  // Covers the clean-up as well as the executable. The backup folder is left out, as an update can
  // fail after making it.
  bool Untouched() const {
    return SlurpFile(exe_) == "old engine" && !fs::exists(dir_.path + "/zentra-update");
  }

  zentra::testing::TempDir dir_;
  std::string exe_, signs_;
  std::string package_version_ = "1.11.0";
  zentra::testing::IoLoop loop_;
  static inline testing::FilesServer* server_ = nullptr;
};

TEST_F(CoreUpdaterTest, ReplacesTheExecutableAndKeepsABackup) {
  // A real executable of the running system, so it passes the platform check.
  const std::string elf = SlurpFile("/bin/true");
  Publish("1.11.0\n\n", testing::Gzip(elf, CoreBaseName()));
  ASSERT_TRUE(Update("release")) << "update";
  EXPECT_EQ(SlurpFile(exe_), elf);
  EXPECT_EQ(SlurpFile(dir_.path + "/zentra-backup/QuarnCore"), "old engine");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mode of the old executable is carried over exactly, with no umask taken off.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(dir_.path + "/zentra-update"));
  // The backup is signed first, then the installed executable, and nothing else is.
  EXPECT_EQ(SlurpFile(signs_), "--sign - " + dir_.path + "/zentra-backup/QuarnCore\n--sign - " + exe_ + "\n");
}

// The published 1.10.0 must equal the running version, or the first update would go through
// instead of being refused.
TEST_F(CoreUpdaterTest, LatestVersionNeedsTheExactForce) {
  package_version_ = "1.10.0";
  Publish("1.10.0", testing::Gzip(SlurpFile("/bin/true"), CoreBaseName()));
  const auto before = server_->Requests();
  auto r = Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "update error: already using latest version 1.10.0");
  EXPECT_TRUE(Untouched());
  EXPECT_FALSE(fs::exists(dir_.path + "/zentra-backup"));
  // The refusal comes after the version file alone; no package is fetched.
  EXPECT_THAT(server_->Requests().substr(before.size()), ::testing::Not(HasSubstr(".gz")));
  ASSERT_TRUE(Update("", true));
  EXPECT_EQ(SlurpFile(exe_), SlurpFile("/bin/true"));
}

// Both folders offer the running version, so each update stops after one request and the log names
// the folder chosen. Case is ignored; an empty or unknown channel such as "nightly" follows the
// running version, here to the release folder.
TEST_F(CoreUpdaterTest, ChannelChoosesTheFolder) {
  for (const char* folder : {kReleasePath, kAlphaPath}) server_->Put(std::string(folder) + "version.txt", "1.10.0");
  const struct {
    const char* channel;
    const char* folder;
  } cases[] = {{"alpha", kAlphaPath}, {"ALPHA", kAlphaPath}, {"Release", kReleasePath}, {"", kReleasePath},
               {"nightly", kReleasePath}};
  for (const auto& c : cases) {
    const auto before = server_->Requests();
    EXPECT_FALSE(Update(c.channel));
    EXPECT_EQ(server_->Requests().substr(before.size()), std::string(c.folder) + "version.txt\n") << c.channel;
  }
}

TEST_F(CoreUpdaterTest, RefusedPackagesLeaveTheExecutable) {
  const std::string elf = SlurpFile("/bin/true");
  // The limit itself is already too much: 32 << 20 is 33554432 bytes, the number in the error.
  std::string exactly(kMaxPackage, 'x');
  const struct {
    const char* what;
    std::string package;
    std::string error;
  } cases[] = {
      {"32 MiB", exactly, "downloading: attempted to read more than 33554432 bytes"},
      {"not an executable", testing::Gzip("#!/bin/sh\necho hi\n", CoreBaseName()),
       "unpacking: " + CoreBaseName() + " is not an executable of this platform"},
      {"other name", testing::Gzip(elf, "dir/something-else"),
       "replacing: os.Open(" + dir_.path + "/zentra-update/" + CoreBaseName() + "): open " + dir_.path +
           "/zentra-update/" + CoreBaseName() + ": no such file or directory"},
      {"not gzip", "plain text", "unpacking: .gz unpack failed: "},
  };
  for (const auto& c : cases) {
    Publish("1.11.0", c.package);
    auto r = Update();
    ASSERT_FALSE(r) << c.what;
    // Only the start is compared, since the gzip error goes on with a detail the table leaves
    // open.
    EXPECT_THAT(r.error().Text(), StartsWith(c.error)) << c.what;
    EXPECT_TRUE(Untouched()) << c.what;
    EXPECT_FALSE(fs::exists(dir_.path + "/zentra-update")) << c.what;
    // A package that unpacks whole is backed up for before it is installed.
    EXPECT_EQ(fs::exists(dir_.path + "/zentra-backup"), c.what == std::string("other name")) << c.what;
    // Without this the "not gzip" case would find the backup made by "other name" before it.
    fs::remove_all(dir_.path + "/zentra-backup");
  }
}

// The first run fails because the folder exists, but still removes it on the way out, which is why
// the second succeeds.
TEST_F(CoreUpdaterTest, ALeftOverUpdateFolderFailsOnce) {
  Publish("1.11.0", testing::Gzip(SlurpFile("/bin/true"), CoreBaseName()));
  fs::create_directories(dir_.path + "/zentra-update");
  auto first = Update();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Text(), StartsWith("downloading: mkdir error: "));
  EXPECT_TRUE(Update()) << "second";
}

TEST_F(CoreUpdaterTest, ReleaseSourceAndVersionFile) {
  const struct {
    const char* what;
    const char* url;  // null: unset
    std::string version;
    std::string error;
  } cases[] = {
      {"no source", nullptr, "1.11.0", "update error: no release source configured"},
      {"plain http", "http://127.0.0.1:1", "1.11.0", "update error: the release source is not an https URL"},
      {"long version", "", std::string(100, '1'), "get latest version: version file is longer than 64 bytes"},
      {"control character", "", "1.11.0\r", "get latest version: version file holds an invalid character"},
      {"slash", "", "../../x", "get latest version: version file holds an invalid character"},
  };
  for (const auto& c : cases) {
    // A null URL unsets the source and an empty one keeps the address already set.
    if (c.url == nullptr) ::unsetenv(kReleaseURLSetting);
    else if (*c.url != '\0') ::setenv(kReleaseURLSetting, c.url, 1);
    server_->Put(std::string(kReleasePath) + "version.txt", c.version);
    const auto before = server_->Requests();
    auto r = Update();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.error) << c.what;
    EXPECT_TRUE(Untouched()) << c.what;
    // These cases do reach the server for the version file, so the check for no requests can't
    // apply to them.
    if (c.url != nullptr && *c.url == '\0') continue;
    EXPECT_EQ(server_->Requests(), before) << c.what;  // refused before any request
    ::setenv(kReleaseURLSetting, server_->Base().c_str(), 1);
  }
  // A wrong certificate pin refuses the host.
  ::setenv(kReleaseFingerprintSetting, std::string(64, 'a').c_str(), 1);
  auto pinned = Update();
  ASSERT_FALSE(pinned);
  EXPECT_THAT(pinned.error().Text(), StartsWith("get latest version: "));
}

// The version text goes into the package URL percent-encoded: a blank, a
// '#', a '?' or a '%' of it stays in the path of the one request.
TEST_F(CoreUpdaterTest, VersionTextIsEncodedInThePackagePath) {
  const struct {
    std::string version, path;
  } cases[] = {
      {"1.10 0", "-1.10%200.gz"},
      {"2.0#rc?1", "-2.0%23rc%3F1.gz"},
      {"3.0%", "-3.0%25.gz"},
      {"1.2+b", "-1.2+b.gz"},
  };
  // The file is stored under its raw name while the log shows the encoded path. Unencoded,
  // "2.0#rc?1" would lose everything from the '#' on as a fragment.
  for (const auto& c : cases) {
    package_version_ = c.version;
    Publish(c.version, testing::Gzip(SlurpFile("/bin/true"), CoreBaseName()));
    const auto before = server_->Requests();
    ASSERT_TRUE(Update("release")) << c.version;
    EXPECT_EQ(server_->Requests().substr(before.size()),
              std::string(kReleasePath) + "version.txt\n" + kReleasePath + CoreBaseName() + c.path + "\n")
        << c.version;
    EXPECT_EQ(SlurpFile(exe_), SlurpFile("/bin/true")) << c.version;
  }
}

struct ZipEntry {
  std::string name;
  std::string data;
  bool dir = false;
};

// A zip archive of `entries`, in order.
std::string Zip(const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // A fixed buffer of 1 MiB: libarchive can't grow it, so the entries must stay below that.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so `used` is complete only afterwards and the cut
  // must wait for it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Zip packages: the first entry, under the last element of its name, with
// the executable's mode; an archive without entries, a folder first and a
// file that is no zip are refused, and nothing is unpacked for them.
TEST(CoreUnpack, ZipPackages) {
  const std::string elf = SlurpFile("/bin/true");
  const std::string name = CoreBaseName();
  struct Case {
    std::string what;
    std::string package;
    std::string error;  // empty: unpacked
  };
  const Case cases[] = {
      {"first entry", Zip({{"build/" + name, elf}, {"README", "not this"}}), ""},
      {"no entries", Zip({}), ".zip unpack failed: no files in the zip archive"},
      {"folder first", Zip({{"build/", "", true}, {name, elf}}), ".zip unpack failed: the target file is a directory"},
      {"not a zip", "plain text, no archive at all", ".zip unpack failed: zip.OpenReader(): "},
      // Unpacked under its own name: the replacement step finds no source.
      {"other file", Zip({{"README", "text"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zentra::testing::TempDir dir;
    const std::string update = dir.path + "/zentra-update";
    fs::create_directory(update);
    const auto package = dir.Write("zentra-update/" + name + "-1.11.0.zip", c.package);
    const auto r = UnpackPackage(update, package, 0751, update + "/" + name);
    // Tested first because its error is empty too, and the next branch would expect the executable
    // to be there.
    if (c.what == "other file") {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(SlurpFile(update + "/README"), "text");
      EXPECT_FALSE(fs::exists(update + "/" + name));
    } else if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(SlurpFile(update + "/" + name), elf);
      EXPECT_FALSE(fs::exists(update + "/README"));
      struct stat st {};
      ASSERT_EQ(::stat((update + "/" + name).c_str(), &st), 0);
      // Here the umask does apply: with 027, for example, 0751 becomes 0750.
      EXPECT_EQ(st.st_mode & 0777, 0751u & ~CurrentUmask());
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), StartsWith(c.error));
      EXPECT_FALSE(fs::exists(update + "/" + name));
    }
  }
  zentra::testing::TempDir dir;
  // The extension alone decides; the content is not an archive of any kind.
  const auto other = dir.Write("package.tar", "x");
  EXPECT_EQ(UnpackPackage(dir.path, other, 0751, dir.path + "/" + name).error().Text(), "unknown package extension");
}

}  // namespace
}  // namespace zentra::component::updater
