/*
 * Checks the key and value lists and the script texts that the chat pages hand to the Crisp and
 * Chatwoot services, using made-up account records and no web view. The helper account() builds
 * one sample user with a subscription; two table tests vary it and compare the resulting lists,
 * and the last test sends quotes and backslashes through the script builders. Language and
 * currency symbol are set through static calls, so the fixture fixes both before the expected
 * texts are compared.
 */
#include "app/chat/chat_scripts.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include "app/api/panel_client.h"
#include "app/l10n/app_localizations.h"

namespace app::chat {
namespace {

constexpr std::int64_t kNoon20250131 = 1738324800;  // 12:00 UTC: the same day in every zone but the farthest

// The numbers are picked for the texts they format to. The two traffic counters add up to
// 1073741824 bytes, which is 2^30 and reads "1.00 GB"; the default allowance of 1610612736 is one
// and a half times that, "1.50 GB". The balances are hundredths: 12345 reads "¥123.45" and 300
// reads "¥3.00". A null `expiredAt` stands for a subscription without an end.
ChatAccount account(std::optional<std::int64_t> expiredAt, std::int64_t transfer = 1610612736) {
  models::UserInfo u{.email = "ann@example.test", .balance = 12345, .commissionBalance = 300};
  models::SubscribeInfo s;
  s.expiredAt = expiredAt;
  s.u = 536870912;
  s.d = 536870912;
  s.transferEnable = transfer;
  s.plan.name = "基础套餐";
  return {u, s};
}

// "Infinite" and "Expired!" are expected in English, so that language is loaded before the first
// test. The currency symbol is reset before each test, because the expected amounts carry "¥".
class ChatScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }
  void SetUp() override { api::PanelClient::resetCurrencySymbol(); }
};

TEST_F(ChatScriptsTest, CrispSessionDataFromTheRecords) {
  struct Case {
    const char* name;
    ChatAccount account;
    Pairs want;
  };
  // Pairs is a vector, so a case fails on a wrong order or an extra entry as well as on a wrong
  // value.
  const Case cases[] = {
      // A past expiry is still sent as its date.
      {"subscription", account(kNoon20250131),
       {{"platform", "macOS"}, {"plan_name", "基础套餐"}, {"expired_at", "2025-01-31"},
        {"transfer_enable", "1.50 GB"}, {"used_traffic", "1.00 GB"}}},
      {"no expiry, no traffic", account(std::nullopt, 0),
       {{"platform", "macOS"}, {"plan_name", "基础套餐"}, {"expired_at", "Infinite"},
        {"transfer_enable", "0.00 GB"}, {"used_traffic", "1.00 GB"}}},
      {"sign-in page", {}, {{"platform", "macOS"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crispSessionData(c.account), c.want);
  }
  // The nickname without an account is this fixed text even with English loaded. With an account
  // it is the whole e-mail address, whereas the Chatwoot "name" below stops before the "@".
  EXPECT_EQ(crispNickname({}), "用户");
  EXPECT_EQ(crispEmail({}), "");
  EXPECT_EQ(crispNickname(account(1)), "ann@example.test");
}

TEST_F(ChatScriptsTest, ChatwootAttributesFromTheRecords) {
  // One day after the sample expiry: account(kNoon20250131) has run out by then, while account(now
  // + 86400) still has a day left and is shown with its date.
  const std::int64_t now = kNoon20250131 + 86400;
  ChatAccount noAt = account(std::nullopt);
  noAt.user->email = "plain";
  // A subscription without a user still yields the two balance keys, with empty values, while the
  // sign-in case has neither key. The subscription decides which entries appear, and the user only
  // fills them.
  ChatAccount subscriptionOnly{.user = std::nullopt, .subscribe = account(kNoon20250131).subscribe};
  struct Case {
    const char* name;
    ChatAccount account;
    Pairs want;
  };
  const Case cases[] = {
      {"expired",
       account(kNoon20250131),
       {{"identifier", "ann@example.test"}, {"name", "ann"}, {"email", "ann@example.test"}, {"platform", "macOS"},
        {"plan_name", "基础套餐"}, {"expired_at", "Expired!"}, {"transfer_enable", "1.50 GB"},
        {"used_traffic", "1.00 GB"}, {"balance", "¥123.45"}, {"commission_balance", "¥3.00"}}},
      {"running", account(now + 86400),
       {{"identifier", "ann@example.test"}, {"name", "ann"}, {"email", "ann@example.test"}, {"platform", "macOS"},
        {"plan_name", "基础套餐"}, {"expired_at", formatDate(now + 86400)}, {"transfer_enable", "1.50 GB"},
        {"used_traffic", "1.00 GB"}, {"balance", "¥123.45"}, {"commission_balance", "¥3.00"}}},
      {"e-mail without @", noAt,
       {{"identifier", "plain"}, {"name", "plain"}, {"email", "plain"}, {"platform", "macOS"},
        {"plan_name", "基础套餐"}, {"expired_at", "Infinite"}, {"transfer_enable", "1.50 GB"},
        {"used_traffic", "1.00 GB"}, {"balance", "¥123.45"}, {"commission_balance", "¥3.00"}}},
      {"subscription without account", subscriptionOnly,
       {{"identifier", ""}, {"name", "用户"}, {"email", ""}, {"platform", "macOS"}, {"plan_name", "基础套餐"},
        {"expired_at", "Expired!"}, {"transfer_enable", "1.50 GB"}, {"used_traffic", "1.00 GB"}, {"balance", ""},
        {"commission_balance", ""}}},
      {"sign-in page", {}, {{"identifier", ""}, {"name", "用户"}, {"email", ""}, {"platform", "macOS"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chatwootAttributes(c.account, now), c.want);
  }
}

TEST_F(ChatScriptsTest, ValuesEnterScriptsJsonEncoded) {
  ChatAccount a = account(kNoon20250131);
  // As plain text this address holds a double quote, an apostrophe, angle brackets and one
  // backslash. In JSON the double quote and the backslash each gain a backslash and the other
  // characters stay, which is the form the raw strings below look for.
  a.user->email = "a\"b'</script><x>\\@example.test";
  const QString script = crispSetupScript(QUrl("https://chat.test/l.js"), "site\"1", a);
  EXPECT_TRUE(script.contains(R"(email: "a\"b'</script><x>\\@example.test")")) << script.toStdString();
  EXPECT_TRUE(script.contains(R"(webid: "site\"1")"));
  // The setup script carries session data as a list of two-element arrays, so the order of the
  // pairs survives; the "UploadInfo" answer below carries the same data as an object.
  EXPECT_TRUE(script.contains(R"(["platform","macOS"])"));
  const QString sdk = chatwootSdkScript("https://cw.test", "to\"ken", chatwootAttributes(a, 0));
  EXPECT_TRUE(sdk.contains(R"(const websiteToken = "to\"ken";)"));
  // The attributes go in as one compact JSON object, hence the quoted key and no space after the
  // colon, unlike the Crisp script, where each value is encoded by itself behind a bare key.
  EXPECT_TRUE(sdk.contains(R"("email":"a\"b'</script><x>\\@example.test")"));
  // The answer of "UploadInfo" reads back whole.
  const QJsonObject info = QJsonDocument::fromJson(crispUploadInfo("site\"1", a).toUtf8()).object();
  EXPECT_EQ(info.value("email").toString().toStdString(), a.user->email);
  EXPECT_EQ(info.value("webid").toString(), "site\"1");
  EXPECT_EQ(info.value("session_data").toObject().value("transfer_enable").toString(), "1.50 GB");
}

}  // namespace
}  // namespace app::chat
