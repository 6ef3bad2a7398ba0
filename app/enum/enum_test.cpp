/*
 * Pins the conversions between enum members and their outside forms: wire texts, numeric codes,
 * kernel words and colours. Lookups that can fail return a testable result, so the tests check
 * accepted input as well as refused input and, for wire texts, the exact error message.
 */
#include "app/enum/enum.h"

#include <gtest/gtest.h>

namespace app::enums {
namespace {

TEST(EnumTest, DecodesWireTextsExactly) {
  EXPECT_EQ(fromWire<DnsMode>("fake-ip"), DnsMode::fakeIp);
  // The member's own name is refused where its wire text differs, and the message lists the
  // accepted texts in order.
  EXPECT_EQ(fromWire<DnsMode>("fakeIp").error(),
            "`fakeIp` is not one of the supported values: normal, fake-ip, redir-host, hosts");
  EXPECT_EQ(fromWire<ExternalControllerStatus>(""), ExternalControllerStatus::close);
  EXPECT_EQ(fromWire<ExternalControllerStatus>("127.0.0.1:9090"), ExternalControllerStatus::open);
  EXPECT_FALSE(fromWire<Mode>("Rule"));
  EXPECT_EQ(fromWire<OverrideRuleType>("replace").error(),
            "`replace` is not one of the supported values: override, added");
  // `delete` is a C++ keyword, so the member carries an underscore that must not reach the wire.
  EXPECT_EQ(wireName(ChipType::delete_), "delete");
  EXPECT_EQ(toText(Mode::rule), "Mode.rule");
  EXPECT_EQ(toText(DnsMode::fakeIp), "DnsMode.fakeIp");
}

TEST(EnumTest, ActionMethodHasTheProtocolNamesInOrder) {
  EXPECT_EQ(allMembers<ActionMethod>().size(), 39u);
  EXPECT_EQ(wireName(ActionMethod::message), "message");
  EXPECT_EQ(wireName(ActionMethod::getCurrentProfileName), "getCurrentProfileName");
  // The number follows from the position: a member added or removed before this one shifts it and
  // fails here.
  EXPECT_EQ(static_cast<int>(ActionMethod::setupConfig), 30);
}

TEST(EnumTest, ResultTypeCodes) {
  EXPECT_EQ(resultTypeFromCode(0), ResultType::success);
  EXPECT_EQ(resultTypeFromCode(-1), ResultType::error);
  // An unknown code gives no value instead of falling back to an error.
  EXPECT_FALSE(resultTypeFromCode(1));
  EXPECT_EQ(resultTypeCode(ResultType::error), -1);
}

TEST(EnumTest, ModeCyclesBackToRule) {
  EXPECT_EQ(next(Mode::rule), Mode::global);
  EXPECT_EQ(next(Mode::global), Mode::direct);
  EXPECT_EQ(next(Mode::direct), Mode::rule);
}

TEST(EnumTest, GroupTypesAndKernelWords) {
  const auto values = groupTypeValueList();
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0], "Selector");
  EXPECT_EQ(values[4], "Relay");
  EXPECT_EQ(parseProfileType("url-test"), GroupType::URLTest);
  EXPECT_EQ(parseProfileType("load-balance"), GroupType::LoadBalance);
  // Profile words and member names are separate vocabularies: `url-test` parses, `URLTest` does
  // not.
  EXPECT_FALSE(parseProfileType("URLTest"));
  EXPECT_EQ(kernelWord(GroupType::Selector), "select");
  EXPECT_TRUE(isComputedSelected(GroupType::URLTest));
  EXPECT_TRUE(isComputedSelected(GroupType::Fallback));
  EXPECT_FALSE(isComputedSelected(GroupType::Selector));
}

TEST(EnumTest, LogLevelColours) {
  EXPECT_EQ(color(LogLevel::debug), 0xFFBDBDBDu);
  // No colour is a valid answer, hence the dereference for `warning` below.
  EXPECT_FALSE(color(LogLevel::info));
  EXPECT_EQ(color(LogLevel::silent), 0xFF616161u);
  EXPECT_EQ(color(LogLevel::error), 0xFFFF5252u);
  // Darker than the plain orange accent 0xFFFFAB40, same hue family.
  const auto warning = *color(LogLevel::warning);
  EXPECT_EQ(warning >> 24, 0xFFu);
  // Green and blue together must stay below 171 + 64 = 235, while alpha and red remain at 255.
  EXPECT_LT(((warning >> 8) & 0xFF) + (warning & 0xFF), 0xABu + 0x40u);
  EXPECT_EQ((warning >> 16) & 0xFF, 0xFFu);
}

}  // namespace
}  // namespace app::enums
