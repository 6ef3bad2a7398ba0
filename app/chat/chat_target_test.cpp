/*
 * Runs a table of chat values through chooseChat(), and so through the prefix choice and both
 * address parsers behind it. Each row names either the target or the refusal text expected for one
 * value. English is loaded first because the refusal of a missing value comes from the
 * localizations, while the two format errors are fixed Chinese texts.
 */
#include "app/chat/chat_target.h"

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"

namespace app::chat {
namespace {

TEST(ChatTargetTest, ChatValuesLeadToTheirPagesOrToTheirRefusals) {
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  using K = ChatTarget::Kind;
  const QString chatwootError = "Chatwoot配置格式错误", salesmartlyError = "Salesmartly配置格式错误";
  struct Case {
    std::optional<std::string> value;
    // Variants are equal only when they hold the same alternative, so a refusal never matches a
    // target. Targets compare by kind and addresses; their `account` is left out of operator==.
    std::variant<ChatTarget, QString> want;
  };
  const Case cases[] = {
      {"CHATWOOT://h/t/u", ChatTarget{.kind = K::chatwoot, .baseUrl = "https://h", .websiteToken = "t/u"}},
      {"chatwoot://srv:8443/a", ChatTarget{.kind = K::chatwoot, .baseUrl = "https://srv:8443", .websiteToken = "a"}},
      // An https address: its scheme and host first, then the token.
      {"chatwoot://https://srv/a/b", ChatTarget{.kind = K::chatwoot, .baseUrl = "https://srv", .websiteToken = "a/b"}},
      {"chatwoot://HTTPS://srv:443/a", ChatTarget{.kind = K::chatwoot, .baseUrl = "https://srv", .websiteToken = "a"}},
      {"chatwoot://httpsrv/a", ChatTarget{.kind = K::chatwoot, .baseUrl = "https://httpsrv", .websiteToken = "a"}},
      {"chatwoot://h", chatwootError},
      {"chatwoot://", chatwootError},
      {"chatwoot://h/", chatwootError},
      {"chatwoot://https://srv", chatwootError},
      // Only https chat addresses.
      {"chatwoot://http://srv/a", chatwootError},
      {"chatwoot://http:srv/a", chatwootError},
      {"chatwoot://ftp://srv/a", chatwootError},
      {"chatwoot://user@srv/a", chatwootError},
      {"SalesMartly://https://chat.example.test/x", ChatTarget{.kind = K::salesmartly, .url = "https://chat.example.test/x"}},
      {"salesmartly:///https://chat.example.test/x?a=1", ChatTarget{.kind = K::salesmartly, .url = "https://chat.example.test/x?a=1"}},
      {"salesmartly://", salesmartlyError},
      {"salesmartly:///", salesmartlyError},
      {"salesmartly://http://chat.example.test/x", salesmartlyError},
      {"salesmartly://chat.example.test/x", salesmartlyError},
      {"salesmartly://file:///etc/hostname", salesmartlyError},
      {"site-id-123", ChatTarget{.kind = K::crisp}},
      {"", QString("No found subscription")},
      {std::nullopt, QString("No found subscription")},
  };
  for (const Case& c : cases) {
    // The fallback text keeps the row without a value apart from the row with an empty one in a
    // failure message.
    SCOPED_TRACE(c.value.value_or("(none)"));
    EXPECT_EQ(chooseChat(c.value), c.want);
  }
}

}  // namespace
}  // namespace app::chat
