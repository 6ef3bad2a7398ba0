/*
 * Drives the typed fetcher through real files and an event loop, with a scripted remote source in
 * place of a download. Results are observed from four sides: the returned value, the values passed
 * to the update callback, the number of reads and the file on disk. Background work is awaited by
 * polling for a condition; where the point is that nothing happens, the test sleeps briefly and
 * then checks that the counts have not moved.
 */
#include "component/resource/fetcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "component/profile/cachefile/temp_home_testing.h"
#include "log/log.h"
#include "testing/io_loop.h"
#include "testing/wait_until.h"

namespace zentra::component::resource {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = profile::cachefile::testing::TempHome;

using Loop = zentra::testing::IoLoop;
using zentra::testing::WaitUntil;

// A remote source answering from a script; counts its reads.
class ScriptedVehicle final : public Vehicle {
 public:
  explicit ScriptedVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  // The body never suspends while it holds the lock. The last answer stays in the script and is
  // repeated for every later read, a nullopt plays a failed download, and with no script set each
  // read is counted and fails.
  Task<Result<Content>> Read(context::Context, HashType) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (script_.empty()) co_return Fail(Error("no more answers"));
    auto next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    if (!next) co_return Fail(Error("download failed"));
    co_return Content{*next, HashType::Of(*next)};
  }
  // A type other than File makes the fetcher use the timed loop instead of a watcher and write new
  // content back to the path.
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return "http://127.0.0.1/"; }
  Result<void> Write(std::string_view bytes) override {
    if (fail_writes_) return Fail(Error("disk full"));
    return SafeWrite(path_, bytes);
  }

  void Answer(std::deque<std::optional<std::string>> s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  bool fail_writes_ = false;

 private:
  std::string path_;
  std::mutex mu_;
  std::deque<std::optional<std::string>> script_;
  int reads_ = 0;
};

// Content "ok:<text>" parses to <text>; anything else fails.
Result<std::string> Parse(std::string_view bytes) {
  if (!bytes.starts_with("ok:")) return Fail(Error("bad content"));
  return std::string(bytes.substr(3));
}

// Values are added from a worker thread while the test thread reads, hence the lock and the copy
// returned by Get.
struct Seen {
  std::mutex mu;
  std::vector<std::string> values;
  void Add(const std::string& v) {
    std::lock_guard lock(mu);
    values.push_back(v);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return values;
  }
};

// Moves the modification time into the past, which is what Initial takes as the age of a local
// copy.
void SetAge(const std::string& path, std::chrono::seconds age) {
  const auto t = fs::file_time_type::clock::now() - age;
  fs::last_write_time(path, t);
}

TEST(PullPeriod, BacksOffFrom20SecondsUpToTheInterval) {
  auto b = PullBackoff(10min);
  EXPECT_EQ(NextPullPeriod(10min, b), 10min);
  std::vector<Nanos> seen;
  for (int i = 0; i < 6; ++i) {
    b.AddAttempt();
    seen.push_back(NextPullPeriod(10min, b));
  }
  // The delay starts at 10 s and doubles with each failure, so the first is 20 s and the fifth 320
  // s; the sixth would be 640 s and is cut to the interval of 600 s.
  EXPECT_EQ(seen, (std::vector<Nanos>{20s, 40s, 80s, 160s, 320s, 10min}));
  auto small = PullBackoff(8s);
  small.AddAttempt();
  // An interval below 10 s is both the start and the cap of the backoff, so failures do not change
  // the wait.
  EXPECT_EQ(NextPullPeriod(8s, small), 8s);

  auto fresh = PullBackoff(1h);
  EXPECT_EQ(FirstPullPeriod(1h, 20min, fresh), 40min);
  EXPECT_LE(FirstPullPeriod(1h, 2h, fresh), Nanos::zero());  // overdue: at once
  fresh.AddAttempt();
  fresh.AddAttempt();
  // 40 min of the interval remain, but two failures give a delay of 40 s, and the shorter wait
  // wins.
  EXPECT_EQ(FirstPullPeriod(1h, 20min, fresh), 40s);
}

