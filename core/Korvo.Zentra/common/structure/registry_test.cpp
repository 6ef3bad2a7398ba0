/*
 * Exercises the registry with a product that is just a text, so the outcome of a build can be
 * compared directly. EchoOption is decoded from an entry map by the proxy decoder, and Describe
 * then turns the record into "name:port:method" or refuses it. The last test registers plain
 * functions without a record to check replacement, order and removal.
 */
#include "common/structure/registry.h"

#include "common/structure/fields.h"

#include <gtest/gtest.h>

namespace zentra::common::structure {
namespace {

// Method alone carries omitempty, so an entry may leave it out, while a missing port is a decode
// error.
struct EchoOption {
  std::string Name;
  int Port = 0;
  std::string Method;
  static const FieldTable<EchoOption>& Fields() {
    static const FieldTable<EchoOption> t{
        F<&EchoOption::Name>("Name", {{"proxy", "name"}}),
        F<&EchoOption::Port>("Port", {{"proxy", "port"}}),
        F<&EchoOption::Method>("Method", {{"proxy", "method,omitempty"}}),
    };
    return t;
  }
};

using Texts = Registry<std::string>;

Result<std::string> Describe(const EchoOption& o) {
  if (o.Port == 0) return Fail(Error("port 0"));
  return fmt::format("{}:{}:{}", o.Name, o.Port, o.Method);
}

value::Map Entry(std::initializer_list<std::pair<const char*, value::Value>> kv) {
  value::Map m;
  for (const auto& [k, v] : kv) m.Set(k, v);
  return m;
}

TEST(Registry, DecodesTheRecordFromItsPresetAndCallsTheFactory) {
  Texts r;
  EchoOption preset;
  preset.Method = "GET";
  // The builder copies the preset but keeps only a reference to the decoder, which must outlive
  // it.
  r.Add<EchoOption>("echo", ProxyDecoder(), Describe, preset);
  auto build = r.Find("echo");
  ASSERT_TRUE(build);
  // Weak typing of the proxy decoder: the port may come as a text.
  EXPECT_EQ((*build)(Entry({{"name", "a"}, {"port", "80"}})).value(), "a:80:GET");
  // Each build starts from a fresh copy of the preset, so PUT replaces GET for this entry only.
  EXPECT_EQ((*build)(Entry({{"name", "b"}, {"port", 1}, {"method", "PUT"}})).value(), "b:1:PUT");
}

TEST(Registry, DecodeAndFactoryErrorsFailTheEntry) {
  Texts r;
  r.Add<EchoOption>("echo", ProxyDecoder(), Describe);
  auto build = r.Find("echo");
  ASSERT_TRUE(build);
  // Without a port the decode fails and Describe is not reached; the explicit 0 below decodes and
  // is refused by Describe.
  auto missing = (*build)(Entry({{"name", "a"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "key 'port' missing");
  auto refused = (*build)(Entry({{"name", "a"}, {"port", 0}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "port 0");
}

TEST(Registry, UnknownKeywordsReplacementAndRemoval) {
  Texts r;
  EXPECT_FALSE(r.Find("echo"));
  r.Add("echo", [](const value::Map&) -> Result<std::string> { return std::string("first"); });
  r.Add("echo", [](const value::Map&) -> Result<std::string> { return std::string("second"); });
  r.Add("aaa", [](const value::Map&) -> Result<std::string> { return std::string("a"); });
  EXPECT_EQ((*r.Find("echo"))(value::Map{}).value(), "second");
  // "echo" was added twice but is listed once, and "aaa" comes first although it was added last.
  EXPECT_EQ(r.Keywords(), (std::vector<std::string>{"aaa", "echo"}));
  r.Remove("echo");
  EXPECT_FALSE(r.Find("echo"));
}

}  // namespace
}  // namespace zentra::common::structure
