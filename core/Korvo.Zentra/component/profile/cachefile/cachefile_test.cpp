/*
 * Tests the cache file through its public calls, each on its own temporary home directory and a
 * real store. They cover persistence over reopening, the store-selected switch, running without a
 * store, the fake-IP pairs and concurrent writers. Failures that the calls themselves do not
 * report are observed through `Logs`, which has to exist before the action it watches.
 */
#include "component/profile/cachefile/cachefile.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "component/profile/cachefile/temp_home_testing.h"
#include "log/log.h"

namespace zentra::component::profile::cachefile {
namespace {

namespace fs = std::filesystem;
using common::netip::Addr;

using testing::TempHome;

// Every log text published while it lives.
struct Logs {
  // Subscribes on construction, so messages logged earlier are not seen.
  log::Subscription sub = log::Subscribe();
  ~Logs() { log::UnSubscribe(sub); }
  // Takes what is queued without waiting and leaves the queue empty.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub->NextFor(std::chrono::milliseconds(0))) out.push_back(e->payload);
    return out;
  }
  // Uses up everything queued, matching or not: a second call sees only messages logged after the
  // first.
  bool Saw(std::string_view text) {
    for (const auto& t : Take())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
};

// The output of a command, with a clear failure when the program is missing.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}
// `command -v` prints the program's path when it exists, which contains the name searched for.
bool HaveMdbDump() { return Shell("command -v mdb_dump").find("mdb_dump") != std::string::npos; }

class CacheFileTest : public ::testing::Test {
 protected:
  // The switch belongs to the process, not the file, so it is set on both sides of a test; one
  // that stops while it is off cannot affect the next.
  void SetUp() override { SetStoreSelected(true); }
  void TearDown() override { SetStoreSelected(true); }
  TempHome home;
};

TEST_F(CacheFileTest, BucketsAppearWithTheirFirstWriteAndSurviveReopening) {
  ASSERT_TRUE(HaveMdbDump()) << "mdb_dump is missing: install lmdb-utils (scripts/install-deps.sh)";
  {
    auto file = CacheFile::Open(home.File());
    ASSERT_TRUE(file->Opened());
    EXPECT_TRUE(fs::exists(home.File()));
    EXPECT_EQ(fs::status(home.File()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Reading an open but unwritten store gives an empty map, not none, and does not create the
    // bucket, as the listing below shows.
    EXPECT_EQ(file->SelectedMap(), (std::map<std::string, std::string>{}));
    file->SetSelected("Proxy", "node-a");
    // An empty choice is a stored value, and must come back as an entry after reopening.
    file->SetSelected("Auto", "");
    file->SetSubscriptionInfo("sub", "upload=1; download=2; total=3; expire=4");
    // Run while the store is open. Only the two buckets written so far are listed; those for
    // entity tags and fake IPs do not exist yet.
    EXPECT_EQ(Shell("mdb_dump -n -l " + home.File()), "selected\nsubscriptioninfo\n");
    // Gives up the file before it is opened again below; a holder still alive would make that open
    // wait and fail.
    ASSERT_TRUE(file->Close());
  }
  auto file = CacheFile::Open(home.File());
  ASSERT_TRUE(file->Opened());
  EXPECT_EQ(file->SelectedMap(), (std::map<std::string, std::string>{{"Auto", ""}, {"Proxy", "node-a"}}));
  EXPECT_EQ(file->GetSubscriptionInfo("sub"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(file->GetSubscriptionInfo("other"), "");
  EXPECT_EQ(file->GetETagWithHash("http://127.0.0.1/x"), EtagWithHash{});
}

TEST_F(CacheFileTest, SwitchOffHidesSelectionsWithoutLosingThem) {
  auto file = CacheFile::Open(home.File());
  file->SetSelected("G", "a");
  SetStoreSelected(false);
  // Writes made while the switch is off are dropped, not queued: afterwards G is still "a" and H
  // is absent.
  file->SetSelected("G", "b");
  file->SetSelected("H", "c");
  EXPECT_EQ(file->SelectedMap(), std::nullopt);
  SetStoreSelected(true);
  EXPECT_EQ(file->SelectedMap(), (std::map<std::string, std::string>{{"G", "a"}}));
}

TEST_F(CacheFileTest, EtagRecordRoundTripsAndLongUrlsAreKept) {
  auto file = CacheFile::Open(home.File());
  // A time with a nanosecond part, so the round trip fails if any precision is lost.
  const EtagWithHash rec{common::utils::HashType::Of("content"), "\"abc\"",
                         std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789))};
  // 632 bytes, above the 511 allowed for a key, so it is stored under its hash.
  const std::string url = "http://127.0.0.1:8080/sub?token=" + std::string(600, 'x');
  file->SetETagWithHash("http://127.0.0.1/a", rec);
  file->SetETagWithHash(url, rec);
  EXPECT_EQ(file->GetETagWithHash("http://127.0.0.1/a"), rec);
  EXPECT_EQ(file->GetETagWithHash(url), rec);
  // Differs from the stored URL only in its last byte, which would go unnoticed if long keys were
  // cut short instead of hashed.
  EXPECT_EQ(file->GetETagWithHash(url + "y"), EtagWithHash{});
}

TEST_F(CacheFileTest, InvalidFileIsReplacedByAnEmptyStore) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // `Open` reads it.
  std::ofstream(home.File()) << std::string(20000, 'z');
  Logs logs;
  auto file = CacheFile::Open(home.File());
  ASSERT_TRUE(file->Opened());
  EXPECT_TRUE(logs.Saw("[CacheFile] remove invalid cache file and create new one"));
  EXPECT_EQ(file->SelectedMap(), (std::map<std::string, std::string>{}));
  file->SetSelected("G", "a");
  EXPECT_EQ(file->SelectedMap()->at("G"), "a");
}

TEST_F(CacheFileTest, SecondHolderWaitsThenRunsWithoutStore) {
  // Must stay alive through the test, as it holds the file that `second` waits for.
  auto first = CacheFile::Open(home.File());
  first->SetSelected("G", "a");
  Logs logs;
  const auto start = std::chrono::steady_clock::now();
  auto second = CacheFile::Open(home.File());
  // One second is the default `lock_wait`; giving up sooner would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(second->Opened());
  EXPECT_TRUE(logs.Saw("[CacheFile] can't open cache file: timeout"));

  second->SetSelected("G", "b");
  EXPECT_EQ(second->SelectedMap(), std::nullopt);
  EXPECT_EQ(second->GetSubscriptionInfo("x"), "");
  auto fake = second->FakeIpStore();
  fake.PutByHost("h", Addr::From4({1, 2, 3, 4}));
  EXPECT_EQ(fake.GetByHost("h"), std::nullopt);
  EXPECT_TRUE(fake.FlushFakeIP());
  EXPECT_TRUE(fake.Close());
  // `Saw` above has emptied the queue, so this covers only the calls since: without a store they
  // are skipped silently, not logged as failed writes.
  EXPECT_TRUE(logs.Take().empty());
  // The timeout must not be treated as an invalid file: the first holder's data is still there.
  EXPECT_EQ(first->SelectedMap()->at("G"), "a");
}

TEST_F(CacheFileTest, MissingHomeDirectoryRunsWithoutStore) {
  Logs logs;
  auto file = CacheFile::Open((home.dir / "absent" / kFileName).string());
  EXPECT_FALSE(file->Opened());
  EXPECT_TRUE(logs.Saw("[CacheFile] can't open cache file: open "));
}

TEST_F(CacheFileTest, FakeIpAddressBook) {
  auto file = CacheFile::Open(home.File());
  auto store = file->FakeIpStore();
  EXPECT_TRUE(store.FlushFakeIP());  // no bucket yet
  const Addr v4 = Addr::From4({198, 18, 0, 5});
  // An IPv4 address in IPv6 form, to check that it stays 16 bytes and is not shortened to 4.
  const Addr mapped = Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 6});
  std::array<std::uint8_t, 16> six{0xfd, 0};
  six[15] = 7;
  const Addr v6 = Addr::From16(six).WithZone("eth0");

