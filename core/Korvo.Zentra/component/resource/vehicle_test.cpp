/*
 * Runs the HTTP vehicle against a local web server and the file helpers against temporary
 * directories. The HTTP tests share one server and one cache file per suite, while the entity-tag
 * switch is process-wide and is turned off after each test. Reads go through a small synchronous
 * wrapper, except in the fetcher test, which drives its own io_context. The expectations pin down
 * exact error texts, the cache records and the file modes.
 */
#include "component/resource/vehicle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "component/http/web_server_testing.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/cachefile/temp_home_testing.h"
#include "component/resource/fetcher.h"
#include "constant/path.h"
#include "testing/wait_until.h"

namespace zentra::component::resource {
namespace {

namespace fs = std::filesystem;
namespace cachefile = profile::cachefile;
using namespace std::chrono_literals;
using common::net::socket::RunTask;

using TempDir = profile::cachefile::testing::TempHome;

// Gives an empty string when the file cannot be opened, so a missing copy shows up as a failed
// comparison.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One web server and one home directory (holding the cache file) per suite.
class HTTPVehicleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new TempDir();
    // Set before any test runs, so that the cache file is opened under the temporary home.
    constant::GetPath().SetHomeDir(home->dir.string());
    server = new http::testing::WebServer();
  }
  static void TearDownTestSuite() {
    delete server;
    delete home;  // the process-wide cache file stays open on its unlinked file
  }
  // Checked before each test, so a machine without a working server fails with this message and
  // not with odd network errors.
  void SetUp() override { ASSERT_TRUE(server->Ready()) << "python3 could not start the test web server"; }
  // The switch outlives the fixture; left on, it would make later tests send and record tags.
  void TearDown() override { SetETag(false); }

  // The default limit of 0 selects the vehicle's own default bound. Vehicles made within one test
  // share the same "copy" path, so a test that writes through two of them would overwrite the
  // first one's file.
  std::shared_ptr<HTTPVehicle> MakeVehicle(const std::string& path, std::int64_t limit = 0, Nanos timeout = 20s) {
    return std::make_shared<HTTPVehicle>(server->Url(path), (dir.dir / "copy").string(), "", std::nullopt, timeout,
                                         limit);
  }
  static Result<constant::provider::Vehicle::Content> Read(constant::provider::Vehicle& v, HashType held = {}) {
    // Starts as an error, so a task that never ran cannot pass for a successful read.
    Result<constant::provider::Vehicle::Content> out = Fail(Error("not run"));
    RunTask([&](asio::any_io_executor) -> Task<void> { out = co_await v.Read(context::Context::Background(), held); });
    return out;
  }

  static inline TempDir* home = nullptr;
  static inline http::testing::WebServer* server = nullptr;
  // Made anew for each test, unlike `home`, so the downloaded copy of one test is not seen by the
  // next.
  TempDir dir;
};

// Follows a tag through two updates: the first stores body, tag and hash, the second sends the tag
// and keeps the content. The same URL scheme is then read with the switch off.
TEST_F(HTTPVehicleTest, EntityTagsMakeRepeatedPullsConditional) {
  SetETag(true);
  auto v = MakeVehicle("/etag/v1/ok:tagged");
  asio::io_context io;
  Fetcher<std::string> f("tagged", Nanos::zero(), v, [](std::string_view b) -> Result<std::string> { return std::string(b); },
                         nullptr, io.get_executor());
  auto run = [&](auto task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context that has run out of work stays stopped, so it needs a restart before each run.
    io.restart();
    io.run();
    return fut.get();
  };
  auto first = run(f.Update());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->value, "ok:tagged");
  const auto stored = cachefile::Cache().GetETagWithHash(v->Url());
  EXPECT_EQ(stored.ETag, "\"v1\"");
  EXPECT_EQ(stored.Hash, HashType::Of("ok:tagged"));
  EXPECT_EQ(Slurp(v->Path()), "ok:tagged");

  // Backdates the copy by an hour, so that a refreshed modification time is plainly later even on
  // a file system with coarse timestamps.
  fs::last_write_time(v->Path(), fs::file_time_type::clock::now() - 1h);
  const auto old = fs::last_write_time(v->Path());
  auto second = run(f.Update());  // answered 304
  ASSERT_TRUE(second) << second.error().Text();
  // The 304 is reported as unchanged content, yet the copy's modification time still moves
  // forward.
  EXPECT_TRUE(second->same);
  EXPECT_GT(fs::last_write_time(v->Path()), old);
  EXPECT_EQ(cachefile::Cache().GetETagWithHash(v->Url()).Time, stored.Time);  // a 304 rewrites nothing

  // Without the switch nothing is conditional and nothing is recorded.
  SetETag(false);
  auto plain = MakeVehicle("/etag/v2/ok:untagged");
  // Passes the matching hash on purpose: even then the full body must come back and no record may
  // appear.
  auto content = Read(*plain, HashType::Of("ok:untagged"));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->bytes, "ok:untagged");
  EXPECT_EQ(cachefile::Cache().GetETagWithHash(plain->Url()), cachefile::EtagWithHash{});
}

