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
                               std::string("nul\0x", 5)};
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

}  // namespace
}  // namespace zentra::common::format
