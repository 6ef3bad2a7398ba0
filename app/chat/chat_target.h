#pragma once

// Where the remote configuration's chat value leads: a Crisp website id, a
// Chatwoot host with its website token, or a SaleSmartly chat page. Only
// https chat addresses are taken; everything else is refused with the text
// the user reads.

#include <QString>
#include <QUrl>

#include <optional>
#include <string>
#include <variant>

#include "app/models/subscribe_info.h"
#include "app/models/user_info.h"

namespace app::chat {

/// The account records a chat page hands to the chat service; the sign-in
/// page has none, the account page passes what it last fetched.
struct ChatAccount {
  std::optional<models::UserInfo> user;
  std::optional<models::SubscribeInfo> subscribe;
};

struct ChatTarget {
  enum class Kind { crisp, chatwoot, salesmartly };
  Kind kind = Kind::crisp;
  QString baseUrl{};       // chatwoot: "https://" and the host (with its port)
  QString websiteToken{};  // chatwoot
  QString url{};           // salesmartly: the chat page
  /// Travels along to the page; not part of where the value leads.
  ChatAccount account{};

  bool operator==(const ChatTarget& o) const {
    return kind == o.kind && baseUrl == o.baseUrl && websiteToken == o.websiteToken && url == o.url;
  }
};

/// The chat target for a non-empty chat value, or the text of the snack bar
/// that refuses it ("Chatwoot配置格式错误", "Salesmartly配置格式错误").
std::variant<ChatTarget, QString> chatTargetFor(const std::string& value);

/// The choice rule as both entries apply it to the held configuration's chat
/// value: none or empty is refused with "No found subscription".
std::variant<ChatTarget, QString> chooseChat(const std::optional<std::string>& value);

/// The origin ("https://host[:port]") of an https address with a host; empty
/// for anything else.
QString httpsOrigin(const QUrl& url);

}  // namespace app::chat
