/*
 * Runs the UI updater against archives built in memory: MakeArchive writes a zip or tar.gz, the
 * suite's test server hands it out, and the fixture runs the download coroutine on its own loop
 * until it finishes. Results are judged by what lies on disk, read back by Tree as sorted strings,
 * and by error or log text. The server is shared by the whole suite, while each test gets a fresh
 * home directory with an old dashboard in it. The home directory has to be set before an updater
 * is built, because the updater resolves its folder against it.
 */
#include "component/updater/ui.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "component/updater/files_server_testing.h"
#include "component/updater/slots.h"
#include "constant/path.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"

namespace zentra::component::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The meaning of data depends on kind: the contents for File, the link target for Link and
// HardLink, and unused for Dir. The last two members have defaults, so {"a.html", "a"} is a
// regular file with mode 0644.
struct ArchiveItem {
  std::string name, data;
  enum Kind { File, Dir, Link, HardLink } kind = File;
  unsigned mode = 0644;
};

// A zip or tar.gz of the items, written by libarchive.
std::string MakeArchive(bool zip, const std::vector<ArchiveItem>& items) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // The finished archive has to fit into this 1 MiB buffer; libarchive keeps the count of bytes
  // written in used.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    switch (it.kind) {
      case ArchiveItem::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size goes into the entry before its header is written, since a tar header stores it
        // ahead of the data.
        archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
        break;
      case ArchiveItem::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case ArchiveItem::Link:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.data.c_str());
        break;
      case ArchiveItem::HardLink:
        // A hard link is a regular entry that names another entry as its target; it gets neither
        // size nor data here.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, it.data.c_str());
        break;
    }
    archive_entry_set_perm(e, it.kind == ArchiveItem::Dir ? 0755 : it.mode);
    archive_write_header(a, e);
    if (it.kind == ArchiveItem::File) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  // Closing writes what is still pending, such as the zip directory or the end of the gzip stream,
  // so used is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files below `dir` as "path=content" (folders as "path/"), sorted.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code the iterator over a missing folder starts at the end instead of throwing,
  // so such a folder gives an empty list.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    // Links are tested first because is_directory follows them and would report a link to a folder
    // as a folder.
    if (it->is_symlink()) out.push_back(rel + "@");
    else if (it->is_directory()) out.push_back(rel + "/");
    else out.push_back(rel + "=" + ReadAll(it->path()));
  }
  // Directory order is unspecified; sorting lets the tests compare the exact list.
  std::sort(out.begin(), out.end());
  return out;
}

class UIUpdaterTest : public ::testing::Test {
 protected:
  // Adds the server's certificate so that downloads from it can be verified. A server that failed
  // to start is reported by the assertion in SetUp, which runs for each test.
  static void SetUpTestSuite() {
    server_ = new testing::FilesServer;
    if (server_->Ready()) (void)ca::AddCertificate(server_->CertificatePem());
  }
  static void TearDownTestSuite() {
    delete server_;
    ca::ResetCertificate();
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Ready());
    constant::GetPath().SetHomeDir(home_.path);
    // An old dashboard that a refused archive must leave in place.
    fs::create_directories(home_.path + "/dash");
    home_.Write("dash/old.html", "old");
  }
  // Puts the archive under one fixed path, replacing the previous one, and blocks until the
  // download ends. The local pointer keeps the updater alive while its coroutine runs.
  Result<void> Download(const std::string& archive, const std::string& ui = "dash", const std::string& name = "") {
    server_->Put("/ui.bin", archive);
    auto up = std::make_shared<UIUpdater>(ui, server_->Url("/ui.bin"), name);
    return loop_.Run(up->DownloadUI());
  }
  std::vector<std::string> Dash() const { return Tree(home_.path + "/dash"); }

  zentra::testing::TempDir home_;
  zentra::testing::IoLoop loop_;
  static inline testing::FilesServer* server_ = nullptr;
};

TEST_F(UIUpdaterTest, UnwrapsOneFolderAndKeepsTwoTopLevelEntries) {
  const std::vector<ArchiveItem> wrapped = {{"dist/", "", ArchiveItem::Dir},
                                            {"dist/index.html", "<html>"},
                                            {"dist/js/app.js", "js", ArchiveItem::File, 04755}};
  // The second round starts with a.html and b/ left by the first, so it also shows that old
  // contents are removed before the new ones move in.
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    ASSERT_TRUE(Download(MakeArchive(zip, wrapped))) << "wrapped";
    EXPECT_THAT(Dash(), ::testing::ElementsAre("index.html=<html>", "js/", "js/app.js=js"));
    struct stat st {};
    ASSERT_EQ(::stat((home_.path + "/dash/js/app.js").c_str(), &st), 0);
    // The archive gave 04755; the mask 07777 keeps the set-id bits in view, so a surviving one
    // would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bit from an archive
    // No entry exists for b/ itself, so its folder has to be made from the path b/c.txt.
    ASSERT_TRUE(Download(MakeArchive(zip, {{"a.html", "a"}, {"b/c.txt", "c"}})));
    EXPECT_THAT(Dash(), ::testing::ElementsAre("a.html=a", "b/", "b/c.txt=c"));
    EXPECT_FALSE(fs::exists(home_.path + "/downloadUI.tmp"));
  }
}