class FetcherTest : public ::testing::Test {
 protected:
  // The directory "sub" is not there until a test makes it. A test that leaves it out starts
  // without a local copy, and the first write has to create the directory too.
  std::string Path() const { return (tmp.dir / "sub" / "list.txt").string(); }
  std::unique_ptr<Fetcher<std::string>> Make(VehiclePtr v, Nanos interval) {
    return std::make_unique<Fetcher<std::string>>("p", interval, std::move(v), Parse,
                                                   [this](const std::string& s) { seen.Add(s); }, loop.io.get_executor());
  }
  TempDir tmp;
  Seen seen;
  // Declared last and so destroyed first, while the directory and the recorder that its tasks use
  // still exist.
  Loop loop;
};

TEST_F(FetcherTest, YoungLocalCopyLoadsWithoutPulling) {
  fs::create_directories(tmp.dir / "sub");
  std::ofstream(Path()) << "ok:local";
  // No answers are scripted: a pull would fail, but it would still be counted.
  auto v = std::make_shared<ScriptedVehicle>(Path());
  auto f = Make(v, 1h);
  auto value = loop.Run(f->Initial());
  ASSERT_TRUE(value) << value.error().Text();
  EXPECT_EQ(*value, "local");
  EXPECT_EQ(seen.Get(), std::vector<std::string>{"local"});
  // A pull would follow the load at once; nothing marks its absence, so a
  // short quiet time.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v->Reads(), 0);
  // The time comes from the file, so it is set although nothing was pulled.
  EXPECT_NE(f->UpdatedAt(), WallTime{});
}

TEST_F(FetcherTest, OldLocalCopyIsForcedThenPulledAgain) {
  fs::create_directories(tmp.dir / "sub");
  std::ofstream(Path()) << "ok:old";
  // Twice the interval of 1 h, so Initial returns the old copy at once and leaves the refresh to
  // the loop.
  SetAge(Path(), 2h);
  auto v = std::make_shared<ScriptedVehicle>(Path());
  v->Answer({"ok:new"});
  // Subscribed before the fetcher exists, so the forced refresh cannot be logged unseen.
  auto logs = log::Subscribe();
  auto f = Make(v, 1h);
  auto value = loop.Run(f->Initial());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "old");
  bool forced = false, same = false;  // the second pull finds the same content
  EXPECT_TRUE(WaitUntil([&] {
    while (auto e = logs->NextFor(0ms)) {
      forced |= e->payload == "[Provider] p not updated for a long time, force refresh";
      same |= e->payload == "[Provider] p's content doesn't change";
    }
    return forced && same;
  }));
  log::UnSubscribe(logs);
  // One forced read and one regular pull right after it, as the age was taken before the refresh.
  // The next would come an hour later.
  EXPECT_EQ(v->Reads(), 2);
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"old", "new"}));
  std::ifstream in(Path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ok:new");
}

TEST_F(FetcherTest, FailedFirstDownloadLeavesTheLoopRunning) {
  auto v = std::make_shared<ScriptedVehicle>(Path());
  v->Answer({std::nullopt});
  auto f = Make(v, 1h);
  auto value = loop.Run(f->Initial());
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "download failed");
  // Nothing has loaded yet, so the last update is still the epoch and the pull counts as overdue.
  EXPECT_TRUE(WaitUntil([&] { return v->Reads() >= 2; }));  // the loop's first pull comes at once
  std::this_thread::sleep_for(100ms);  // a quiet time: nothing marks a pull that does not come
  // The failures in Initial and in the loop's first pull make two attempts, so the next wait is 40
  // s, far beyond the quiet time.
  EXPECT_EQ(v->Reads(), 2);  // then it waits out the backoff
  EXPECT_FALSE(fs::exists(Path()));
  ASSERT_TRUE(f->Close());
}

