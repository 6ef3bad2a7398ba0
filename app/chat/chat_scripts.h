#pragma once

// The values the chat pages hand to the chat services, and the scripts they
// run in the web view. Every value goes into a script JSON-encoded, never
// pasted in as text.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/chat/chat_target.h"

namespace app::chat {

/// Keys and values in the order they are handed on.
using Pairs = std::vector<std::pair<QString, QString>>;
QJsonObject toObject(const Pairs& pairs);

/// `value` as a JavaScript expression (its JSON text).
QString jsLiteral(const QJsonValue& value);

/// Bytes in gigabytes with two decimals: "1.50 GB".
QString formatTraffic(std::int64_t bytes);
/// The local date of a Unix time: "2025-01-31".
QString formatDate(std::int64_t seconds);
/// The currency symbol and hundredths as units with two decimals: "¥123.45".
QString formatMoney(std::int64_t hundredths);

/// The Crisp chat's nickname ("用户" without an account), e-mail and session
/// data ("platform" "macOS", and the subscription's four entries with one).
QString crispNickname(const ChatAccount& account);
QString crispEmail(const ChatAccount& account);
Pairs crispSessionData(const ChatAccount& account);
/// The Chatwoot user attributes at `nowSeconds`.
Pairs chatwootAttributes(const ChatAccount& account, std::int64_t nowSeconds);

/// The answer of the "UploadInfo" handler: the JSON text of {webid, name, email, session_data}.
QString crispUploadInfo(const QString& websiteId, const ChatAccount& account);
/// The body of the asynchronous function that sets the Crisp chat up in its embed page.
QString crispSetupScript(const QUrl& loader, const QString& websiteId, const ChatAccount& account);
/// The body that loads the Chatwoot SDK into the blank page and opens the chat.
QString chatwootSdkScript(const QString& baseUrl, const QString& websiteToken, const Pairs& attributes);
/// The body that answers whether the page's global `flag` is true.
QString flagScript(const QString& flag);

/// The bridge for pages, run at document creation in the main frame only:
/// qwebchannel.js and `window.chatBridge.callHandler(name, ...) → Promise`;
/// every call carries `nonce`, which frames of other origins never see.
QString bridgeScript(const QString& nonce);
/// `body` run as an asynchronous function whose outcome is posted back
/// through the bridge under `id`.
QString asyncCall(int id, const QString& body);

}  // namespace app::chat