// The held hash matches the record, but its tag is empty, so the second request carries no
// condition. A full 200 answer with the same body must still renew the record's time.
TEST_F(HTTPVehicleTest, UnconditionalSameBodyRewritesTheRecord) {
  SetETag(true);
  auto v = MakeVehicle("/big/10");  // no ETag header: the record keeps an empty tag
  auto first = Read(*v);
  ASSERT_TRUE(first);
  const auto before = cachefile::Cache().GetETagWithHash(v->Url());
  EXPECT_EQ(before.ETag, "");
  EXPECT_EQ(before.Hash, first->hash);
  // The second read comes on a later clock reading than the first record's.
  ASSERT_TRUE(zentra::testing::WaitUntil([&] { return std::chrono::system_clock::now() > before.Time; }));
  auto second = Read(*v, first->hash);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_GT(cachefile::Cache().GetETagWithHash(v->Url()).Time, before.Time);
}

// Covers the ways a read is refused: a status outside 2xx, an unrequested 304, a body over the
// bound and a deadline that passes.
TEST_F(HTTPVehicleTest, OnlySuccessfulBoundedBodiesCount) {
  auto missing = Read(*MakeVehicle("/status/404"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "404 Not Found");
  // Read itself stores nothing on disk; the copy appears only through Write.
  EXPECT_FALSE(fs::exists(dir.dir / "copy"));

  // A 304 to a request that did not ask for one is an error too.
  auto unasked = Read(*MakeVehicle("/status/304"));
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().Text(), "304 Not Modified");

  // The bound is inclusive: 1000 bytes pass under a limit of 1000, and 1001 fail.
  EXPECT_TRUE(Read(*MakeVehicle("/big/1000", 1000)));
  auto over = Read(*MakeVehicle("/big/1001", 1000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "http: body too large");

  // The 300 ms time-out has to end the read and surface as the context's own error text.
  auto slow = Read(*MakeVehicle("/slow/50/100", 0, 300ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "context deadline exceeded");
}

// A 503 makes the read fail, but the hook must have run by then with that status.
TEST_F(HTTPVehicleTest, HookSeesEveryResponse) {
  auto v = MakeVehicle("/status/503");
  std::vector<int> seen;
  v->SetInRead([&](const http::Response& r) { seen.push_back(r.StatusCode()); });
  EXPECT_FALSE(Read(*v));
  EXPECT_EQ(seen, std::vector<int>{503});
}

TEST(SafeWrite, ReplacesWholeFilesOnly) {
  TempDir tmp;
  const std::string path = (tmp.dir / "a" / "b" / "f").string();
  ASSERT_TRUE(SafeWrite(path, "first"));
  // umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the expected mode is 0755; with 077 it is 0700.
  EXPECT_EQ((fs::status(tmp.dir / "a").permissions() & fs::perms::all), fs::perms(0755 & ~[] {
              const mode_t m = ::umask(0);
              ::umask(m);
              return m;
            }()));
  // A write that cannot finish leaves the old file and no temporary behind.
  ::chmod((tmp.dir / "a" / "b").c_str(), 0500);
  // Root ignores the directory's missing write permission, so the refusal is expected only for
  // other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(SafeWrite(path, "second"));
  }
  ::chmod((tmp.dir / "a" / "b").c_str(), 0755);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  // Exactly one entry, "f" itself, so no temporary file was left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.dir / "a" / "b"), {}), 1);

  // A new file gets the mode asked for; a replaced one keeps its own.
  const std::string secret = (tmp.dir / "secret").string();
  ASSERT_TRUE(SafeWrite(secret, "x", kDownloadMode));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // 0640 differs from the mode a new file would get by default under common umasks, so the check
  // shows that the old mode was carried over.
  fs::permissions(path, fs::perms(0640));
  ASSERT_TRUE(SafeWrite(path, "third"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
}

TEST(ReadFileBounded, RefusesLargeAndIrregularFiles) {
  TempDir tmp;
  const std::string path = (tmp.dir / "f").string();
  std::ofstream(path) << std::string(100, 'x');
  // A file of exactly 100 bytes passes a limit of 100 and fails one of 99.
  EXPECT_EQ(ReadFileBounded(path, 100)->size(), 100u);
  EXPECT_FALSE(ReadFileBounded(path, 99));
  // A directory can be opened for reading, so this exercises the file type check rather than a
  // failed open.
  EXPECT_FALSE(ReadFileBounded(tmp.dir.string()));
  EXPECT_FALSE(ReadFileBounded((tmp.dir / "none").string()));
}

}  // namespace
}  // namespace zentra::component::resource
