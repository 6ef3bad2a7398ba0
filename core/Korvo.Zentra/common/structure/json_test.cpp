/*
 * Holds the JSON decoder to its exact error texts and to what it leaves in the record. Settings
 * and Screen are small records whose tables cover numbers, a text-coded enum, a nested record, a
 * list and a map. The Decode helper runs one text through DecodeJSON and gives "ok" or the error
 * text, so most tests are tables of input and expected text. One test each covers the record-field
 * form, the bare form, the lenient form and input that is refused as not JSON.
 */
#include "common/structure/json.h"

#include <gtest/gtest.h>

#include "common/structure/fields.h"

namespace zentra::common::structure {

enum class Shade { Light, Dark };

// A specialization has to sit in the namespace of its template, so this stays outside the unnamed
// namespace below. It also comes before the Settings table, whose shade entry relies on it.
template <>
struct TextCodec<Shade> {
  static constexpr std::string_view kName = "Shade";
  static Result<Shade> Parse(std::string_view s) {
    if (s == "light") return Shade::Light;
    if (s == "dark") return Shade::Dark;
    return Fail(Error("invalid shade"));
  }
  static std::string Format(Shade s) { return s == Shade::Light ? "light" : "dark"; }
};

namespace {

// kJSONName shows up in an error only when the value for the whole record has the wrong type, as
// in "of type screenSchema". Errors in its members name the path instead, as in
// Settings.screen.on.
struct Screen {
  static constexpr std::string_view kJSONName = "screenSchema";
  bool on = false;
  std::optional<std::vector<std::string>> names;
  static const FieldTable<Screen>& Fields() {
    static const FieldTable<Screen> t{
        F<&Screen::on>("on", {{"json", "on"}}),
        F<&Screen::names>("names", {{"json", "names"}}),
    };
    return t;
  }
};

// The optional members let a test tell an absent key from one that was given as zero or empty.
struct Settings {
  std::optional<std::int64_t> port;
  std::optional<Shade> shade;
  std::optional<std::string> label;
  std::optional<Screen> screen;
  std::map<std::string, std::string> picks;
  static const FieldTable<Settings>& Fields() {
    static const FieldTable<Settings> t{
        F<&Settings::port>("port", {{"json", "port"}}),
        F<&Settings::shade>("shade", {{"json", "shade"}}),
        F<&Settings::label>("label", {{"json", "label"}}),
        F<&Settings::screen>("screen", {{"json", "screen"}}),
        F<&Settings::picks>("picks", {{"json", "picks"}}),
    };
    return t;
  }
};

// The record is copied out even after a failure, so the text must be checked before out is relied
// on.
std::string Decode(const std::string& text, JSONForm form, Settings* out = nullptr) {
  Settings s;
  auto r = DecodeJSON(text, form, s);
  if (out != nullptr) *out = s;
  return r ? "ok" : r.error().Text();
}

TEST(DecodeJSON, TextsOfTheRecordFieldForm) {
  const JSONForm form{.record = "Settings"};
  // The second row shows that null and unknown keys are passed over. The port 18446744073709551615
  // fits an unsigned 64-bit integer but not the signed field, so it fails with the same text as
  // 1.5.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"port":7890,"shade":"dark","label":"a","screen":{"on":true,"names":["x"]},"picks":{"a":"b"}})", "ok"},
      {R"({"port":null,"screen":null,"other":[1]})", "ok"},
      {R"({"port":"7890"})", "json: cannot unmarshal string into Go struct field Settings.port of type int"},
      {R"({"port":1.5})", "json: cannot unmarshal number into Go struct field Settings.port of type int"},
      {R"({"port":18446744073709551615})",
       "json: cannot unmarshal number into Go struct field Settings.port of type int"},
      {R"({"shade":"grey"})", "invalid shade"},
      {R"({"shade":1})", "json: cannot unmarshal number into Go struct field Settings.shade of type string"},
      {R"({"label":true})", "json: cannot unmarshal bool into Go struct field Settings.label of type string"},
      // A record of another type is named as the JSON library names it.
      {R"({"screen":true})", "json: cannot unmarshal boolean into Go struct field Settings.screen of type screenSchema"},
      {R"({"screen":{"on":"yes"}})", "json: cannot unmarshal string into Go struct field Settings.screen.on of type bool"},
      {R"({"screen":{"names":"x"}})",
       "json: cannot unmarshal string into Go struct field Settings.screen.names of type []string"},
      {R"({"screen":{"names":["x",null]}})",
       "json: cannot unmarshal null into Go struct field Settings.screen.names of type string"},
      // The first wrong member in table order is the one reported.
      {R"({"label":1,"port":"x"})", "json: cannot unmarshal string into Go struct field Settings.port of type int"},
      {"[1]", "json: cannot unmarshal array into Go value of type Settings"},
      {"null", "json: cannot unmarshal null into Go value of type Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.json, form), c.want) << c.json;

  Settings s;
  // A negative port takes the signed path of the conversion, unlike the 7890 above.
  ASSERT_EQ(Decode(R"({"port":-2,"shade":"light","screen":{"names":["a","b"]},"picks":{"x":"y"}})", form, &s), "ok");
  EXPECT_EQ(s.port, -2);
  EXPECT_EQ(s.shade, Shade::Light);
  EXPECT_FALSE(s.label);
  ASSERT_TRUE(s.screen);
  // The screen object has no "on" key, so the member keeps its initial false.
  EXPECT_FALSE(s.screen->on);
  EXPECT_EQ(s.screen->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.picks, (std::map<std::string, std::string>{{"x", "y"}}));
}

TEST(DecodeJSON, TextsOfTheBareForm) {
  const JSONForm form{.record = "Settings", .struct_fields = false};
  // The wording differs from the other form in more than the prefix: a JSON false is called
  // "boolean" here but "bool" there for the same label field, and a list given for picks is
  // reported without an expected type.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"label":5})", "json: cannot unmarshal number into label of type string"},
      {R"({"label":false})", "json: cannot unmarshal boolean into label of type string"},
      {R"({"picks":[]})", "json: cannot unmarshal array into picks"},
      {R"({"picks":{"a":1}})", "json: cannot unmarshal number into picks of type string"},
      {R"({"picks":{"a":null}})", "json: cannot unmarshal null into picks of type string"},
      {"true", "json: cannot unmarshal boolean into Go value of type Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.json, form), c.want) << c.json;
}

TEST(DecodeJSON, LenientFormKeepsTheDefaultsOfWrongMembers) {
  Settings s;
  // Three members are wrong here: port is a text, screen.on a number, and picks.c a number. The
  // decode still reports "ok", and label, which is right, is taken.
  ASSERT_EQ(Decode(R"({"port":"x","label":"a","screen":{"on":1},"picks":{"a":"b","c":2}})",
                   {.record = "Settings", .lenient = true}, &s),
            "ok");
  EXPECT_FALSE(s.port);
  EXPECT_EQ(s.label, "a");
  ASSERT_TRUE(s.screen);  // its wrong member is left out, as at the top
  EXPECT_FALSE(s.screen->on);
  EXPECT_TRUE(s.picks.empty());  // a map read only in part is not taken
}

TEST(DecodeJSON, TextsThatAreNoJSON) {
  Settings s;
  auto bad = DecodeJSON("{", {.record = "Settings"}, s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrNotJSON));
  // The library's own message is kept as the text, while Is still recognizes the error as
  // ErrNotJSON.
  EXPECT_NE(bad.error().Text().find("parse error"), std::string::npos) << bad.error().Text();
  // These brackets are balanced and so valid JSON. Getting ErrNotJSON and not the "cannot
  // unmarshal array" text shows that the depth check comes before the check for an object.
  auto deep = DecodeJSON(std::string(2000, '[') + std::string(2000, ']'), {.record = "Settings"}, s);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(ErrNotJSON));
}

}  // namespace
}  // namespace zentra::common::structure
