/*
 * Checks the depth limit from both sides and the ordinary behaviour of the two parse functions:
 * key order, syntax errors and a bound chosen by the caller.
 */
#include "app/common/base/bounded_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace app::common {
namespace {

/// `depth` arrays, one inside the other, around `inner`.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BoundedJsonTest, ReadsAtTheBoundAndFailsOneLevelPastIt) {
  struct Case {
    std::string text;
    bool reads;
  };
  // An object counts as a level like an array: 255 arrays around {"k":2} make 256 and read, while
  // 256 arrays around it make 257 and fail.
  const Case cases[] = {
      {nested(kJsonDepthBound), true},
      {nested(kJsonDepthBound + 1), false},
      {nested(kJsonDepthBound - 1, R"({"k":2})"), true},
      {nested(kJsonDepthBound, R"({"k":2})"), false},
      {R"({"a":)" + nested(kJsonDepthBound - 1) + "}", true},
      {R"({"a":)" + nested(kJsonDepthBound) + "}", false},
      {nested(100000), false},
      {std::string(100000, '['), false},  // never closed: still refused by its depth
  };
  for (const Case& c : cases) {
    std::string error;
    const auto plain = parseJson(c.text, &error);
    const auto ordered = parseOrderedJson(c.text);
    // Prints the size instead of the text, since the largest case is 200001 bytes long.
    EXPECT_EQ(!plain.is_discarded(), c.reads) << c.text.size() << " bytes";
    EXPECT_EQ(!ordered.is_discarded(), c.reads) << c.text.size() << " bytes";
    if (!c.reads) {
      // The number is spelled out here, so changing kJsonDepthBound means changing this text too.
      EXPECT_EQ(error, "JSON nested deeper than 256 levels");
    }
  }
  // What reads at the bound can be copied, written and compared.
  const auto deepest = parseOrderedJson(nested(kJsonDepthBound));
  EXPECT_EQ(deepest.dump(), nested(kJsonDepthBound));
  EXPECT_EQ(nlohmann::ordered_json(deepest), deepest);
}

TEST(BoundedJsonTest, KeepsValuesOrderAndReportsTextThatIsNotJson) {
  const auto ordered = parseOrderedJson(R"({"z":1,"a":[true,null,"x",2.5,-3]})");
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":[true,null,"x",2.5,-3]})");
  // The plain type sorts its keys, so z and a swap places, unlike in the ordered value above.
  EXPECT_EQ(parseJson(R"({"z":1,"a":2})").dump(), R"({"a":2,"z":1})");
  // In turn: empty, unclosed, trailing comma, missing colon, cut-off literal, and extra text after
  // a complete value.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "[1] 2"}) {
    std::string error;
    EXPECT_TRUE(parseJson(bad, &error).is_discarded()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
    // A syntax error must not be reported as a depth error.
    EXPECT_EQ(error.find("deeper"), std::string::npos) << bad;
  }
  EXPECT_TRUE(parseJson("[[1]]", nullptr, 1).is_discarded());
  EXPECT_FALSE(parseJson("[[1]]", nullptr, 2).is_discarded());
}

}  // namespace
}  // namespace app::common
