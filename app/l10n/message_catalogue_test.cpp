/*
 * Checks how locale names are normalised and matched, then how a catalogue turns a default locale
 * into message text. The name tests are plain tables of input and expected result. The catalogue
 * tests share a fixture whose finder serves three small in-memory tables and counts its calls, so
 * a test can also check when no table is fetched. Text comes from a table once two steps are done:
 * `initializeMessages` registers it, and `setDefaultLocale` selects it.
 */
#include "app/l10n/message_catalogue.h"

#include <gtest/gtest.h>

#include <map>

namespace app::l10n {
namespace {

using intl::MessageEntry;
using intl::MessageLookup;

// "zh-cn" has its separator at index 2 and a two-character rest, so it becomes "zh_CN". The rest
// of "sr_latn" has four characters, one too many for upper-casing, and "english" has no separator
// at index 2 or 3, so both stay as they are.
TEST(LocaleNameTest, CanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"C", "en_ISO"},       {"en", "en"},          {"EN", "EN"},         {"en_U", "en_U"},
      {"zh-cn", "zh_CN"},    {"en_us", "en_US"},    {"en-US", "en_US"},   {"zh_CN", "zh_CN"},
      {"zh_Hans_CN", "zh_Hans_CN"}, {"zh-Hant", "zh_Hant"}, {"fil-ph", "fil_PH"}, {"english", "english"},
      {"sr_latn", "sr_latn"}, {"", ""},
  };
  for (const auto& [name, canonical] : cases) EXPECT_EQ(canonicalizedLocale(name), canonical) << name;
}

TEST(LocaleNameTest, LanguagePart) {
  const std::pair<const char*, std::optional<QString>> cases[] = {
      {"EN", "en"},       {"fil", "fil"},          {"en_US", "en"},  {"ZH-cn", "zh"}, {"zh_Hans_CN", "zh"},
      {"fil_PH", "fil"},  {"e", std::nullopt},     {"C", std::nullopt}, {"english", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, language] : cases) EXPECT_EQ(shortLocale(name), language) << name;
}

