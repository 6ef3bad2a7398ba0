/*
 * Exercises the three atomic holders together with their JSON and YAML conversions. Each test
 * drives one holder through a chain of steps, so a later expectation depends on the value left by
 * the earlier ones. The recurring rule is that a rejected input returns failure and leaves the
 * stored value untouched.
 */
#include "common/atomic/atomic.h"

#include <gtest/gtest.h>

#include "common/atomic/json.h"
#include "common/atomic/yaml.h"

namespace zentra::common::atomic {
namespace {

TEST(Atomic, BoolJson) {
  Bool b;
  EXPECT_EQ(b.MarshalJSON(), "false");
  ASSERT_TRUE(b.UnmarshalJSON("true"));
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.UnmarshalJSON("1"));
  EXPECT_FALSE(b.UnmarshalJSON("nope"));
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.Swap(false));
  EXPECT_EQ(b.String(), "false");
}

TEST(Atomic, Int64Ops) {
  Int64 i;
  EXPECT_EQ(i.MarshalJSON(), "0");
  EXPECT_EQ(i.Add(5), 5);
  // Add returns the new value, but Or and And return the previous one: 5 | 2 stores 7, then 7 & 3
  // stores 3.
  EXPECT_EQ(i.Or(2), 5);
  EXPECT_EQ(i.And(3), 7);
  EXPECT_EQ(i.Load(), 3);
  EXPECT_TRUE(i.CompareAndSwap(3, 9));
  EXPECT_FALSE(i.CompareAndSwap(3, 1));
  ASSERT_TRUE(i.UnmarshalJSON("-42"));
  EXPECT_EQ(i.String(), "-42");
  EXPECT_FALSE(i.UnmarshalJSON("1.5"));
  EXPECT_EQ(i.Load(), -42);
}

TEST(Atomic, TypedValue) {
  TypedValue<std::string> s;
  EXPECT_EQ(s.MarshalJSON(), "\"\"");
  EXPECT_FALSE(s.LoadOk().second);
  EXPECT_TRUE(s.CompareAndSwap("", "eth0"));  // never stored: compares as ""
  EXPECT_EQ(s.Load(), "eth0");
  EXPECT_FALSE(s.CompareAndSwap("", "x"));
  EXPECT_EQ(s.Swap("en1"), "eth0");
  ASSERT_TRUE(s.UnmarshalJSON("\"wlan0\""));
  EXPECT_EQ(s.Load(), "wlan0");
  EXPECT_FALSE(s.UnmarshalJSON("5"));
  EXPECT_EQ(s.Load(), "wlan0");
  EXPECT_TRUE(s.LoadOk().second);
  nlohmann::json j = {{"name", s}};
  EXPECT_EQ(j.dump(), R"({"name":"wlan0"})");
}

TEST(Atomic, Yaml) {
  Bool b;
  EXPECT_TRUE(DecodeYaml(YAML::Load("true"), b));
  EXPECT_TRUE(b.Load());
  // A sequence cannot convert to a bool, so the conversion throws before Store is reached.
  EXPECT_FALSE(DecodeYaml(YAML::Load("[1]"), b));
  EXPECT_TRUE(b.Load());
  Int64 i;
  EXPECT_TRUE(DecodeYaml(YAML::Load("12"), i));
  EXPECT_EQ(EncodeYaml(i).as<std::int64_t>(), 12);
  TypedValue<std::string> s;
  EXPECT_TRUE(DecodeYaml(YAML::Load("abc"), s));
  EXPECT_EQ(s.Load(), "abc");
}

}  // namespace
}  // namespace zentra::common::atomic
