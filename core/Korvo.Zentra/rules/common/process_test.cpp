/*
 * Runs process rules over literal and pattern payloads, by name and by path, and checks the
 * result, the lookup count and the reported type. The lookup callback here only counts calls,
 * because the metadata is filled in beforehand.
 */
#include "rules/common/process.h"

#include <gtest/gtest.h>

namespace zentra::rules::common {
namespace {

struct Case {
  const char* payload;
  bool nameOnly, regex;
  const char* name;
  const char* path;
  bool want;
};

// A literal must equal the whole subject, so "cur" fails on "curl", while the pattern "ur" may
// match anywhere unless anchored. "bin/c" matches the path but not the name, which shows that only
// the chosen field is searched.
TEST(Process, Table) {
  const Case cases[] = {
      {"curl", true, false, "curl", "/usr/bin/curl", true},
      {"CURL", true, false, "curl", "/usr/bin/curl", true},
      {"cur", true, false, "curl", "/usr/bin/curl", false},
      {"Ünïcode", true, false, "üNÏCODE", "/x/üNÏCODE", true},
      {"/usr/bin/curl", false, false, "curl", "/usr/bin/curl", true},
      {"/USR/bin/curl", false, false, "curl", "/usr/bin/curl", true},
      {"curl", false, false, "curl", "/usr/bin/curl", false},
      {"ur", true, true, "curl", "/usr/bin/curl", true},
      {"^UR", true, true, "curl", "/usr/bin/curl", false},
      {"^CU", true, true, "curl", "/usr/bin/curl", true},
      {"bin/c", false, true, "curl", "/usr/bin/curl", true},
      {"bin/c", true, true, "curl", "/usr/bin/curl", false},
      {"curl", true, false, "", "", false},
  };
  for (const auto& c : cases) {
    auto rule = NewProcess(c.payload, "PROXY", c.nameOnly, c.regex);
    ASSERT_TRUE(rule) << c.payload;
    Metadata m;
    m.Process = c.name;
    m.ProcessPath = c.path;
    int asked = 0;
    RuleMatchHelper h;
    h.FindProcess = [&] { ++asked; };
    EXPECT_EQ((*rule)->Match(m, h), (std::pair<bool, std::string>{c.want, "PROXY"})) << c.payload << " / " << c.path;
    // Each match asks for the lookup exactly once, even when the fields are already set or the
    // rule fails.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ((*rule)->Payload(), c.payload);
  }
}

TEST(Process, TypesAndErrors) {
  EXPECT_EQ((*NewProcess("a", "P", true, false))->RuleType(), constant::RuleType::ProcessName);
  EXPECT_EQ((*NewProcess("a", "P", false, false))->RuleType(), constant::RuleType::ProcessPath);
  EXPECT_EQ((*NewProcess("a", "P", true, true))->RuleType(), constant::RuleType::ProcessNameRegex);
  EXPECT_EQ((*NewProcess("a", "P", false, true))->RuleType(), constant::RuleType::ProcessPathRegex);
  // An unclosed group compiles on neither engine, so the factory reports failure.
  EXPECT_FALSE(NewProcess("(", "P", true, true));
  EXPECT_TRUE((*NewProcess("a", "P", true, false))->ProviderNames().empty());
}

}  // namespace
}  // namespace zentra::rules::common
