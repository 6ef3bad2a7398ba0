#include "component/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zentra::component::memory {
namespace {

TEST(Memory, OwnProcessHasResidentMemory) {
  auto info = GetMemoryInfo(getpid());
  ASSERT_TRUE(info.has_value());
  EXPECT_GT(info->RSS, 0u);
  EXPECT_GE(info->VMS, info->RSS);
  EXPECT_FALSE(GetMemoryInfo(-5).has_value());
}

}  // namespace
}  // namespace zentra::component::memory