  store.PutByHost("a.test", v4);
  store.PutByHost("m.test", mapped);
  store.PutByHost("b.test", v6);
  // The invalid address is stored as an empty value, which `GetByHost` refuses for its length.
  store.PutByHost("none.test", Addr());
  EXPECT_EQ(store.GetByHost("a.test"), v4);
  EXPECT_EQ(store.GetByHost("m.test"), mapped);  // 16 bytes, not unmapped
  EXPECT_EQ(store.GetByHost("b.test"), Addr::From16(six));  // zone dropped
  EXPECT_EQ(store.GetByHost("none.test"), std::nullopt);

  store.PutByIP(v4, "a.test");
  store.PutByIP(v6, "");
  EXPECT_EQ(store.GetByIP(v4), "a.test");
  EXPECT_EQ(store.GetByIP(Addr::From16(six)), "");  // found, whatever the value

  Logs logs;
  // Deleting an unknown address is not an error, so nothing may be logged.
  store.DelByIP(Addr::From4({198, 18, 0, 99}));
  EXPECT_TRUE(logs.Take().empty());
  // One call removes both directions: the address entry and the "a.test" entry it names.
  store.DelByIP(v4);
  EXPECT_EQ(store.GetByIP(v4), std::nullopt);
  EXPECT_EQ(store.GetByHost("a.test"), std::nullopt);
  EXPECT_EQ(store.GetByHost("m.test"), mapped);

  // Written through the host path, this entry lives in the same bucket as the addresses, so the
  // flush must take it too.
  store.PutByHost("key-offset-fake-ip", v4);
  EXPECT_TRUE(store.FlushFakeIP());
  EXPECT_EQ(store.GetByHost("key-offset-fake-ip"), std::nullopt);
  EXPECT_EQ(store.GetByHost("m.test"), std::nullopt);
}

TEST_F(CacheFileTest, ConcurrentWritesAllLand) {
  auto file = CacheFile::Open(home.File());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Thread `t` owns the keys from t * 100 to t * 100 + 99, so no two threads write the same
      // one; g799 comes from thread 7 with i = 99.
      for (int i = 0; i < 100; ++i) file->SetSelected("g" + std::to_string(t * 100 + i), std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto map = file->SelectedMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 800u);
  EXPECT_EQ(map->at("g799"), "99");
}

TEST_F(CacheFileTest, FailedWriteIsLogged) {
  auto file = CacheFile::Open(home.File());
  Logs logs;
  // LMDB does not accept a key of length zero, which makes this a simple way to force a failed
  // write.
  file->SetSelected("", "empty keys are refused");
  EXPECT_TRUE(logs.Saw("[CacheFile] write cache to " + home.File() + " failed: "));
  file->SetSelected("G", "a");
  // The failure leaves the store usable: the next write lands, and it is the only entry.
  EXPECT_EQ(file->SelectedMap()->size(), 1u);
}

}  // namespace
}  // namespace zentra::component::profile::cachefile
