/*
 * Pins the contents of the compiled message tables, with English as the reference. The first group
 * checks the English keys, the message kinds and how an argument enters its text, then that
 * findExact refuses near misses and that each compiled table matches the English keys and message
 * numbers. The second group needs all seven tables and checks sample texts, texts equal to the
 * English ones, blanks at the ends and punctuation. The helpers text, textIn and table turn a
 * lacking key or table into a readable failure.
 */
#include "app/l10n/intl/message_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace app::l10n::intl {
namespace {

const MessageLookup& english() {
  const MessageLookup* en = findExact(u"en");
  EXPECT_NE(en, nullptr);
  return *en;
}

// The key must be in the English table, since the result of find is dereferenced at once. Callers
// pass keys of other tables, which the key comparison below holds equal to the English ones.
QString englishText(const QString& key) { return (*english().find(key))(); }

QString text(const QString& key, const QStringList& args = {}) {
  const Message* m = english().find(key);
  // A lacking key gives "<missing>", so the comparison fails with a visible text instead of
  // dereferencing null.
  return m ? (*m)(args) : QStringLiteral("<missing>");
}

TEST(MessageLookupTest, EnglishTableHoldsTheKeysInAscendingOrder) {
  const MessageLookup& en = english();
  EXPECT_EQ(en.localeName(), "en");
  // Fatal on a different size, because the checks below read fixed positions that a shorter list
  // might not have.
  ASSERT_EQ(en.keys().size(), 749);
  EXPECT_EQ(en.keys().front(), "HistoryDoc");
  EXPECT_EQ(en.keys()[1], "PleasebuyPlan");
  EXPECT_EQ(en.keys()[2], "about");
  EXPECT_EQ(en.keys().back(), "zh_TW");
  // Strictly less between neighbours proves two things at once: the order is ascending and no key
  // occurs twice. Strings compare by UTF-16 code unit, so capitals come before small letters,
  // which puts "HistoryDoc" and "PleasebuyPlan" ahead of "about".
  for (qsizetype i = 1; i < en.keys().size(); ++i) EXPECT_LT(en.keys()[i - 1], en.keys()[i]) << i;
  // A key sorts before a longer one that starts with it, and "action_mode" comes before "add"
  // because "c" is less than "d".
  EXPECT_LT(en.keys().indexOf("action"), en.keys().indexOf("action_mode"));
  EXPECT_LT(en.keys().indexOf("action_mode"), en.keys().indexOf("add"));
}

TEST(MessageLookupTest, TwelveKeysTakeOneArgument) {
  // The numbers follow the ascending order of the twelve keys, from 0 for "deleteMultipTip" to 11
  // for "urlTip". A new parameterised key in the middle would therefore shift the numbers after it
  // if that scheme is kept.
  const std::map<QString, int> expected{
      {"deleteMultipTip", 0}, {"deleteTip", 1}, {"details", 2},         {"emptyTip", 3},
      {"existsTip", 4},       {"nullTip", 5},   {"numberTip", 6},       {"portTip", 7},
      {"remainingDaysPrefix", 8}, {"selectedCountTitle", 9}, {"trafficResetDate", 10}, {"urlTip", 11}};
  std::map<QString, int> found;
  for (const QString& key : english().keys()) {
    if (const Message* m = english().find(key); m->isParameterised()) found[key] = m->function();
  }
  // Comparing whole maps catches a key that lost its argument, a fixed text that gained one and a
  // changed number alike.
  EXPECT_EQ(found, expected);
}

TEST(MessageLookupTest, ParameterisedMessagesPutTheArgumentInTheirFrame) {
  struct Case {
    const char* key;
    QString argument;
    const char* text;
  };
  // The blanks belong to the frame and not to the argument: an empty argument leaves two blanks in
  // "Traffic will reset in  days" and a leading one in " must be a url".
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
  // The argument goes in as a one-element list even when it is empty, so these rows take the
  // args.front() path. The check after the loop covers the empty list.
  for (const Case& c : cases) EXPECT_EQ(text(c.key, {c.argument}), c.text) << c.key;
  // Without its argument a frame stays whole; a fixed text ignores arguments.
  EXPECT_EQ(text("urlTip"), " must be a url");
  EXPECT_EQ(text("add", {"x"}), "Add");
}

TEST(MessageLookupTest, EnglishTextsThatCallersBuildOn) {
  // Texts are compared to the character, so the leading blank of " Ago", the trailing one of
  // "Create time: " and the lack of one after "Failed to open payment page:" all count. Some keys
  // don't hint at their text: "rule" reads "Smart" and "dashboard" reads "Home".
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
  // Several of these names would resolve through verifiedLocale, such as "zh-CN" to "zh_CN" or
  // "en_US" to "en". findExact itself changes neither case nor separator and never falls back to
  // the bare language.
  for (const char16_t* name : {u"zh", u"EN", u"en_US", u"en-us", u"zh-CN", u"zh_cn", u"ZH_CN", u"", u"fr"}) {
    EXPECT_EQ(findExact(name), nullptr) << QString::fromUtf16(name).toStdString();
  }
  // Compares addresses: a second call must return the same table object and not a newly built one.
  EXPECT_EQ(findExact(u"en"), findExact(u"en"));
}

TEST(MessageLookupTest, EveryLanguageFileHasTheEnglishKeysAndKinds) {
  const MessageLookup& en = english();
  const std::vector<const MessageLookup*> tables = compiledTables();
  // Fatal when empty, because front() on an empty vector is undefined.
  ASSERT_FALSE(tables.empty());
  // "en" is the first of kLocaleNames, so its table leads the list, and it must be the very object
  // that english() returns.
  EXPECT_EQ(tables.front(), &en);
  for (const MessageLookup* table : tables) {
    SCOPED_TRACE(table->localeName().toStdString());
    EXPECT_EQ(findExact(table->localeName()), table);
    // Fatal on a difference, because the loop below dereferences what find returns for each
    // English key. List equality also demands the same order.
    ASSERT_EQ(table->keys(), en.keys());
    for (const QString& key : en.keys()) {
      const Message* m = table->find(key);
      // Equal numbers mean the same kind of message as well: -1 only matches another fixed text,
      // and 3 only matches the same one-argument message.
      EXPECT_EQ(m->function(), en.find(key)->function()) << key.toStdString();
      // Called without arguments, a parameterised message gives its bare frame, so a translation
      // made of nothing but the argument fails here too.
      EXPECT_FALSE((*m)({}).isEmpty()) << key.toStdString();
      if (m->isParameterised()) {
        // The marker starts with the invisible character U+2063, so a match has to come from the
        // argument and not from the wording around it.
        EXPECT_TRUE((*m)({"\u2063arg"}).contains("\u2063arg")) << key.toStdString();
      }
    }
  }
}


// The six further tables.

const MessageLookup& table(const char16_t* name) {
  const MessageLookup* t = findExact(name);
  EXPECT_NE(t, nullptr) << QString::fromUtf16(name).toStdString();
  // After the recorded failure the English table stands in, so the calling test can go on without
  // a null reference.
  return t ? *t : english();
}

QString textIn(const MessageLookup& t, const QString& key, const QStringList& args = {}) {
  const Message* m = t.find(key);
  return m ? (*m)(args) : QStringLiteral("<missing>");
}

// Collects the keys of fixed texts for which pred, given key and text, holds. Parameterised
// messages are left out because their text depends on an argument. The result is a sorted set, so
// the order of the table has no effect on comparisons.
std::set<QString> fixedKeysWhere(const MessageLookup& t, const std::function<bool(const QString&, const QString&)>& pred) {
  std::set<QString> keys;
  for (const QString& key : t.keys()) {
    if (const Message* m = t.find(key); !m->isParameterised() && pred(key, (*m)())) keys.insert(key);
  }
  return keys;
}

TEST(MessageTablesTest, AllSevenTablesAreCompiledIn) {
  QStringList names;
  for (const MessageLookup* t : compiledTables()) names << t->localeName();
  // Stricter than the test over the compiled tables above, which accepts a build that lacks a
  // language: here the names must be all seven, in kLocaleNames order.
  EXPECT_EQ(names, QStringList({"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}));
  EXPECT_NE(findExact(u"zh_CN"), findExact(u"zh_TW"));
  EXPECT_EQ(findExact(u"zh"), nullptr);
  EXPECT_EQ(findExact(u"zh-TW"), nullptr);
}

TEST(MessageTablesTest, TextsOfTheFurtherLanguages) {
  struct Case {
    const char16_t* locale;
    const char* key;
    std::optional<QString> argument;  // the text of `argumentKey` in the same table when unset
    const char* argumentKey;
    const char* text;
  };
  // An empty string as argument shows the bare frame, as in " phải là URL". It differs from an
  // unset argument without an argumentKey, which passes no arguments at all, as the fixed texts
  // do.
  const Case cases[] = {
      // Parameterised: fixed parts with their blanks, the argument exactly once.
      {u"zh_CN", "portTip", std::nullopt, "mixedPort", "混合端口 必须在 1024 到 49151 之间"},
      {u"zh_CN", "urlTip", "", nullptr, "必须为URL"},
      {u"zh_CN", "remainingDaysPrefix", "3", nullptr, "剩余3天,立即续费"},
      {u"zh_CN", "selectedCountTitle", "2", nullptr, "已选择 2 项"},
      {u"zh_TW", "portTip", std::nullopt, "mixedPort", "混合端口 必須在 1024 到 49151 之間"},
      {u"zh_TW", "urlTip", "", nullptr, "必須為URL"},
      {u"zh_TW", "remainingDaysPrefix", "3", nullptr, "剩餘3天,立即續費"},
      {u"zh_TW", "deleteTip", "X", nullptr, "確定刪除當前X嗎？"},
      {u"vi", "details", "", nullptr, "Chi tiết "},
      {u"vi", "details", std::nullopt, "log", "Chi tiết Nhật ký"},
      {u"vi", "urlTip", "", nullptr, " phải là URL"},
      {u"vi", "nullTip", std::nullopt, "logs", "Chưa có Nhật ký"},
      {u"vi", "portTip", std::nullopt, "mixedPort", "Cổng hỗn hợp phải từ 1024 đến 49151"},
      {u"vi", "remainingDaysPrefix", "3", nullptr, "Còn 3 ngày, gia hạn ngay"},
      {u"ru", "urlTip", "", nullptr, " должен быть URL"},
      {u"ru", "portTip", std::nullopt, "mixedPort", "Смешанный порт должен быть числом от 1024 до 49151"},
      {u"ru", "details", std::nullopt, "log", "Детали Журнал"},
      {u"ru", "remainingDaysPrefix", "3", nullptr, "Ещё 3 дней"},
      {u"ru", "nullTip", "X", nullptr, "Сейчас X нет"},
      {u"ko", "urlTip", "", nullptr, "은(는) URL이어야 합니다"},
      {u"ko", "details", "", nullptr, " 세부정보"},
      {u"ko", "remainingDaysPrefix", "5", nullptr, "남은 5일, 지금 갱신"},
      {u"ko", "existsTip", "X", nullptr, "현재 X이(가) 이미 존재합니다"},
      {u"ja", "details", "", nullptr, "詳細"},
      {u"ja", "urlTip", "", nullptr, "はURLである必要があります"},
      {u"ja", "portTip", "X", nullptr, "X は 1024 から 49151 の間でなければなりません"},
      {u"ja", "selectedCountTitle", "2", nullptr, "2 項目が選択されています"},
      // Fixed texts.
      {u"ru", "connecting", {}, nullptr, "Подключение..."},
      {u"ru", "loading", {}, nullptr, "Загрузка..."},
      {u"ru", "ago", {}, nullptr, " назад"},
      {u"ru", "createTime", {}, nullptr, "Создан: "},
      {u"ru", "connectivity", {}, nullptr, "Связь："},
      {u"ru", "action_view", {}, nullptr, "Показать/Скрыть"},
      {u"ru", "scancodetopay", {}, nullptr, "После сканирования QR-кода нажмите \"Я оплатил\""},
      {u"ko", "ko", {}, nullptr, "한국어"},
      {u"ko", "zh_TW", {}, nullptr, "中文繁體"},
      {u"ko", "paymentConfirmDescription", {}, nullptr,
       "결제 세부정보를 확인하세요. 결제를 완료했다면 \"결제 완료\"를 클릭하세요. 아직 결제하지 않았거나 취소가 필요한 경우 "
       "\"주문 취소\"를 클릭하세요"},
      {u"ko", "scancodetopay", {}, nullptr, "코드를 스캔한 후 '결제 완료' 버튼을 클릭하세요"},
      {u"zh_CN", "zh_CN", {}, nullptr, "中文简体"},
      {u"zh_CN", "zh_TW", {}, nullptr, "中文繁体"},
      {u"zh_CN", "connectivity", {}, nullptr, "连通性："},
      {u"zh_CN", "cacheCorrupt", {}, nullptr, "缓存已损坏，是否清空？"},
      {u"zh_CN", "profileHasUpdate", {}, nullptr, "配置文件已经修改,是否关闭自动更新 "},
      {u"zh_TW", "zh_TW", {}, nullptr, "中文繁體"},
      {u"zh_TW", "zh_CN", {}, nullptr, "中文简体"},
      {u"zh_TW", "connectivity", {}, nullptr, "連通性:"},
      {u"zh_TW", "resetTip", {}, nullptr, "確定要重置嗎?"},
      {u"zh_TW", "paymentConfirmDescription", {}, nullptr,
       "請確認支付詳情。如果您已完成支付,請點擊\"我已支付\"；如果尚未支付或需要取消,請點擊\"取消訂單\""},
      {u"zh_TW", "scancodetopay", {}, nullptr, "掃碼支付後,請點擊'我已支付'按鈕"},
      {u"zh_TW", "desc", {}, nullptr, "基於KorvoZentra內核開發的多平台代理客戶端,簡單易用,開源無廣告。"},
      {u"vi", "zh_TW", {}, nullptr, "中文繁體"},
      {u"vi", "action_tun", {}, nullptr, "Card mạng ảo"},
      {u"vi", "ago", {}, nullptr, "trước"},
      {u"vi", "paymentConfirmDescription", {}, nullptr,
       "Vui lòng xác nhận chi tiết thanh toán. Nếu bạn đã hoàn tất thanh toán, vui lòng nhấp \"Tôi đã thanh toán\"; "
       "nếu chưa thanh toán hoặc cần hủy, vui lòng nhấp \"Hủy đơn hàng\""},
      {u"ja", "entries", {}, nullptr, " エントリ"},
      {u"ja", "about", {}, nullptr, "について"},
      {u"ja", "scancodetopay", {}, nullptr, "QRコードをスキャンした後、\"支払い済\"ボタンをクリックしてください"},
  };
  for (const Case& c : cases) {
    const MessageLookup& t = table(c.locale);
    QStringList args;
    // The argument text comes from the same language: for Vietnamese "details" with "log" the
    // table first gives "Nhật ký" and then "Chi tiết Nhật ký". When both are set, argumentKey
    // wins.
    if (c.argumentKey) args << textIn(t, c.argumentKey);
    else if (c.argument) args << *c.argument;
    EXPECT_EQ(textIn(t, c.key, args), QString::fromUtf8(c.text)) << t.localeName().toStdString() << " " << c.key;
  }
}

// Which fixed texts read as in English, and which carry a blank at an end, is
// part of what each language fixes; a slip in a table shows up here.
TEST(MessageTablesTest, EnglishTextsAndBlanksAtTheEndsAreTheListedOnes) {
  struct Expected {
    const char16_t* locale;
    std::set<QString> asInEnglish;
    std::set<QString> blankAtAnEnd;
  };
  // Both sets are exact, so translating a listed text or leaving another in English means updating
  // the row. The language names show how fine this is: "zh_TW" is missing from the zh_TW row
  // because that table writes "中文繁體" where English has "中文繁体".
  const Expected expected[] = {
      {u"zh_TW", {"en", "fallback", "ja", "ko", "ru", "url", "vi", "zh_CN"}, {"profileHasUpdate"}},
      {u"zh_CN", {"en", "fallback", "ja", "ko", "ru", "url", "vi", "zh_CN", "zh_TW"}, {"profileHasUpdate"}},
      {u"vi", {"email", "en", "fallback", "internet", "ja", "ko", "ru", "script", "tab", "url", "vi", "zh_CN"}, {}},
      {u"ru", {"action_tun", "email", "en", "ja", "ko", "logcat", "ru", "tun", "url", "vi", "zh_CN", "zh_TW"},
       {"ago", "createTime", "entries", "failedGetPaymentMethod", "openPaymentPageFailed", "paidTime"}},
      {u"ko", {"en", "ja", "ru", "vi", "zh_CN", "url"}, {}},
      {u"ja", {"action_tun", "en", "ja", "ko", "ru", "tun", "url", "vi", "zh_CN", "zh_TW"}, {"entries"}},
  };
  for (const Expected& e : expected) {
    const MessageLookup& t = table(e.locale);
    SCOPED_TRACE(t.localeName().toStdString());
    EXPECT_EQ(fixedKeysWhere(t, [](const QString& key, const QString& text) { return text == englishText(key); }),
              e.asInEnglish);
    // trimmed strips whitespace at both ends, so a leading blank, as in the Russian " назад",
    // counts just like the trailing one in "Создан: ".
    EXPECT_EQ(fixedKeysWhere(t, [](const QString&, const QString& text) { return text != text.trimmed(); }),
              e.blankAtAnEnd);
  }
}

TEST(MessageTablesTest, PunctuationOfEachLanguage) {
  // Finds the keys of the fixed texts that hold the part anywhere, not only at the end.
  auto containing = [](const char16_t* locale, QStringView part) {
    return fixedKeysWhere(table(locale), [&](const QString&, const QString& text) { return text.contains(part); });
  };
  // Chinese: ASCII commas (zh_CN has five full-width ones); every question
  // but the reset question ends in the full-width mark.
  EXPECT_EQ(containing(u"zh_TW", u"，"), std::set<QString>{});
  EXPECT_EQ(containing(u"zh_CN", u"，"), (std::set<QString>{"cacheCorrupt", "campusConfigNotFound", "fileIsUpdate",
                                                           "onlyStatisticsProxyDesc", "themeDesc"}));
  EXPECT_EQ(containing(u"zh_TW", u"?"), std::set<QString>{"resetTip"});
  EXPECT_EQ(containing(u"zh_CN", u"?"), std::set<QString>{"resetTip"});
  // Russian: an ellipsis is three ASCII full stops, and the operations in
  // progress end in one.
  EXPECT_EQ(containing(u"ru", u"…"), std::set<QString>{});
  // The expected set is taken from the English table, so adding or dropping a final "..." in one
  // of the two languages alone fails here.
  EXPECT_EQ(fixedKeysWhere(table(u"ru"), [](const QString&, const QString& text) { return text.endsWith("..."); }),
            fixedKeysWhere(english(), [](const QString&, const QString& text) { return text.endsWith("..."); }));
  // Vietnamese: no full-width punctuation at all.
  EXPECT_EQ(fixedKeysWhere(table(u"vi"),
                           [](const QString&, const QString& text) {
                             // Tests single UTF-16 units: U+3000 to U+303F holds the CJK
                             // punctuation, and the full-width forms start at U+FF00. Ideographs,
                             // kana and Hangul syllables lie between the two ranges, so language
                             // names such as "日本語" pass, and so do surrogates.
                             return std::ranges::any_of(text, [](QChar c) {
                               return (c.unicode() >= 0x3000 && c.unicode() <= 0x303F) || c.unicode() >= 0xFF00;
                             });
                           }),
            std::set<QString>{});
}

}  // namespace
}  // namespace app::l10n::intl