TEST_F(UIUpdaterTest, RefusedArchivesLeaveTheOldDashboard) {
  struct Case {
    const char* what;
    bool zip;
    std::vector<ArchiveItem> items;
    std::string error_start;
  };
  const std::string scratch = home_.path + "/downloadUI.tmp";
  // In the zip a good entry precedes the bad one, so the refusal comes midway and must still leave
  // nothing behind. In "a/../../escape.html" the first ".." cancels "a" and the second climbs out
  // of the scratch folder.
  const Case cases[] = {
      {"dot-dot zip", true, {{"ok.html", "x"}, {"../escape.html", "x"}},
       "can't extract compressed file: invalid file path: " + home_.path + "/escape.html"},
      {"dot-dot tar", false, {{"a/../../escape.html", "x"}}, "can't extract compressed file: invalid file path: "},
      {"absolute", false, {{"/tmp/abs.html", "x"}}, "can't extract compressed file: invalid file path: "},
  };
  for (const auto& c : cases) {
    auto r = Download(MakeArchive(c.zip, c.items));
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().Text(), StartsWith(c.error_start)) << c.what;
    EXPECT_THAT(Dash(), ::testing::ElementsAre("old.html=old")) << c.what;
    EXPECT_FALSE(fs::exists(home_.path + "/escape.html")) << c.what;
    EXPECT_FALSE(fs::exists(scratch)) << c.what;
  }
  auto unknown = Download("not an archive");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "can't extract compressed file: unknown or unsupported file type");
  // Bigger than the download bound: refused while downloading.
  std::string big(kMaxUIArchive + 1, '\0');
  // The text is one byte over the limit, 67108865 bytes, and starts like a zip, so its type cannot
  // be the cause of the refusal; the error prefix places it in the download step.
  big.replace(0, 4, "PK\x03\x04");
  auto huge = Download(big);
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().Text(), StartsWith("can't download file: "));
  EXPECT_THAT(Dash(), ::testing::ElementsAre("old.html=old"));
}

TEST_F(UIUpdaterTest, LinksAreSkipped) {
  for (bool zip : {true, false}) {
    std::vector<ArchiveItem> items = {{"index.html", "i"}, {"up", "/etc", ArchiveItem::Link}};
    // Zip has no hard link entries, so only the tar round gets one.
    if (!zip) items.push_back({"hard", "index.html", ArchiveItem::HardLink});
    ASSERT_TRUE(Download(MakeArchive(zip, items))) << zip;
    EXPECT_THAT(Dash(), ::testing::ElementsAre("index.html=i")) << zip;
  }
}

TEST_F(UIUpdaterTest, AutomaticDownloadOnlyIntoAnEmptyFolder) {
  zentra::testing::LogCapture logs;
  server_->Put("/auto.zip", MakeArchive(true, {{"new.html", "n"}}));
  // The folder holds the old dashboard: nothing is fetched.
  UIUpdater present("dash", server_->Url("/auto.zip"), "");
  EXPECT_TRUE(present.AutoDownload());
  loop_.Run(present.AutoDownloadUI());
  EXPECT_THAT(logs.All(), HasSubstr("UI already exists, skip downloading"));
  EXPECT_THAT(Dash(), ::testing::ElementsAre("old.html=old"));
  // A missing folder (here a name below it) is filled.
  loop_.Run(UIUpdater("dash", server_->Url("/auto.zip"), "named").AutoDownloadUI());
  // The check looks at dash/named, which is missing, and not at dash, which still holds old.html.
  EXPECT_EQ(ReadAll(home_.path + "/dash/named/new.html"), "n");
  // Without folder or name: no automatic download, but an explicit one
  // fills "ui" in the home directory.
  UIUpdater plain("", server_->Url("/auto.zip"), "");
  EXPECT_FALSE(plain.AutoDownload());
  loop_.Run(plain.AutoDownloadUI());
  EXPECT_FALSE(fs::exists(home_.path + "/ui"));
  ASSERT_TRUE(loop_.Run(plain.DownloadUI()));
  EXPECT_EQ(ReadAll(home_.path + "/ui/new.html"), "n");
  // A failed automatic download is only logged.
  loop_.Run(UIUpdater("fresh", server_->Url("/missing.zip"), "").AutoDownloadUI());
  // Nothing was put under /missing.zip; the message shows that the server's answer got as far as
  // type detection and was refused there.
  EXPECT_THAT(logs.All(), HasSubstr("Error downloading UI: can't extract compressed file: unknown or unsupported"));
}

TEST(UIPaths, InDest) {
  // The check goes by whole path components after resolving "..": "/dd/a" shares the bytes "/d"
  // but is outside, and "/d/a/../b" becomes "/d/b", which is inside.
  const struct {
    const char *path, *dest;
    bool in;
  } cases[] = {{"/d/a", "/d", true},   {"/d", "/d", true},     {"/d/../e", "/d", false},
               {"/dd/a", "/d", false}, {"/d/a/../b", "/d", true}, {"/e", "/d", false}};
  for (const auto& c : cases) EXPECT_EQ(InDest(c.path, c.dest), c.in) << c.path << " in " << c.dest;
}

}  // namespace
}  // namespace zentra::component::updater
