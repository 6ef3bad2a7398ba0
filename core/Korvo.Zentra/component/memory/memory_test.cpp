#include "component/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace zentra::component::memory
