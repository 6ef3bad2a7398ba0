/*
 * Checks NormalizeDomain from input to final text: plain ASCII, mixed and upper case letters
 * beyond ASCII, a label with no ASCII characters, empty names and labels, and bytes that are not
 * UTF-8, which must come back unchanged.
 */
#include "rules/common/idna.h"

#include <gtest/gtest.h>

namespace zentra::rules::common {
namespace {

TEST(Idna, NormalizeDomain) {
  const std::pair<const char*, const char*> cases[] = {
      {"Example.COM", "example.com"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.com", "xn--bcher-kva.com"},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"\xe4\xbb\x96\xe4\xbb\xac\xe4\xb8\xba\xe4\xbb\x80\xe4\xb9\x88\xe4\xb8\x8d\xe8\xaf\xb4\xe4"
       "\xb8\xad\xe6\x96\x87.cn",
       "xn--ihqwcrb4cv8a8dqg056pqjye.cn"},
      {"", ""},
      {"a..b", "a..b"},
      // Not UTF-8: the label stays as it is.
      {"\xff\xfe.com", "\xff\xfe.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeDomain(in), want) << in;
}

}  // namespace
}  // namespace zentra::rules::common
