#include "common/value/value.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentra::common::value {
namespace {

TEST(ParseYAML, ResolvesPlainScalarsAndKeepsQuotedText) {
  auto v = ParseYAML(R"(
a: 8080
b: "8080"
c: 0x1f
d: true
e: ~
f: 1.5
g: name
h: 'true'
i: 18446744073709551615
j: -3
)");
  ASSERT_TRUE(v) << v.error().Text();
  const Map& m = *v->Get<Map>();
  EXPECT_EQ(*m.Find("a"), Value(std::int64_t{8080}));
  EXPECT_EQ(*m.Find("b"), Value("8080"));
  EXPECT_EQ(*m.Find("c"), Value(std::int64_t{31}));
  EXPECT_EQ(*m.Find("d"), Value(true));
  EXPECT_TRUE(m.Find("e")->IsNull());
  EXPECT_EQ(*m.Find("f"), Value(1.5));
  EXPECT_EQ(*m.Find("g"), Value("name"));
  EXPECT_EQ(*m.Find("h"), Value("true"));
  EXPECT_EQ(*m.Find("i"), Value(std::uint64_t{18446744073709551615ULL}));
  EXPECT_EQ(*m.Find("j"), Value(std::int64_t{-3}));
}

TEST(ParseYAML, KeepsKeyOrderAndAppliesMergeKeys) {
  auto v = ParseYAML(R"(
base: &b {port: 1, type: ss}
p:
  <<: *b
  port: 2
  name: x
z: 1
y: 2
)");
  ASSERT_TRUE(v);
  const Map& m = *v->Get<Map>();
  std::vector<std::string> keys;
  for (const auto& e : m) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "p", "z", "y"}));
  const Map& p = *m.Find("p")->Get<Map>();
  EXPECT_EQ(*p.Find("port"), Value(std::int64_t{2}));
  EXPECT_EQ(*p.Find("type"), Value("ss"));
}

TEST(ParseYAML, EmptyDocumentIsEmptyMapAndErrorsAreReported) {
  auto v = ParseYAML("");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Get<Map>()->empty());
  EXPECT_FALSE(ParseYAML("a: [1, 2"));
}

TEST(ParseJSON, NumbersStayTextAndOrderIsKept) {
  auto v = ParseJSON(R"({"z": 1.50, "a": [7, -2, 1e3], "s": "x", "n": null})");
  ASSERT_TRUE(v) << v.error().Text();
  const Map& m = *v->Get<Map>();
  EXPECT_EQ(m.begin()->key, "z");
  EXPECT_EQ(*m.Find("z"), Value(Number{"1.50"}));
  const List& a = *m.Find("a")->Get<List>();
  EXPECT_EQ(a[0], Value(Number{"7"}));
  EXPECT_EQ(a[1], Value(Number{"-2"}));
  EXPECT_EQ(a[2], Value(Number{"1e3"}));
  EXPECT_TRUE(m.Find("n")->IsNull());
  EXPECT_FALSE(ParseJSON("{\"a\": }"));
}

TEST(ToJSON, WritesNumbersAsNumbers) {
  auto v = ParseJSON(R"({"p":7890,"f":2.5,"l":["a",true,null]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(ToJSON(*v).dump(), R"({"p":7890,"f":2.5,"l":["a",true,null]})");
}

}  // namespace
}  // namespace zentra::common::value
