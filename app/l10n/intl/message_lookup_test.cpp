#include "app/l10n/intl/message_lookup.h"

#include <gtest/gtest.h>

namespace app::l10n::intl {
namespace {

TEST(MessageLookupTest, Placeholder) { EXPECT_NE(findExact(u"en"), nullptr); }

}  // namespace
}  // namespace app::l10n::intl
