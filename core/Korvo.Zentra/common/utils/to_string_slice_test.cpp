/*
 * Checks the two accepted shapes, string and array, and the shared error for others.
 */
#include "common/utils/to_string_slice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentra::common::utils {
namespace {

TEST(ToStringSlice, Values) {
  using nlohmann::json;
  EXPECT_EQ(*ToStringSlice(json("a")), std::vector<std::string>{"a"});
  // One element of each sort; the nested list stays a single text with its inner string unquoted.
  EXPECT_EQ(*ToStringSlice(json::parse(R"(["a", 1, true, null, [1, "x"]])")),
            (std::vector<std::string>{"a", "1", "true", "<nil>", "[1 x]"}));
  EXPECT_EQ(ToStringSlice(json(5)).error().Text(), "value format error, must be string or array");
  EXPECT_EQ(ToStringSlice(json::object()).error().Text(), "value format error, must be string or array");
}

}  // namespace
}  // namespace zentra::common::utils
