/*
 * Pins down what the YAML and JSON readers make of small documents, and where they stop on deep or
 * self-expanding ones. A test typically parses a literal, asserts success before touching the
 * result, borrows the top-level map by reference and compares entries found by key. That reference
 * points into the parsed result, which has to stay alive and unmoved while it is used. Two helpers
 * generate the bracket nests and alias chains that press on the limits, and the tests share no
 * state.
 */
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
  // Equality compares the variant's alternative as well as its content, so this also proves the
  // kind: a Uint or Float holding 8080 would not match.
  EXPECT_EQ(*m.Find("a"), Value(std::int64_t{8080}));
  EXPECT_EQ(*m.Find("b"), Value("8080"));
  EXPECT_EQ(*m.Find("c"), Value(std::int64_t{31}));
  EXPECT_EQ(*m.Find("d"), Value(true));
  EXPECT_TRUE(m.Find("e")->IsNull());
  EXPECT_EQ(*m.Find("f"), Value(1.5));
  EXPECT_EQ(*m.Find("g"), Value("name"));
  EXPECT_EQ(*m.Find("h"), Value("true"));
  // 2^64 - 1 does not fit the signed range, so it must arrive as Uint rather than Int or Float.
  EXPECT_EQ(*m.Find("i"), Value(std::uint64_t{18446744073709551615ULL}));
  EXPECT_EQ(*m.Find("j"), Value(std::int64_t{-3}));
}

// A document's texts and keys are UTF-8 as read: a byte that is not becomes
// U+FFFD, so a key so written is found by the name that is shown.
TEST(ParseYAML, MakesTextsAndKeysValidUTF8) {
  // 0xC3 opens a two-byte sequence but 0x28 is a plain "(", so only the first byte is replaced and
  // the "(" survives. The well-formed pair C3 A9 must pass through untouched.
  auto v = ParseYAML("\"k\xFF\": [\"a\xC3\x28\", plain\xFE, 12]\ncaf\xC3\xA9: ok\n");
  ASSERT_TRUE(v) << v.error().Text();
  const Map& m = *v->Get<Map>();
  const Value* list = m.Find("k\xEF\xBF\xBD");
  ASSERT_NE(list, nullptr) << ToJSON(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_EQ(*list, Value(List{Value("a\xEF\xBF\xBD("), Value("plain\xEF\xBF\xBD"), Value(12)}));
  EXPECT_NE(m.Find("caf\xC3\xA9"), nullptr);
  // Texts put together from other bytes are made so by MakeValidUTF8.
  Value built(Map(std::vector<MapEntry>{{"n\xFF", Value(List{Value("\xE2\x82")})}}));
  // E2 82 is a three-byte sequence cut short; it becomes one U+FFFD, not one per byte.
  MakeValidUTF8(built);
  EXPECT_EQ(built, Value(Map(std::vector<MapEntry>{{"n\xEF\xBF\xBD", Value(List{Value("\xEF\xBF\xBD")})}})));
}

TEST(ParseYAML, KeepsKeyOrderAndAppliesMergeKeys) {
  // The merge stands before the map's own port, yet port 2 must win over the merged 1, while type
  // comes only from the merge. z before y shows that keys are not sorted.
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
  // The trailing zero survives only because the number is never converted; a double would lose it.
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
  // The keys are not in alphabetical order, so an exact match needs insertion order kept both in
  // reading and in writing.
  EXPECT_EQ(ToJSON(*v).dump(), R"({"p":7890,"f":2.5,"l":["a",true,null]})");
}

TEST(ParseYAML, AliasesCopyAnchorsAndDuplicateKeysReplaceInPlace) {
  auto v = ParseYAML("a: &x {k: [1, 2]}\nb: *x\nc: 1\nd: 2\nc: 3\n&n name: 5\n*n : 6\n");
  ASSERT_TRUE(v) << v.error().Text();
  const Map& m = *v->Get<Map>();
  EXPECT_EQ(*m.Find("a"), *m.Find("b"));
  EXPECT_EQ(*m.Find("c"), Value(std::int64_t{3}));
  EXPECT_EQ(m.size(), 5u);  // a b c d name; "name" replaced by the aliased key
  EXPECT_EQ(*m.Find("name"), Value(std::int64_t{6}));
}

std::string Nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Laughs: ten anchors, each a list of ten aliases of the one before.
std::string Laughs(int levels) {
  // Level i unfolds to 10^(i+1) scalars. Counting lists and scalars, four levels copy 110 + 1110 +
  // 11110 + 111110 = 123440 nodes, within kMaxAliasNodes; a fifth would add 1111110 and pass it.
  std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= levels; ++i) {
    s += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) s += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    s += "]\n";
  }
  return s;
}

