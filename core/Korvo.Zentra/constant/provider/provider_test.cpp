/*
 * Checks the texts, byte codes and parsers of the provider enumerations, along with the text of
 * the sniffer kinds. Casts produce numbers just outside each range, to pin down what callers get
 * for values that no enumerator has.
 */
#include "constant/provider/provider.h"

#include <gtest/gtest.h>

#include "constant/provider/interface.h"
#include "constant/sniffer/interface.h"
#include "constant/sniffer/sniffer.h"

namespace zentra::constant::provider {
namespace {

TEST(Provider, Texts) {
  EXPECT_EQ(String(VehicleType::Inline), "Inline");
  // The four vehicle types are 0 to 3, so 4 is the first value past the table.
  EXPECT_EQ(String(static_cast<VehicleType>(4)), "Unknown");
  EXPECT_EQ(String(ProviderType::Rule), "Rule");
  EXPECT_EQ(String(static_cast<ProviderType>(2)), "Unknown");
  EXPECT_EQ(String(RuleBehavior::IPCIDR), "IPCIDR");
  EXPECT_EQ(String(RuleFormat::VktRule), "VktRule");
  // A negative value must be caught as well, not used as an index.
  EXPECT_EQ(String(static_cast<RuleFormat>(-1)), "Unknown");
  EXPECT_EQ(Byte(RuleBehavior::Classical), 2);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(3)), 255);
  EXPECT_EQ(sniffer::String(sniffer::Type::QUIC), "QUIC");
  EXPECT_EQ(sniffer::String(static_cast<sniffer::Type>(3)), "Unknown");
}

TEST(Provider, Parsers) {
  EXPECT_EQ(*ParseBehavior("ipcidr"), RuleBehavior::IPCIDR);
  // Matching is case-sensitive, and the message repeats the word as it was given.
  EXPECT_EQ(ParseBehavior("Domain").error().Text(), "unsupported behavior type: Domain");
  EXPECT_EQ(*ParseRuleFormat(""), RuleFormat::YamlRule);
  EXPECT_EQ(*ParseRuleFormat("vkt"), RuleFormat::VktRule);
  EXPECT_EQ(ParseRuleFormat("YAML").error().Text(), "unsupported format type: YAML");
}

}  // namespace
}  // namespace zentra::constant::provider
