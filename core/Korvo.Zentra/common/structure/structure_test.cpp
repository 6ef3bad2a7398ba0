/*
 * Checks how a Decoder fills records from parsed YAML or JSON maps and how Encode writes a record
 * back. A record lists its members and their keys in a static field table, and the tag (proxy or
 * group) chosen for the decoder selects which keys and omitempty marks apply. A test parses text
 * to a map, decodes it into a record that already holds its defaults, then compares members or the
 * exact error text. Hand-built decoders run beside ProxyDecoder and GroupDecoder to show where
 * conversion and key matching differ.
 */
#include "common/structure/structure.h"

#include "common/structure/fields.h"

#include <gtest/gtest.h>

namespace zentra::common::structure {

enum class Color { Red, Blue };

// Lets a Color field be read from and written as text. kName shows up in errors such as "cannot
// parse 'tint' as Color: invalid color", whose last part comes from Parse.
template <>
struct TextCodec<Color> {
  static constexpr std::string_view kName = "Color";
  static constexpr bool kInteger = true;
  static Result<Color> Parse(std::string_view s) {
    if (s == "red") return Color::Red;
    if (s == "blue") return Color::Blue;
    return Fail(Error("invalid color"));
  }
  static std::string Format(Color c) { return c == Color::Red ? "red" : "blue"; }
};

namespace {

struct Basic {
  std::string Interface;
  int RoutingMark = 0;
  static const FieldTable<Basic>& Fields() {
    static const FieldTable<Basic> t{
        F<&Basic::Interface>("Interface", {{"proxy", "interface-name,omitempty"}}),
        F<&Basic::RoutingMark>("RoutingMark", {{"proxy", "routing-mark,omitempty"}}),
    };
    return t;
  }
};

// Nested under a key of its own, so its errors carry a path such as 'opts.path'. Its keys lack
// omitempty, so Encode writes them even when empty.
struct Inner {
  std::string Path;
  std::vector<std::uint8_t> Key;
  static const FieldTable<Inner>& Fields() {
    static const FieldTable<Inner> t{
        F<&Inner::Path>("Path", {{"proxy", "path"}}),
        F<&Inner::Key>("Key", {{"proxy", "key"}}),
    };
    return t;
  }
};

// Gathers the member kinds that conversions are tested on. Under the proxy tag, name and port lack
// omitempty and are required, which is why snippets testing other fields still carry both.
struct Opt {
  Basic BasicOption;
  std::string Name;
  std::uint16_t Port = 0;
  bool SkipCertVerify = false;
  std::vector<std::string> ALPN;
  std::vector<std::uint8_t> Data;
  std::map<std::string, int> Headers;
  std::optional<bool> UDP;
  std::string Text;
  double Ratio = 0;
  Color Tint = Color::Red;
  Inner Opts;
  Value Any;
  std::vector<int> Nums;
  static const FieldTable<Opt>& Fields() {
    static const FieldTable<Opt> t{
        F<&Opt::BasicOption>("BasicOption", {{"proxy", ",inline"}}, {.embedded = true}),
        F<&Opt::Name>("Name", {{"proxy", "name"}, {"group", "name"}}),
        F<&Opt::Port>("Port", {{"proxy", "port"}, {"group", "port,omitempty"}}),
        F<&Opt::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}, {"group", "skip-cert-verify,omitempty"}}),
        F<&Opt::ALPN>("ALPN", {{"proxy", "alpn,omitempty"}}),
        F<&Opt::Data>("Data", {{"proxy", "data,omitempty"}}),
        F<&Opt::Headers>("Headers", {{"proxy", "headers,omitempty"}}),
        F<&Opt::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
        F<&Opt::Text>("Text", {{"proxy", "text,omitempty"}}),
        F<&Opt::Ratio>("Ratio", {{"proxy", "ratio,omitempty"}}),
        F<&Opt::Tint>("Tint", {{"proxy", "tint,omitempty"}}),
        F<&Opt::Opts>("Opts", {{"proxy", "opts,omitempty"}}),
        F<&Opt::Any>("Any", {{"proxy", "any,omitempty"}}),
        F<&Opt::Nums>("Nums", {{"proxy", "nums,omitempty"}}),
    };
    return t;
  }
};

// The text must be valid YAML with a map at the top: the check does not end the test, and the
// result is dereferenced either way.
value::Map Yaml(std::string_view text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  return *v->Get<value::Map>();
}

