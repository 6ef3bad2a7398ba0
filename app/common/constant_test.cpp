/*
 * Covers the scaled layout sizes and the rewrite of subscription URLs, including what the rewrite
 * logs. The URL tests share a fixture that collects log payloads, so a test can tell a silent
 * return of the input from a logged failure.
 */
#include "app/common/constant.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/common/print.h"

namespace app::common {
namespace {

TEST(ConstantTest, WidgetHeightIsUnitsTimes78Less10ScaledByAp) {
  EXPECT_DOUBLE_EQ(getWidgetHeight(0), 0);
  EXPECT_DOUBLE_EQ(getWidgetHeight(1), 68);
  EXPECT_DOUBLE_EQ(getWidgetHeight(2), 146);
  // The expected factor moves half as far from 1 as the text scale: 1.4 gives 1.2, and below 0.8
  // gives 0.9, so 16 becomes 14.4.
  EXPECT_DOUBLE_EQ(getWidgetHeight(1, 1.4), 68 * 1.2);
  EXPECT_EQ(baseInfoEdgeInsets(1), (EdgeInsets{16, 10, 16, 10}));
  EXPECT_EQ(baseInfoEdgeInsets(0.8), (EdgeInsets{14.4, 9, 14.4, 9}));
}

class ReplaceDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commonPrint().setReceiver([this](const models::Log& log) { lines.push_back(log.payload); });
  }
  // The receiver captures the fixture, so it is removed before `lines` is destroyed; a later log
  // call would otherwise write into a dead vector.
  void TearDown() override { commonPrint().setReceiver({}); }
  std::vector<std::string> lines;
};

TEST_F(ReplaceDomainTest, TakesSchemeHostAndPortAndKeepsPathQueryAndFragment) {
  struct Case {
    const char* url;
    const char* host;
    const char* want;
  };
  // The host without a scheme leaves the URL whole, even its repeated x. An empty query or
  // fragment loses its bare mark, and %26 stays escaped so that it does not split the value.
  const Case cases[] = {
      {"http://old.example/api/v1/sub?token=a%20b&flag=1#frag", "https://panel.example:8443",
       "https://panel.example:8443/api/v1/sub?token=a%20b&flag=1#frag"},
      {"https://old.example:444/s?x=1", "https://panel.example", "https://panel.example/s?x=1"},
      {"https://old.example/s?x=1&x=2", "panel.example", "https://old.example/s?x=1&x=2"},
      {"https://old.example/s?", "https://panel.example", "https://panel.example/s"},
      {"https://old.example/s#", "https://panel.example", "https://panel.example/s"},
      {"https://old.example/s?a=%26b", "https://panel.example", "https://panel.example/s?a=%26b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceSubscribeUrlDomain(c.url, c.host), c.want) << c.url;
  }
}

TEST_F(ReplaceDomainTest, AFoundHostWithoutHostPartOrNoHostLeavesTheUrl) {
  EXPECT_EQ(replaceSubscribeUrlDomain("", "https://panel.example"), "");
  EXPECT_EQ(replaceSubscribeUrlDomain("https://a.example/s", std::nullopt), "https://a.example/s");
  EXPECT_EQ(replaceSubscribeUrlDomain("https://a.example/s", "/just/a/path"), "https://a.example/s");
  // These early returns are silent, unlike a parse failure.
  EXPECT_TRUE(lines.empty());
}

TEST_F(ReplaceDomainTest, OnlyAChangeIsLoggedAndParseFailuresKeepTheInput) {
  EXPECT_EQ(replaceSubscribeUrlDomain("https://panel.example/s?x=1", "https://panel.example"),
            "https://panel.example/s?x=1");
  // The rebuilt URL equals the input, so no replacement is reported.
  EXPECT_TRUE(lines.empty());
  replaceSubscribeUrlDomain("https://old.example/s", "https://panel.example");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[APP] 订阅URL已替换: old.example -> panel.example");
  // The unclosed bracket makes the host URL invalid.
  EXPECT_EQ(replaceSubscribeUrlDomain("https://old.example/s", "http://[::1"), "https://old.example/s");
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix is compared, since the rest is Qt's own error text.
  EXPECT_EQ(lines[1].rfind("[APP] URL解析失败: ", 0), 0u);
}

}  // namespace
}  // namespace app::common
