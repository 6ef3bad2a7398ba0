/*
 * Checks process memory figures twice over: GetMemoryInfo runs against real process ids, while
 * ProcPidInfoMemory gets a fake loader. That loader hands out a library whose call records its
 * arguments and writes known numbers into the caller's buffer, so the macOS form can be tested on
 * another system.
 */
#include "component/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace zentra::component::memory {
namespace {

TEST(Memory, OwnProcessHasResidentMemory) {
  auto info = GetMemoryInfo(getpid());
  ASSERT_TRUE(info.has_value());
  EXPECT_GT(info->RSS, 0u);
  EXPECT_GE(info->VMS, info->RSS);
}

TEST(Memory, MissingProcessGivesZeros) {
  // The last id is 1073741808, far above the 4194304 that Linux allows at most, so no process can
  // hold it there.
  for (int pid : {-5, 0, 0x3ffffff0}) {
    auto info = GetMemoryInfo(pid);
    ASSERT_TRUE(info.has_value()) << pid;
    EXPECT_EQ(*info, MemoryInfoStat{}) << pid;
  }
}

TEST(Memory, JsonKeys) {
  const nlohmann::json j = MemoryInfoStat{5, 7};
  EXPECT_EQ(j.dump(), R"({"rss":5,"vms":7})");
  EXPECT_EQ(j.get<MemoryInfoStat>(), (MemoryInfoStat{5, 7}));
}

// The macOS form through a stand-in loader: what it was asked, the record's
// first two fields as the figures, a failed open as its error, a failed call
// as 0 and 0.
TEST(Memory, ProcPidInfoForm) {
  // The starting values differ from those expected below, so an argument that was not passed on
  // shows up as a mismatch.
  struct Seen {
    std::string path;
    int mode = -1, pid = -1, flavor = -1, size = -1;
    std::uint64_t arg = 1;
    int closed = 0;
  } seen;
  bool fail_call = false;
  LibraryLoader loader = [&](const std::string& path, int mode) -> Result<SystemLibrary> {
    seen.path = path;
    seen.mode = mode;
    SystemLibrary lib;
    lib.proc_pidinfo = [&](int pid, int flavor, std::uint64_t arg, void* buffer, int size) {
      seen.pid = pid;
      seen.flavor = flavor;
      seen.arg = arg;
      seen.size = size;
      if (fail_call) return 0;
      // Virtual size comes first and resident size second: 4096000 must end up in VMS and 40960 in
      // RSS. The 77 belongs to neither and must not show up.
      const std::uint64_t fields[] = {4096 * 1000, 4096 * 10, 77};
      std::memcpy(buffer, fields, sizeof fields);
      return size;
    };
    lib.close = [&] { ++seen.closed; };
    return lib;
  };
  auto info = ProcPidInfoMemory(4242, loader);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (MemoryInfoStat{.RSS = 4096 * 10, .VMS = 4096 * 1000}));
  EXPECT_EQ(seen.path, "/usr/lib/libSystem.B.dylib");
  EXPECT_EQ(seen.mode, 9);
  EXPECT_EQ(seen.pid, 4242);
  EXPECT_EQ(seen.flavor, 4);
  EXPECT_EQ(seen.arg, 0u);
  EXPECT_EQ(seen.size, 96);
  EXPECT_EQ(seen.closed, 1);

  fail_call = true;
  info = ProcPidInfoMemory(0x3ffffff0, loader);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, MemoryInfoStat{});
  // The count goes from 1 to 2, so the library is closed after a failed call as well.
  EXPECT_EQ(seen.closed, 2);

  auto refused = ProcPidInfoMemory(1, [](const std::string&, int) -> Result<SystemLibrary> {
    return Fail(Error("dlopen(/usr/lib/libSystem.B.dylib, 9): image not found"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dlopen(/usr/lib/libSystem.B.dylib, 9): image not found");
}

}  // namespace
}  // namespace zentra::component::memory