// The candidates are tried in order: "zh_HK" fails as itself, as its canonical form and as "zh",
// which is not one of the seven. "C" pins that the language part comes from the given name: taken
// from the canonical "en_ISO" it would be "en" and resolve.
TEST(LocaleNameTest, ResolutionAgainstTheSevenNames) {
  const std::pair<const char*, std::optional<QString>> cases[] = {
      {"en", "en"},          {"en_US", "en"},       {"en-us", "en"},       {"EN", "en"},
      {"zh_CN", "zh_CN"},    {"zh-cn", "zh_CN"},    {"zh_tw", "zh_TW"},    {"ja_JP", "ja"},
      {"zh_Hans_CN", std::nullopt}, {"zh_HK", std::nullopt}, {"zh", std::nullopt}, {"fr_FR", std::nullopt},
      {"C", std::nullopt},
  };
  // The comparison is case-sensitive, so "EN" is accepted through its lower-cased language part,
  // not directly.
  auto seven = [](const QString& n) {
    return QStringList{"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}.contains(n);
  };
  for (const auto& [name, resolved] : cases) EXPECT_EQ(verifiedLocale(name, seven), resolved) << name;
}

// The tables differ on purpose: `portTip` is missing from the English one and `action_start` from
// the Japanese one, which the fallback checks rely on.
constexpr MessageEntry kJa[] = {{u"add", u"追加"}, {u"portTip", u"", u"は1024から49151の間", 7}};
constexpr MessageEntry kTw[] = {{u"add", u"添加"}};
constexpr MessageEntry kEn[] = {{u"action_start", u"Start/Stop"}, {u"add", u"Add"}};

// A catalogue over three small tables, counting how often each is asked for.
class MessageCatalogueTest : public ::testing::Test {
 protected:
  // The finder reads members declared below the catalogue, so it must not be called before the
  // fixture is fully built. It counts a name before matching it, so names without a table are
  // counted too.
  MessageCatalogue catalogue{[this](QStringView name) -> const MessageLookup* {
    ++asked[name.toString()];
    if (name == u"en") return &en;
    if (name == u"ja") return &ja;
    if (name == u"zh_TW") return &tw;
    return nullptr;
  }};
  // The finder hands out the addresses of these tables, and the registry keeps those pointers, so
  // they must outlive every lookup.
  MessageLookup en{u"en", kEn};
  MessageLookup ja{u"ja", kJa};
  MessageLookup tw{u"zh_TW", kTw};
  std::map<QString, int> asked;

  // The default differs from the text of all three tables, so a fallback can't be mistaken for a
  // hit.
  QString add() { return catalogue.lookup(u"add", u"Add (default)"); }
};

TEST_F(MessageCatalogueTest, GivesDefaultsUntilInitialised) {
  catalogue.setDefaultLocale("ja");
  EXPECT_FALSE(catalogue.isInitialized());
  EXPECT_EQ(add(), "Add (default)");
  EXPECT_FALSE(catalogue.initializeMessages("fr_FR"));
  EXPECT_FALSE(catalogue.isInitialized());
  EXPECT_EQ(add(), "Add (default)");
  // Neither the lookups before initialisation nor the unresolvable "fr_FR" may reach the finder.
  EXPECT_TRUE(asked.empty());
}

TEST_F(MessageCatalogueTest, UnsetDefaultLocaleReadsAsEnUs) {
  EXPECT_EQ(catalogue.defaultLocale(), "en_US");
  ASSERT_TRUE(catalogue.initializeMessages("en_US"));
  // The table is registered under the resolved name "en", not under the requested "en_US"; the
  // lookup below resolves the default locale to it in the same way.
  EXPECT_EQ(catalogue.registry().keys(), QStringList{"en"});
  EXPECT_EQ(add(), "Add");
}

TEST_F(MessageCatalogueTest, TablesStayRegisteredAndLookupsFollowTheDefaultLocale) {
  ASSERT_TRUE(catalogue.initializeMessages("ja"));
  catalogue.setDefaultLocale("ja");
  EXPECT_EQ(add(), "追加");
  ASSERT_TRUE(catalogue.initializeMessages("zh_TW"));
  catalogue.setDefaultLocale("zh_TW");
  EXPECT_EQ(add(), "添加");
  EXPECT_EQ(catalogue.registry().size(), 2);

  // Loading ja again adds nothing and builds nothing.
  const int jaAsked = asked["ja"];
  ASSERT_TRUE(catalogue.initializeMessages("ja"));
  EXPECT_EQ(asked["ja"], jaAsked);
  // "ja_JP" is no registry key; it reaches the Japanese table through its language part, and the
  // lookup adds no entry for it.
  catalogue.setDefaultLocale("ja_JP");
  EXPECT_EQ(add(), "追加");
  EXPECT_EQ(catalogue.registry().size(), 2);
}

TEST_F(MessageCatalogueTest, UnresolvedDefaultLocaleGivesDefaults) {
  ASSERT_TRUE(catalogue.initializeMessages("ja"));
  for (const char* locale : {"zh_Hans_CN", "zh_HK", "fr_FR"}) {
    catalogue.setDefaultLocale(locale);
    EXPECT_EQ(add(), "Add (default)") << locale;
  }
}

TEST_F(MessageCatalogueTest, ANewTableIsSeenByTheNextLookup) {
  ASSERT_TRUE(catalogue.initializeMessages("ja"));
  catalogue.setDefaultLocale("zh_TW");
  // This lookup caches "no table" for "zh_TW" with one table registered. Registering the second
  // changes the registry's size, which makes that cached miss stale; without the size check the
  // next lookup would still give the default.
  EXPECT_EQ(add(), "Add (default)");
  ASSERT_TRUE(catalogue.initializeMessages("zh_TW"));
  EXPECT_EQ(add(), "添加");
}

TEST_F(MessageCatalogueTest, KeysArgumentsAndFallbacks) {
  ASSERT_TRUE(catalogue.initializeMessages("en"));
  catalogue.setDefaultLocale("en");
  EXPECT_EQ(catalogue.lookup(u"action_start", u"action_start"), "Start/Stop");
  EXPECT_EQ(catalogue.lookup(u"action_none", u"action_none"), "action_none");
  EXPECT_EQ(catalogue.lookup(u"", u"add"), "Add");  // an empty key looks up the default text
  EXPECT_EQ(catalogue.lookup(u"portTip", u"P must be between"), "P must be between");

  ASSERT_TRUE(catalogue.initializeMessages("ja"));
  catalogue.setDefaultLocale("ja");
  // The argument goes between the entry's two text pieces; the first is empty here, so the result
  // starts with it.
  EXPECT_EQ(catalogue.lookup(u"portTip", u"-", {"Mixed Port"}), "Mixed Portは1024から49151の間");
  EXPECT_EQ(catalogue.lookup(u"action_start", u"Start/Stop"), "Start/Stop");  // the table lacks it
}

}  // namespace
}  // namespace app::l10n
