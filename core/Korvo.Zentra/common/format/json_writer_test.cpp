#include "common/format/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zentra::common::format {
namespace {

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every text comes out as the library's dump writes it: escapes, control
// characters, multi-byte UTF-8 and invalid bytes.
TEST(JsonWriter, StringsMatchTheLibraryDump) {
  const std::string texts[] = {"",           "plain text 1.2", "quote \" and \\ back", "tab\tnew\nline\x01",
                               "caf\xc3\xa9", "\xe4\xbd\xa0\xe5\xa5\xbd", "bad \xff\xfe byte", "cut \xe4\xbd",
                               std::string("nul\0x", 5), "a longer plain text, then \" late",
                               "sixteen plain by\ttes", "printable up to \x7f and on", "long enough text caf\xc3\xa9",
                               "a long text with \\ late", "a long text ending\x1f"};
  for (const auto& t : texts) {
    JsonWriter w;
    w.String(t);
    EXPECT_EQ(w.Text(), Dump(t)) << t;
  }
}

TEST(JsonWriter, NestedDocumentMatchesTheLibraryDump) {
  JsonWriter w;
  w.BeginObject().Key("id").String("x").Key("list").BeginArray().String("a").String("b").EndArray();
  w.Key("empty").BeginArray().EndArray().Key("none").Null().Key("obj").BeginObject().Key("n").Int(-3).EndObject();
  w.Key("big").Uint(18446744073709551615u).EndObject();
  nlohmann::ordered_json j;
  j["id"] = "x";
  j["list"] = {"a", "b"};
  j["empty"] = nlohmann::ordered_json::array();
  j["none"] = nullptr;
  j["obj"]["n"] = -3;
  j["big"] = 18446744073709551615u;
  EXPECT_EQ(w.Text(), Dump(j));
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
