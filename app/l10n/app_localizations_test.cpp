#include "app/l10n/app_localizations.h"

#include <gtest/gtest.h>

namespace app::l10n {
namespace {

TEST(AppLocalizationsTest, Placeholder) { EXPECT_EQ(appLocalizations().add(), "Add"); }

}  // namespace
}  // namespace app::l10n
