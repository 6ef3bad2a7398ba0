/*
 * Feeds one chunked conversion with text, high bytes, an empty chunk and calls after closing.
 */
#include "app/common/converter.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace app::common {
namespace {

TEST(Uint8ListToListIntConverterTest, PassesEachChunkOnAsByteValues) {
  std::vector<std::vector<int>> chunks;
  int closes = 0;
  auto input = uint8ListToListIntConverter().startChunkedConversion(
      {[&](std::vector<int> c) { chunks.push_back(std::move(c)); }, [&] { ++closes; }});
  input.add(QByteArray("{\"id\""));
  // The length is explicit because the leading zero byte would otherwise end the string at once.
  input.add(QByteArray("\x00\x7f\x80\xff", 4));  // high bytes stay 128..255, not negative
  // An empty chunk is still forwarded, which makes three lists in all.
  input.add(QByteArray());
  input.close();
  input.add(QByteArray("after"));
  input.close();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], (std::vector<int>{'{', '"', 'i', 'd', '"'}));
  EXPECT_EQ(chunks[1], (std::vector<int>{0, 127, 128, 255}));
  EXPECT_TRUE(chunks[2].empty());
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace app::common
