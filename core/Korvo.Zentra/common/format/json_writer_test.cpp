#include "common/format/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zentra::common::format {
namespace {

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Escapes, control characters, multi-byte UTF-8 and invalid bytes, before,
// after and across the eight-byte words the plain-text check reads.
const std::string kTexts[] = {"",           "plain text 1.2", "quote \" and \\ back", "tab\tnew\nline\x01",
                              "caf\xc3\xa9", "\xe4\xbd\xa0\xe5\xa5\xbd", "bad \xff\xfe byte", "cut \xe4\xbd",
                              std::string("nul\0x", 5), "a longer plain text, then \" late",
                              "sixteen plain by\ttes", "printable up to \x7f and on", "long enough text caf\xc3\xa9",
                              "a long text with \\ late", "a long text ending\x1f"};

// Every text comes out as the library's dump writes it.
TEST(JsonWriter, StringsMatchTheLibraryDump) {
  for (const auto& t : kTexts) {
    JsonWriter w;
    w.String(t);
    EXPECT_EQ(w.Text(), Dump(t)) << t;
  }
}

TEST(JsonWriter, NestedDocumentMatchesTheLibraryDump) {
  JsonWriter w;
  w.BeginObject().Key("id").String("x").Key("list").BeginArray().String("a").String("b").EndArray();
  w.Key("empty").BeginArray().EndArray().Key("none").Null().Key("obj").BeginObject().Key("n").Int(-3).EndObject();
  w.Key("big").Uint(18446744073709551615u).Key("min").Int(std::numeric_limits<std::int64_t>::min()).EndObject();
  nlohmann::ordered_json j;
  j["id"] = "x";
  j["list"] = {"a", "b"};
  j["empty"] = nlohmann::ordered_json::array();
  j["none"] = nullptr;
  j["obj"]["n"] = -3;
  j["big"] = 18446744073709551615u;
  j["min"] = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(w.Text(), Dump(j));
}

// A field written in one step is the key and the string written apart: first
// in an object and after another value, plain and as text.
TEST(JsonWriter, FieldIsItsKeyAndString) {
  for (const auto& t : kTexts) {
    const auto write = [&](JsonWriter& w, bool fused) {
      w.BeginObject();
      if (fused) {
        w.Field("first", t).PlainKey("n").Int(1).Field("next", t);
      } else {
        w.PlainKey("first").String(t).PlainKey("n").Int(1).PlainKey("next").String(t);
      }
      w.EndObject();
    };
    JsonWriter apart, fused;
    write(apart, false);
    write(fused, true);
    EXPECT_EQ(fused.Text(), apart.Text()) << t;
    nlohmann::ordered_json j;
    j["first"] = t;
    j["n"] = 1;
    j["next"] = t;
    EXPECT_EQ(fused.Text(), Dump(j)) << t;
    JsonWriter as_text = JsonWriter::AsText();
    write(as_text, true);
    EXPECT_EQ(as_text.Take(), Dump(apart.Text())) << t;
  }
}

// Texts of every short length with one byte to escape at each place, and
// plain: each byte of a short text is looked at and copied.
std::vector<std::string> ShortTexts() {
  std::vector<std::string> out;
  for (std::size_t n = 1; n <= 18; ++n) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + i);
    out.push_back(plain);
    for (std::size_t i = 0; i < n; ++i) {
      for (const char c : {'"', '\\', '\n', '\x80'}) {
        std::string t = plain;
        t[i] = c;
        out.push_back(t);
      }
    }
  }
  return out;
}

// Members written at once are the same text as their keys and values
// written apart, as the library dumps them: first in an object and after
// another value, plain and as text, with numbers and null among them.
TEST(JsonWriter, MembersAreTheirFieldsWrittenApart) {
  auto texts = ShortTexts();
  texts.insert(texts.end(), std::begin(kTexts), std::end(kTexts));
  for (const auto& t : texts) {
    for (const bool after_value : {false, true}) {
      const JsonMember members[] = {{"first", t}, {"n", "-3", true}, {"e", ""}, {"next", t}, {"z", "null", true}};
      const auto write = [&](JsonWriter& w, bool at_once) {
        w.BeginObject();
        if (after_value) w.PlainKey("before").Int(1);
        if (at_once) {
          w.Members(members);
        } else {
          w.PlainKey("first").String(t).PlainKey("n").Int(-3).PlainKey("e").String("").PlainKey("next").String(t);
          w.PlainKey("z").Null();
        }
        w.EndObject();
      };
      JsonWriter apart, at_once;
      write(apart, false);
      write(at_once, true);
      EXPECT_EQ(at_once.Text(), apart.Text()) << t;
      nlohmann::ordered_json j;
      if (after_value) j["before"] = 1;
      j["first"] = t;
      j["n"] = -3;
      j["e"] = "";
      j["next"] = t;
      j["z"] = nullptr;
      EXPECT_EQ(at_once.Text(), Dump(j)) << t;
      JsonWriter as_text = JsonWriter::AsText();
      write(as_text, true);
      EXPECT_EQ(as_text.Take(), Dump(apart.Text())) << t;
    }
  }
}

// An as-text writer gives the dump of the document's text as a string.
TEST(JsonWriter, AsTextIsTheDumpOfTheTextAsAString) {
  const auto write = [](JsonWriter& w) {
    w.BeginObject().Key("q\"k").String("a \\ \"b\"").Key("u").String("caf\xc3\xa9 \xff\n").Key("l").BeginArray();
    w.Int(1).Null().BeginObject().EndObject().EndArray().EndObject();
  };
  JsonWriter plain;
  write(plain);
  JsonWriter as_text = JsonWriter::AsText();
  write(as_text);
  EXPECT_EQ(as_text.Take(), Dump(plain.Text()));
  JsonWriter empty = JsonWriter::AsText();
  EXPECT_EQ(empty.Take(), "\"\"");
}

}  // namespace
}  // namespace zentra::common::format
