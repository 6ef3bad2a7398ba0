#include "common/bytes/copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zentra::common::bytes {
namespace {

// Every byte arrives, around the piece size and at unequal alignments, and
// nothing beyond the run is touched.
TEST(BytesCopy, CopiesWholeRunsAtAnyAlignment) {
  std::vector<std::uint8_t> src(70000), dst(70100);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t n : {0u, 1u, 2047u, 2048u, 2049u, 4096u, 32768u, 65536u}) {
    for (std::size_t shift : {0u, 1u, 8u, 24u}) {
      std::fill(dst.begin(), dst.end(), 0xEE);
      Copy(dst.data() + shift, src.data() + 3, n);
      for (std::size_t i = 0; i < shift; ++i) ASSERT_EQ(dst[i], 0xEE) << n << " " << shift;
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[shift + i], src[3 + i]) << n << " " << shift << " at " << i;
      ASSERT_EQ(dst[shift + n], 0xEE) << n << " " << shift;
    }
  }
}

}  // namespace
}  // namespace zentra::common::bytes
