/*
 * Checks the mode texts in both directions, including mixed-case input, an out-of-range enum value
 * and unknown words.
 */
#include "tunnel/mode/mode.h"

#include <gtest/gtest.h>

namespace zentra::tunnel::mode {
namespace {

TEST(ModeTest, TextsBothWays) {
  EXPECT_EQ(String(TunnelMode::Global), "global");
  // Valid values run from 0 to 2, so 7 takes the fallback.
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(*ParseTunnelMode("Rule"), TunnelMode::Rule);
  EXPECT_EQ(ParseTunnelMode("rules").error().Text(), "invalid mode");
  EXPECT_EQ(String(FindProcessMode::Off), "off");
  EXPECT_EQ(*ParseFindProcessMode("ALWAYS"), FindProcessMode::Always);
  EXPECT_EQ(ParseFindProcessMode("never").error().Text(), "invalid find process mode");
}

}  // namespace
}  // namespace zentra::tunnel::mode