TEST(Decoder, FillsFieldsWithWeakConversions) {
  Opt o;
  o.UDP = std::nullopt;
  auto r = ProxyDecoder().Decode(Yaml(R"(
name: a
port: "0x1f90"
skip_cert_verify: 1
alpn: [h2, http/1.1]
data: aGVsbG8=
headers: {x: "7"}
udp: true
text: 2.5
ratio: "0.25"
tint: blue
interface-name: eth0
opts: {path: /p, key: AAE=}
any: [1, b]
nums: [1, ~, 3]
)"),
                                     o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(o.Name, "a");
  // A text is read with its base prefix: 0x1f90 is 1*4096 + 15*256 + 9*16 = 8080.
  EXPECT_EQ(o.Port, 8080);
  EXPECT_TRUE(o.SkipCertVerify);
  EXPECT_EQ(o.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(std::string(o.Data.begin(), o.Data.end()), "hello");
  EXPECT_EQ(o.Headers.at("x"), 7);
  EXPECT_EQ(o.UDP, true);
  EXPECT_EQ(o.Text, "2.5");
  EXPECT_EQ(o.Ratio, 0.25);
  EXPECT_EQ(o.Tint, Color::Blue);
  EXPECT_EQ(o.BasicOption.Interface, "eth0");
  EXPECT_EQ(o.Opts.Path, "/p");
  EXPECT_EQ(o.Opts.Key, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(o.Any, Value(value::List{Value(1), Value("b")}));
  // The null in the list becomes 0 here, while the decoder built with MixedIntegers in
  // StrictDecoderRefusesWeakConversions reports it as an error.
  EXPECT_EQ(o.Nums, (std::vector<int>{1, 0, 3}));
}

// A record squashed into its owner by its tag alone is read from the owner's
// map, at the top level too.
struct Squashed {
  Basic B;
  std::string Name;
  static const FieldTable<Squashed>& Fields() {
    static const FieldTable<Squashed> t{
        F<&Squashed::B>("BasicOption", {{"proxy", ",squash"}}),
        F<&Squashed::Name>("Name", {{"proxy", "name"}}),
    };
    return t;
  }
};

// Besides the squash this relies on key rewriting: the input says routing_mark, the tag
// routing-mark.
TEST(Decoder, SquashedRecordAtTheTopLevel) {
  Squashed s;
  ASSERT_TRUE(ProxyDecoder().Decode(Yaml("{name: n, routing_mark: 7}"), s));
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.B.RoutingMark, 7);
}

TEST(Decoder, JSONNumbersAreTextForWeakFields) {
  auto v = value::ParseJSON(R"({"name":"n","port":8080,"text":100,"skip-cert-verify":true})");
  ASSERT_TRUE(v);
  Opt o;
  ASSERT_TRUE(ProxyDecoder().Decode(*v->Get<value::Map>(), o));
  EXPECT_EQ(o.Port, 8080);
  EXPECT_EQ(o.Text, "100");
}

struct Group {
  std::string Name;
  bool SkipCertVerify = false;
  bool Lazy = false;
  static const FieldTable<Group>& Fields() {
    static const FieldTable<Group> t{
        F<&Group::Name>("Name", {{"group", "name"}}),
        F<&Group::SkipCertVerify>("SkipCertVerify", {{"group", "skip-cert-verify,omitempty"}}),
        F<&Group::Lazy>("Lazy", {{"group", "lazy,omitempty"}}),
    };
    return t;
  }
};

// Both decoders ignore case, but of the two only ProxyDecoder takes skip_cert_verify for
// skip-cert-verify. Under GroupDecoder that key matches no field and is passed over without an
// error, so the default false stays.
TEST(Decoder, KeyRewritingAndCaseFollowTheTag) {
  Group o;
  o.Lazy = true;
  ASSERT_TRUE(GroupDecoder().Decode(Yaml("NAME: g\nskip_cert_verify: true\n"), o));
  EXPECT_EQ(o.Name, "g");
  EXPECT_FALSE(o.SkipCertVerify);  // no rewriter for groups
  EXPECT_TRUE(o.Lazy);             // absent keys keep the caller's defaults
  // The record still holds the name "g" from the decode above, yet this fails: a required key is
  // looked for in the map, not in the record.
  auto missing = GroupDecoder().Decode(Yaml("lazy: false\n"), o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "key 'name' missing");
  Opt p;
  ASSERT_TRUE(ProxyDecoder().Decode(Yaml("Name: g\nport: 1\nSkip_Cert_Verify: true\n"), p));
  EXPECT_TRUE(p.SkipCertVerify);
}

TEST(Decoder, ErrorTexts) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // A range error depends on the form of the input: the number 65536 is found too large for
  // uint16, while the text '70000' already fails in the parse. An inlined record adds its table
  // name to the path, as in 'BasicOption.routing-mark', though the key is read from the outer map.
  // Two bad fields give one text joined by a comma.
  for (const auto& c : std::initializer_list<Case>{
           {"name: a\nport: 8080a\n", R"(cannot parse 'port' as int: parsing "8080a": invalid syntax)"},
           {"name: a\nport: 65536\n", "'port' value 65536 out of range for uint16"},
           {"name: a\nport: '70000'\n", R"(cannot parse 'port' as int: parsing "70000": value out of range)"},
           {"name: a\nport: 1\nudp: 'yes'\n", "'udp' expected type 'bool', got unconvertible type 'string'"},
           {"port: 1\n", "key 'name' missing"},
           {"name: a\nport: 1\nalpn: h2\n", "'alpn' is not a slice"},
           {"name: a\nport: 1\ndata: '@@'\n", "try decode 'data' by base64 error: illegal base64 data at input byte 0"},
           {"name: a\nport: 1\nheaders: {a: ~, b: x}\n",
            nullptr},  // checked below: order of map entries is not fixed
           {"name: a\nport: 1\nopts: [1]\n", "'opts' expected a map, got 'slice'"},
           {"name: a\nport: 1\ntint: green\n", "cannot parse 'tint' as Color: invalid color"},
           {"name: a\nport: 1\nrouting-mark: x\n",
            R"(cannot parse 'BasicOption.routing-mark' as int: parsing "x": invalid syntax)"},
           {"name: a\nport: 1\nopts: {path: [1], key: '%'}\n",
            "'opts.path' expected type 'string', got unconvertible type '[]interface {}',"
            "try decode 'opts.key' by base64 error: illegal base64 data at input byte 0"},
           {"name: a\nport: 1\nnums: [1, x]\n", R"(cannot parse 'nums[1]' as int: parsing "x": invalid syntax)"},
       }) {
    Opt o;
    auto r = ProxyDecoder().Decode(Yaml(c.yaml), o);
    ASSERT_FALSE(r) << c.yaml;
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().Text(), c.error) << c.yaml;
    }
  }
}

