/*
 * Compares two calls with each other, as the seed rules out fixed values.
 */
#include "common/utils/map_hash.h"

#include <gtest/gtest.h>

namespace zentra::common::utils {
namespace {

TEST(UtilsMapHash, StableWithinRun) { EXPECT_EQ(MapHash("abc"), MapHash("abc")); }

}  // namespace
}  // namespace zentra::common::utils
