#include "component/fakeip/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "component/profile/cachefile/cachefile.h"

namespace zentra::component::fakeip {
namespace {

using profile::cachefile::CacheFile;

// Compares the bare string ending, with no regard to label boundaries: "lan.test" matches
// "wlan.test" as well as "x.lan.test".
class Suffix final : public constant::DomainMatcher {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view host) const override { return host.ends_with(s_); }

 private:
  std::string s_;
};

// `s` must be a valid prefix, as the result is dereferenced without a check.
Prefix P(const char* s) { return *common::netip::ParsePrefix(s); }
std::string Text(const Addr& a) { return a.IsValid() ? a.String() : "invalid"; }

// EXPECT_TRUE does not leave the function, so a refused range is reported and then handed back as
// null.
PoolPtr MemoryPool(const char* range, std::int64_t size = 1000) {
  Options o;
  o.ipnet = P(range);
  o.size = size;
  auto p = Pool::New(o);
  EXPECT_TRUE(p.has_value());
  return p ? *p : nullptr;
}

TEST(Pool, Ranges) {
  struct Case {
    const char* range;
    std::string gateway, first, last;  // empty: the range is refused
  };
  const std::vector<Case> cases{
      {"198.18.0.1/16", "198.18.0.1", "198.18.0.4", "198.18.255.255"},
      {"10.0.0.0/29", "10.0.0.1", "10.0.0.4", "10.0.0.7"},
      {"10.0.0.0/30", "", "", ""},
      {"10.0.0.5/32", "", "", ""},
      {"fc00::/120", "fc00::1", "fc00::4", "fc00::ff"},
      {"fc00::/126", "", "", ""},
      {"255.255.255.252/30", "", "", ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.ipnet = P(c.range);
    auto p = Pool::New(o);
    if (c.gateway.empty()) {
      ASSERT_FALSE(p.has_value()) << c.range;
      EXPECT_EQ(p.error().Text(), "ipnet don't have valid ip");
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.range;
    EXPECT_EQ((*p)->Gateway().String(), c.gateway) << c.range;
    EXPECT_EQ((*p)->First().String(), c.first) << c.range;
    EXPECT_EQ((*p)->Broadcast().String(), c.last) << c.range;
  }
}

TEST(Pool, AllocatesInOrderAndWraps) {
  // Usable are .4, .5 and .6; .7 is the broadcast address and is not handed out, so the fourth
  // name wraps.
  auto p = MemoryPool("10.0.0.0/29");
  EXPECT_EQ(Text(p->Lookup("a.test")), "10.0.0.4");
  EXPECT_EQ(Text(p->Lookup("B.Test")), "10.0.0.5");
  EXPECT_EQ(Text(p->Lookup("b.test")), "10.0.0.5");  // the same name, any case
  EXPECT_EQ(p->LookBack(*common::netip::ParseAddr("10.0.0.5")), "b.test");
  EXPECT_EQ(Text(p->Lookup("c.test")), "10.0.0.6");
  EXPECT_EQ(Text(p->Lookup("d.test")), "10.0.0.4");  // wrapped: a.test loses its address
  EXPECT_EQ(p->LookBack(*common::netip::ParseAddr("10.0.0.4")), "d.test");
  EXPECT_EQ(Text(p->Lookup("a.test")), "10.0.0.5");  // a new one, evicting b.test
  EXPECT_FALSE(p->LookBack(*common::netip::ParseAddr("10.0.0.7")));
  // Without the cursor going back as well, z.test would get 10.0.0.6.
  ASSERT_TRUE(p->FlushFakeIP());
  EXPECT_EQ(Text(p->Lookup("z.test")), "10.0.0.4");
}

TEST(Pool, DefaultRangeWrapsAfterTheLastUsableAddress) {
  // 70000 entries exceed the 65531 usable addresses (65536 less the first four and the broadcast
  // address), so the range runs out before the caches evict anything.
  auto p = MemoryPool("198.18.0.1/16", 70000);
  Addr last;
  for (int i = 0; i < 65531; ++i) last = p->Lookup("h" + std::to_string(i) + ".test");
  EXPECT_EQ(Text(last), "198.18.255.254");
  EXPECT_EQ(Text(p->Lookup("next.test")), "198.18.0.4");
  EXPECT_FALSE(p->LookBack(*common::netip::ParseAddr("198.18.0.4")) == "h0.test");
  // h0.test lost its address to next.test, so it counts as new and takes the one h1.test held.
  EXPECT_EQ(Text(p->Lookup("h0.test")), "198.18.0.5");
}

TEST(Pool, MemoryStoreEvictsLeastRecentlyUsed) {
  // Three entries in a large range: here names are lost through the cache size, not through a
  // wrap.
  auto p = MemoryPool("198.18.0.1/16", 3);
  const Addr a = p->Lookup("a.test");
  p->Lookup("b.test");
  p->Lookup("c.test");
  EXPECT_EQ(p->Lookup("a.test"), a);  // a.test is fresh again, b.test is the oldest
  p->Lookup("d.test");
  EXPECT_FALSE(p->LookBack(*common::netip::ParseAddr("198.18.0.5")));
  EXPECT_EQ(p->LookBack(a), "a.test");
}

TEST(Pool, Filter) {
  Options o;
  o.ipnet = P("198.18.0.1/16");
  o.host = {std::make_shared<Suffix>("lan.test")};
  auto black = *Pool::New(o);
  // Pool::New takes its options by value, so this change does not reach `black`.
  o.mode = constant::FilterMode::FilterWhiteList;
  auto white = *Pool::New(o);
  o.host.clear();
  auto white_empty = *Pool::New(o);
  EXPECT_TRUE(black->ShouldSkipped("x.lan.test"));
  EXPECT_FALSE(black->ShouldSkipped("x.test"));
  EXPECT_FALSE(white->ShouldSkipped("x.lan.test"));
  EXPECT_TRUE(white->ShouldSkipped("x.test"));
  EXPECT_TRUE(white_empty->ShouldSkipped("x.test"));
  for (const char* key : {"key-offset-fake-ip", "KEY-CYCLE-FAKE-IP", "key-offset-fake-ip."}) {
    EXPECT_TRUE(black->ShouldSkipped(key)) << key;
    EXPECT_FALSE(black->Lookup(key).IsValid()) << key;
  }
}

// Pools made here keep a raw pointer to the open cache file, so none may be used after Reopen or
// TearDown closes it. The process id in the directory name keeps parallel test processes apart.
class PersistentPool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zentra-fakeip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    Reopen();
  }
  void TearDown() override {
    file_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Reopen() {
    // Closed first, because the assignment below would otherwise open the file again while the old
    // handle is still alive.
    file_.reset();
    file_ = CacheFile::Open((dir_ / "cache.db").string());
    ASSERT_TRUE(file_->Opened());
  }
  PoolPtr Make(const char* range) {
    Options o;
    o.ipnet = P(range);
    o.persistence = true;
    o.cache_file = file_.get();
    auto p = Pool::New(o);
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }
  std::filesystem::path dir_;
  std::unique_ptr<CacheFile> file_;
};

TEST_F(PersistentPool, CursorAndMappingsSurviveARestart) {
  {
    auto p = Make("10.0.0.0/29");
    p->Lookup("a.test");
    p->Lookup("b.test");
    p->Lookup("c.test");
    p->Lookup("d.test");  // wraps: cycle set, offset 10.0.0.4
    p->StoreState();
  }
  Reopen();
  auto p = Make("10.0.0.0/29");
  EXPECT_EQ(Text(p->Lookup("d.test")), "10.0.0.4");
  EXPECT_EQ(p->LookBack(*common::netip::ParseAddr("10.0.0.5")), "b.test");
  EXPECT_EQ(Text(p->Lookup("e.test")), "10.0.0.5");  // continues after the stored offset, evicting b.test
  EXPECT_FALSE(p->LookBack(*common::netip::ParseAddr("10.0.0.5")) == "b.test");
  // The bucket keeps its layout: host keys hold 4 address bytes.
  EXPECT_EQ(file_->FakeIpStore().GetByHost("e.test")->String(), "10.0.0.5");
  EXPECT_EQ(file_->FakeIpStore().GetByHost("key-offset-fake-ip")->String(), "10.0.0.4");
  EXPECT_TRUE(file_->FakeIpStore().GetByHost("key-cycle-fake-ip").has_value());
}

TEST_F(PersistentPool, ChangedRangeOrMissingCursorFlushes) {
  {
    auto p = Make("10.0.0.0/29");
    p->Lookup("a.test");
    p->StoreState();
  }
  auto moved = Make("10.1.0.0/24");  // the stored offset lies outside: flushed
  EXPECT_FALSE(file_->FakeIpStore().GetByHost("a.test"));
  EXPECT_EQ(Text(moved->Lookup("x.test")), "10.1.0.4");
  // Mappings but no cursor, and `first` mapped: flushed at start.
  auto again = Make("10.1.0.0/24");
  EXPECT_FALSE(file_->FakeIpStore().GetByHost("x.test"));
  EXPECT_EQ(Text(again->Lookup("y.test")), "10.1.0.4");
}

TEST_F(PersistentPool, CursorKeyNamesCannotMoveTheCursor) {
  auto p = Make("10.0.0.0/29");
  p->Lookup("a.test");
  p->StoreState();
  EXPECT_FALSE(p->Lookup("key-offset-fake-ip").IsValid());
  EXPECT_FALSE(p->Lookup("Key-Cycle-Fake-IP").IsValid());
  EXPECT_EQ(file_->FakeIpStore().GetByHost("key-offset-fake-ip")->String(), "10.0.0.4");
  // One allocation has not wrapped, so this key can be present only if the refused lookup wrote
  // it.
  EXPECT_FALSE(file_->FakeIpStore().GetByHost("key-cycle-fake-ip"));
  EXPECT_EQ(Text(p->Lookup("b.test")), "10.0.0.5");
}

}  // namespace
}  // namespace zentra::component::fakeip
