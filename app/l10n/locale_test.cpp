/*
 * Checks how locale names are joined, how a QLocale is split and how deprecated codes are
 * replaced.
 */
#include "app/l10n/locale.h"

#include <gtest/gtest.h>

namespace app::l10n {
namespace {

TEST(LocaleTest, NameJoinsThePresentParts) {
  // The last row has an empty country instead of a missing one, and both must give the same name.
  const std::pair<Locale, const char*> cases[] = {
      {{"en", std::nullopt, std::nullopt}, "en"},
      {{"zh", std::nullopt, "CN"}, "zh_CN"},
      {{"zh", "Hans", "CN"}, "zh_Hans_CN"},
      {{"zh", "Hant", std::nullopt}, "zh_Hant"},
      {{"en", std::nullopt, ""}, "en"},
  };
  for (const auto& [locale, name] : cases) EXPECT_EQ(locale.toString(), name);
}

TEST(LocaleTest, FromQLocaleAndDeprecatedCodes) {
  EXPECT_EQ(Locale::fromQLocale(QLocale(QLocale::English, QLocale::UnitedStates)),
            (Locale{"en", std::nullopt, "US"}));
  EXPECT_EQ(replaceDeprecatedLanguageCode("iw"), "he");
  EXPECT_EQ(replaceDeprecatedLanguageCode("in"), "id");
  // A code outside the replacement table comes back unchanged.
  EXPECT_EQ(replaceDeprecatedLanguageCode("zh"), "zh");
}

}  // namespace
}  // namespace app::l10n