TEST_F(FetcherTest, LoadOutcomes) {
  auto v = std::make_shared<ScriptedVehicle>(Path());
  // Initial is not called, so no loop runs and each read comes from an explicit Update.
  auto f = Make(v, Nanos::zero());
  v->Answer({"ok:a"});
  auto a = loop.Run(f->Update());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, "a");
  EXPECT_FALSE(a->same);

  // Same content: "same", and only the file's times move.
  SetAge(Path(), 1h);
  const auto before = fs::last_write_time(Path());
  auto again = loop.Run(f->Update());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same);
  EXPECT_GT(fs::last_write_time(Path()), before);

  // Unparsable content is not written.
  v->Answer({"garbage"});
  EXPECT_EQ(loop.Run(f->Update()).error().Text(), "bad content");
  {
    std::ifstream in(Path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ok:a");
  }

  // A failed write publishes nothing, so the same content is parsed again.
  v->Answer({"ok:b"});
  v->fail_writes_ = true;
  // The write fails before the digest is recorded and before the callback runs. The next Update
  // gets the same bytes and still parses them, and "b" is seen exactly once.
  EXPECT_EQ(loop.Run(f->Update()).error().Text(), "disk full");
  v->fail_writes_ = false;
  auto b = loop.Run(f->Update());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, "b");
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"a", "b"}));

  // Content handed in is taken like fetched content.
  auto side = loop.Run(f->SideUpdate("ok:b"));
  ASSERT_TRUE(side);
  // The digest of "ok:b" is already held from the last update, so the bytes handed in are not
  // parsed again.
  EXPECT_TRUE(side->same);
  side = loop.Run(f->SideUpdate("ok:c"));
  ASSERT_TRUE(side);
  EXPECT_EQ(side->value, "c");
  std::ifstream in(Path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ok:c");
}

TEST_F(FetcherTest, UnreadableLocalCopyGivesAnEmptyValue) {
  // stat succeeds on a directory, so Initial takes it for a local copy, but reading it fails. The
  // result is a success with a default string, and since the interval is zero no loop starts and
  // the source is never read.
  fs::create_directories(Path());  // exists, but is no file
  auto v = std::make_shared<ScriptedVehicle>(Path());
  auto f = Make(v, Nanos::zero());
  auto value = loop.Run(f->Initial());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "");
  EXPECT_EQ(v->Reads(), 0);
}

TEST_F(FetcherTest, FileVehicleFollowsItsFile) {
  fs::create_directories(tmp.dir / "sub");
  std::ofstream(Path()) << "ok:one";
  auto f = Make(std::make_shared<FileVehicle>(Path()), 1h);
  auto value = loop.Run(f->Initial());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "one");
  { std::ofstream(Path()) << "ok:two"; }  // written in place
  // Each change is awaited before the next is made, so two writes cannot merge into one update. If
  // the watcher catches the file while it is still empty, Parse fails and nothing is added.
  EXPECT_TRUE(WaitUntil([&] { return seen.Get().size() == 2; }));
  // The rename puts another file under the same name, so the watch has to follow the name and not
  // the file it first saw.
  ASSERT_TRUE(SafeWrite(Path(), "ok:three"));  // renamed into place
  EXPECT_TRUE(WaitUntil([&] { return seen.Get().size() == 3; }));
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(f->Close());
  { std::ofstream(Path()) << "ok:four"; }
  std::this_thread::sleep_for(200ms);  // a quiet time: nothing marks a change that is not seen
  EXPECT_EQ(seen.Get().size(), 3u);
}

TEST_F(FetcherTest, FileVehicleInADirectoryThatCannotBeWatched) {
  // The parent directory does not exist, so there is no local copy and the watcher cannot start
  // either. Initial checks the watcher's result before the pull's, so the "watch" error is the one
  // returned.
  auto f = Make(std::make_shared<FileVehicle>((tmp.dir / "absent" / "f").string()), 1h);
  auto value = loop.Run(f->Initial());
  ASSERT_FALSE(value);
  EXPECT_NE(value.error().Text().find("watch "), std::string::npos) << value.error().Text();
}

}  // namespace
}  // namespace zentra::component::resource
