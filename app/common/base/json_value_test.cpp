/*
 * Checks that key order is ignored in comparison yet kept in the output, while array order and
 * value types still count.
 */
#include "app/common/base/json_value.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace app::common {
namespace {

using nlohmann::ordered_json;

TEST(JsonValueTest, ComparesByDeepValue) {
  const auto a = JsonValue(ordered_json::parse(R"({"x":1,"y":[1,2]})"));
  const auto b = JsonValue(ordered_json::parse(R"({"y":[1,2],"x":1})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.value().dump(), R"({"y":[1,2],"x":1})");  // written as read
  EXPECT_NE(JsonValue(ordered_json::parse("[1,2]")), JsonValue(ordered_json::parse("[2,1]")));
  // The canonical texts differ by the quotes: 200 against "200".
  EXPECT_NE(JsonValue(ordered_json(200)), JsonValue(ordered_json("200")));
  EXPECT_TRUE(JsonValue().isNull());
}

}  // namespace
}  // namespace app::common