// A bad entry does not stop the map: a and b each add an error and c is still stored. After a
// failed decode the record can therefore be partly filled.
TEST(Decoder, MapErrorsAreJoinedAndGoodEntriesKept) {
  Opt o;
  auto r = ProxyDecoder().Decode(Yaml("name: a\nport: 1\nheaders: {a: ~, b: x, c: 3}\n"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "filed headers[a] invalid,cannot parse 'headers[b]' as int: parsing \"x\": invalid syntax");
  EXPECT_EQ(o.Headers.at("c"), 3);
}

TEST(Decoder, StrictDecoderRefusesWeakConversions) {
  Decoder strict(DecoderOptions{"proxy", false, nullptr});
  Opt o;
  auto r = strict.Decode(Yaml("name: a\nport: '1'\n"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "'port' expected type 'uint16', got unconvertible type 'string'");
  // With neither weak conversion nor MixedIntegers, even a plain YAML integer is refused for a
  // uint16, since it arrives as an int.
  r = strict.Decode(Yaml("name: a\nport: 1\n"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "'port' expected type 'uint16', got unconvertible type 'int'");
  // MixedIntegers lets port 1 through: a refused port would show in the joined error text, which
  // names just nums[1].
  Decoder document(DecoderOptions{.TagKey = "proxy", .MixedIntegers = true});
  r = document.Decode(Yaml("name: a\nport: 1\nnums: [1, ~]\n"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "'nums[1]' can not be null");
}

TEST(Decoder, FloatAndIntConversions) {
  Opt o;
  ASSERT_TRUE(ProxyDecoder().Decode(Yaml("name: a\nport: 2.9\ntext: 100.5\n"), o));
  // The fraction is cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(o.Port, 2);
  EXPECT_EQ(o.Text, "100.5");
  // The generic weak decoder writes a real number in its scientific form and
  // refuses a text for a bool.
  Decoder weak(DecoderOptions{"proxy", true, nullptr});
  ASSERT_TRUE(weak.Decode(Yaml("name: a\nport: 1\ntext: 100.0\n"), o));
  EXPECT_EQ(o.Text, "1E+02");
  ASSERT_TRUE(weak.Decode(Yaml("name: a\nport: 1\ntext: 2.5\n"), o));
  EXPECT_EQ(o.Text, "2.5E+00");
  // ProxyDecoder does take the text 'true' for a bool, as a case in the next test shows.
  EXPECT_FALSE(weak.Decode(Yaml("name: a\nport: 1\nudp: 'true'\n"), o));
  // A weak decoder turns the integer into text first, which the type refuses;
  // a strict one takes the integer as the enumeration's value.
  EXPECT_FALSE(ProxyDecoder().Decode(Yaml("name: a\nport: 1\ntint: 1\n"), o));
  Decoder strict(DecoderOptions{.TagKey = "proxy", .MixedIntegers = true});
  ASSERT_TRUE(strict.Decode(Yaml("name: a\nport: 1\ntint: 1\n"), o));
  EXPECT_EQ(o.Tint, Color::Blue);
}

// The options maps of a profile keep each scalar as written where its text
// reads back as the same value: a text field takes the text, a number or
// bool field the same value as before; the JSON form of a profile carries
// the same. A text that reads as another value keeps the value.
TEST(Decoder, OptionsMapsKeepScalarsAsWritten) {
  // The port column tells which form reached the decoder. For 010 the number 10 stays, as its text
  // would read as octal 8. The quoted '0042' is a text from the start and reads as octal: 4*8 + 2
  // = 34. For 1.50 an integer field refuses the kept text, where the number 1.5 would have been
  // cut to 1.
  const struct {
    const char* scalar;
    const char* text;         // what a text field takes
    std::uint16_t port;       // what an integer field takes (0: refused)
    std::optional<bool> udp;  // what a bool field takes (none: not checked)
  } cases[] = {
      {"1.50", "1.50", 0, std::nullopt},
      {"2.50", "2.50", 0, std::nullopt},
      {"007", "007", 7, std::nullopt},
      {"010", "10", 10, std::nullopt},  // "010" as a text is octal 8: the number stays
      {"0x1F", "0x1F", 31, std::nullopt},
      {"+5", "5", 5, std::nullopt},  // unsigned fields take no sign: the number stays
      {"8080", "8080", 8080, std::nullopt},
      {"true", "true", 0, true},
      {"True", "True", 0, true},
      {"FALSE", "FALSE", 0, false},
      {"'true'", "true", 0, true},
      {"'0042'", "0042", 34, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const char* key : {"text", "port", "udp"}) {
      value::ScalarTexts texts;
      // A port is required, so one is added unless port is the key under test, where it would be a
      // duplicate.
      const std::string others = std::string(key) == "port" ? "" : "port: 1, ";
      auto doc = value::ParseYAML("- {name: a, " + others + key + ": " + c.scalar + "}\n", texts);
      ASSERT_TRUE(doc) << c.scalar;
      // Has to run before the JSON form is made, so that the texts recorded by ParseYAML are
      // carried into it.
      KeepWrittenTexts(*doc, texts);
      // Through the JSON text the app writes, and as read.
      const std::string json = value::ToJSON(*doc).dump();
      auto again = value::ParseJSON(json);
      ASSERT_TRUE(again) << json;
      for (const Value* entry : {&(*doc->Get<value::List>())[0], &(*again->Get<value::List>())[0]}) {
        Opt o;
        auto r = ProxyDecoder().Decode(*entry->Get<value::Map>(), o);
        const std::string k = key;
        if (k == "text") {
          ASSERT_TRUE(r) << c.scalar << ": " << r.error().Text();
          EXPECT_EQ(o.Text, c.text) << c.scalar << " in " << json;
        } else if (k == "port") {
          EXPECT_EQ(r ? o.Port : 0, c.port) << c.scalar << " in " << json;
        } else if (c.udp) {
          ASSERT_TRUE(r) << c.scalar << ": " << r.error().Text();
          EXPECT_EQ(o.UDP, c.udp) << c.scalar << " in " << json;
        }
      }
    }
  }
}

// omitempty drops zero values such as ratio 0 and an unset udp, but not tint, whose zero value is
// written as "red", nor opts, a record with only empty members. The inlined interface-name lands
// in the outer object.
TEST(Encode, WritesTagKeysAndSkipsEmptyOmitted) {
  Opt o;
  o.Name = "n";
  o.Port = 7;
  o.BasicOption.Interface = "lo";
  EXPECT_EQ(Encode(o, "proxy").dump(),
            R"({"interface-name":"lo","name":"n","port":7,"tint":"red","opts":{"path":"","key":[]}})");
}

}  // namespace
}  // namespace zentra::common::structure
