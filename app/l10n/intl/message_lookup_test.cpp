#include "app/l10n/intl/message_lookup.h"

#include <gtest/gtest.h>

#include <map>

namespace app::l10n::intl {
namespace {

const MessageLookup& english() {
  const MessageLookup* en = findExact(u"en");
  EXPECT_NE(en, nullptr);
  return *en;
}

QString text(const QString& key, const QStringList& args = {}) {
  const Message* m = english().find(key);
  return m ? (*m)(args) : QStringLiteral("<missing>");
}

TEST(MessageLookupTest, EnglishTableHoldsTheKeysInAscendingOrder) {
  const MessageLookup& en = english();
  EXPECT_EQ(en.localeName(), "en");
  ASSERT_EQ(en.keys().size(), 739);
  EXPECT_EQ(en.keys().front(), "HistoryDoc");
  EXPECT_EQ(en.keys()[1], "PleasebuyPlan");
  EXPECT_EQ(en.keys()[2], "about");
  EXPECT_EQ(en.keys().back(), "zh_TW");
  for (qsizetype i = 1; i < en.keys().size(); ++i) EXPECT_LT(en.keys()[i - 1], en.keys()[i]) << i;
  EXPECT_LT(en.keys().indexOf("action"), en.keys().indexOf("action_mode"));
  EXPECT_LT(en.keys().indexOf("action_mode"), en.keys().indexOf("add"));
}

TEST(MessageLookupTest, TwelveKeysTakeOneArgument) {
  const std::map<QString, int> expected{
      {"deleteMultipTip", 0}, {"deleteTip", 1}, {"details", 2},         {"emptyTip", 3},
      {"existsTip", 4},       {"nullTip", 5},   {"numberTip", 6},       {"portTip", 7},
      {"remainingDaysPrefix", 8}, {"selectedCountTitle", 9}, {"trafficResetDate", 10}, {"urlTip", 11}};
  std::map<QString, int> found;
  for (const QString& key : english().keys()) {
    if (const Message* m = english().find(key); m->isParameterised()) found[key] = m->function();
  }
  EXPECT_EQ(found, expected);
}

TEST(MessageLookupTest, ParameterisedMessagesPutTheArgumentInTheirFrame) {
  struct Case {
    const char* key;
    QString argument;
    const char* text;
  };
  const Case cases[] = {
      {"deleteMultipTip", "Logs", "Are you sure you want to delete the selected Logs?"},
      {"deleteTip", "Color schemes", "Are you sure you want to delete the current Color schemes?"},
      {"details", "Log", "Log details"},
      {"emptyTip", "Value", "Value cannot be empty"},
      {"existsTip", "Value", "Current Value already exists"},
      {"nullTip", "Logs", "No Logs at the moment"},
      {"numberTip", "Interval", "Interval must be a number"},
      {"portTip", "Mixed Port", "Mixed Port must be between 1024 and 49151"},
      {"remainingDaysPrefix", "3", "Remaining 3 days,renew now"},
      {"selectedCountTitle", "2", "2 items have been selected"},
      {"trafficResetDate", "", "Traffic will reset in  days"},
      {"urlTip", "", " must be a url"},
      // Inserted as it stands: nothing is trimmed or escaped.
      {"urlTip", " %1 <b> ", " %1 <b>  must be a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.key, {c.argument}), c.text) << c.key;
  // Without its argument a frame stays whole; a fixed text ignores arguments.
  EXPECT_EQ(text("urlTip"), " must be a url");
  EXPECT_EQ(text("add", {"x"}), "Add");
}

TEST(MessageLookupTest, EnglishTextsThatCallersBuildOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"rule", "Smart"},
      {"dashboard", "Home"},
      {"action_start", "Start/Stop"},
      {"ago", " Ago"},
      {"entries", " entries"},
      {"minutes", "Minutes"},
      {"createTime", "Create time: "},
      {"checkOrderStatusFailed", "Failed to check order status: "},
      {"openPaymentPageFailed", "Failed to open payment page:"},
      {"connectivity", "Connectivity\uFF1A"},
      {"scancodetopay", "After scanning the QR code, click \"I have paid\""},
      {"paymentConfirmDescription", "Order to be paid, please complete the payment and click 'I have paid' again"},
      {"externalControllerDesc", "Once enabled, the Korvo kernel can be controlled on port 9090"},
      {"importFromURL", "Import from URL"},
      {"importUrl", "Import from URL"},
      {"lodingFailed", "Loading failed"},
      {"contentScheme", "Content"},
      {"unknownStatus", "Unknown"},
      {"ja", "日本語"},
      {"ko", "한국인"},
      {"zh_CN", "中文简体"},
      {"zh_TW", "中文繁体"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(text(key), QString::fromUtf8(expected)) << key;
}

TEST(MessageLookupTest, FindExactTakesOnlyTheSevenNamesAsWritten) {
  for (const char16_t* name : {u"zh", u"EN", u"en_US", u"en-us", u"zh-CN", u"zh_cn", u"ZH_CN", u"", u"fr"}) {
    EXPECT_EQ(findExact(name), nullptr) << QString::fromUtf16(name).toStdString();
  }
  EXPECT_EQ(findExact(u"en"), findExact(u"en"));
}

TEST(MessageLookupTest, EveryLanguageFileHasTheEnglishKeysAndKinds) {
  const MessageLookup& en = english();
  const std::vector<const MessageLookup*> tables = compiledTables();
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(tables.front(), &en);
  for (const MessageLookup* table : tables) {
    SCOPED_TRACE(table->localeName().toStdString());
    EXPECT_EQ(findExact(table->localeName()), table);
    ASSERT_EQ(table->keys(), en.keys());
    for (const QString& key : en.keys()) {
      const Message* m = table->find(key);
      EXPECT_EQ(m->function(), en.find(key)->function()) << key.toStdString();
      EXPECT_FALSE((*m)({}).isEmpty()) << key.toStdString();
      if (m->isParameterised()) {
        EXPECT_TRUE((*m)({"\u2063arg"}).contains("\u2063arg")) << key.toStdString();
      }
    }
  }
  // zh_CN and zh_TW, once present, are two tables.
  if (findExact(u"zh_CN") && findExact(u"zh_TW")) {
    EXPECT_NE(findExact(u"zh_CN"), findExact(u"zh_TW"));
  }
}

}  // namespace
}  // namespace app::l10n::intl