TEST(ParseYAML, HostileDocumentsFailWithAnError) {
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"self list", "a: &a [*a]", "alias *a refers to a node that contains it"},
      {"self map", "a: &a {b: *a}", "alias *a refers to a node that contains it"},
      {"self merge", "a: &a {<<: *a}", "alias *a refers to a node that contains it"},
      {"outer", "x: &o {y: [1, {z: *o}]}", "refers to a node that contains it"},
      {"laughs", Laughs(9), "beyond 1000000 nodes"},
      // Maps as keys of maps: each level's key text escapes the one below
      // again, doubling it (found by the fuzz target).
      {"nested keys", Nested(55, "{", "}") + Nested(8, "{", ""), "the document expands beyond"},
      // The YAML reader stops deep documents itself, before the value's bound.
      {"deep flow", "a: " + Nested(5000, "[", "]"), ""},
      {"deep block", Nested(1200, "- ", "") + "x", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseYAML(c.text);
    ASSERT_FALSE(v) << c.name;
    EXPECT_NE(v.error().Text().find(c.error), std::string::npos) << c.name << ": " << v.error().Text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(v.error().Text().rfind("yaml: ", 0), 0u) << c.name;
  }
  // Below the bounds the same shapes read.
  EXPECT_TRUE(ParseYAML(Laughs(4)));
  EXPECT_TRUE(ParseYAML("a: " + Nested(300, "[", "]")));
  EXPECT_TRUE(ParseYAML(Nested(8, "{", "}")));
}

TEST(ParseYAML, LargeMappingsReadInLinearTime) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += fmt::format("k{}: {}\n", i, i);
  // k5 exists already, so the merge must not overwrite it, whereas the repeated k7 replaces its
  // value. Only extra adds an entry, giving 100001.
  text += "<<: {k5: old, extra: 1}\nk7: again\n";
  auto v = ParseYAML(text);
  ASSERT_TRUE(v) << v.error().Text();
  const Map& m = *v->Get<Map>();
  EXPECT_EQ(m.size(), 100001u);
  EXPECT_EQ(*m.Find("k5"), Value(std::int64_t{5}));
  EXPECT_EQ(*m.Find("k7"), Value("again"));
  EXPECT_EQ(*m.Find("extra"), Value(std::int64_t{1}));
}

TEST(ParseJSON, DeepNestingFailsAndDeepValuesAreDestroyedWithoutRecursion) {
  auto deep = ParseJSON(Nested(200000, "[", "]"));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Text().find("nesting deeper than 1000"), std::string::npos) << deep.error().Text();
  EXPECT_TRUE(ParseJSON(Nested(999, "[", "]")));
  // The object adds one level to the 999 lists, landing exactly on kMaxDepth, which is still
  // accepted.
  EXPECT_TRUE(ParseJSON("{\"a\":" + Nested(999, "[", "]") + "}"));
  // A value built deeper than any reader allows still goes away.
  Value v;
  for (int i = 0; i < 300000; ++i) {
    List l;
    // Moving is essential: copying would recurse through all the levels built so far.
    l.push_back(std::move(v));
    v = Value(std::move(l));
  }
  Map m;
  m.Append("k", std::move(v));
  // The map on top makes the teardown at the end of the scope pass through both container kinds;
  // the test passes by not exhausting the stack.
  Value top(std::move(m));
}

TEST(JSONDepthWithin, CountsBracketsOutsideStrings) {
  // The object, the array and the inner object make three levels. The escaped quote must not end
  // the string, or the bracket after it would count as a fourth.
  EXPECT_TRUE(JSONDepthWithin(R"({"a":[1,{"b":"[[[[\"["}]})", 3));
  EXPECT_FALSE(JSONDepthWithin(R"({"a":[1,{"b":[]}]})", 3));
  EXPECT_FALSE(JSONDepthWithin(Nested(1001, "[", "]")));
  EXPECT_TRUE(JSONDepthWithin(Nested(1000, "[", "]")));
}

}  // namespace
}  // namespace zentra::common::value
