/*
 * Pins the accepted spellings and the environment lookup built on them.
 */
#include "common/utils/parse_bool.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zentra::common::utils {
namespace {

TEST(ParseBool, Texts) {
  struct Case {
    const char* in;
    std::optional<bool> want;
  };
  // An empty optional marks texts that are neither value: mixed case such as tRUE and a leading
  // blank are refused, since the parser neither folds nor trims.
  const Case cases[] = {{"1", true},   {"t", true},   {"T", true},       {"TRUE", true},   {"true", true},
                        {"True", true}, {"0", false},  {"f", false},      {"FALSE", false}, {"False", false},
                        {"", {}},       {"yes", {}},   {"tRUE", {}},      {" 1", {}}};
  for (const auto& c : cases) EXPECT_EQ(ParseBool(c.in), c.want) << c.in;
}

TEST(ParseBool, Environment) {
  ::unsetenv("ZENTRA_PARSE_BOOL_TEST");
  EXPECT_FALSE(EnvTrue("ZENTRA_PARSE_BOOL_TEST"));
  ::setenv("ZENTRA_PARSE_BOOL_TEST", "T", 1);
  EXPECT_TRUE(EnvTrue("ZENTRA_PARSE_BOOL_TEST"));
  ::setenv("ZENTRA_PARSE_BOOL_TEST", "on", 1);
  // The variable is set, but "on" is in neither list, so the fallback gives false.
  EXPECT_FALSE(EnvTrue("ZENTRA_PARSE_BOOL_TEST"));
  ::unsetenv("ZENTRA_PARSE_BOOL_TEST");
}

}  // namespace
}  // namespace zentra::common::utils
