/*
 * Turns the chat value of the remote configuration into a ChatTarget or into the text that refuses
 * it. chooseChat() turns away a missing or empty value and passes the rest to chatTargetFor(),
 * which picks a parser by prefix. Both parsers rely on httpsOrigin(), whose empty result means
 * that an address is not https or has no host.
 */
#include "app/chat/chat_target.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include "app/l10n/app_localizations.h"

namespace app::chat {

namespace {

constexpr QLatin1String kChatwoot("chatwoot://");
constexpr QLatin1String kSalesmartly("salesmartly://");

QString chatwootError() { return QStringLiteral("Chatwoot配置格式错误"); }
QString salesmartlyError() { return QStringLiteral("Salesmartly配置格式错误"); }

/// "https://" and `authority` when it is a host with an optional port and nothing else.
std::optional<QString> httpsBase(const QString& authority) {
  if (authority.isEmpty()) return std::nullopt;
  const QUrl url(QStringLiteral("https://") + authority, QUrl::StrictMode);
  // "user@srv" is refused here because of its user info. Strict parsing makes a malformed port
  // such as "http:srv" invalid instead of repairing it.
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || !url.path().isEmpty()) return std::nullopt;
  return httpsOrigin(url);
}

/// The text after "chatwoot://": a host or an https address's host first,
/// then the website token (which may hold "/").
std::variant<ChatTarget, QString> chatwootTarget(QString rest) {
  static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
  // An explicit scheme has to go before the search for the first slash, which would otherwise hit
  // the one inside "://". "httpsrv/a" has no "://" and stays a plain host.
  if (const auto m = scheme.match(rest); m.hasMatch()) {
    if (m.captured(1).compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return chatwootError();
    rest = rest.mid(m.capturedLength());
  }
  const qsizetype slash = rest.indexOf('/');
  if (slash < 0) return chatwootError();
  const auto base = httpsBase(rest.left(slash));
  const QString token = rest.mid(slash + 1);
  if (!base || token.isEmpty()) return chatwootError();
  return ChatTarget{.kind = ChatTarget::Kind::chatwoot, .baseUrl = *base, .websiteToken = token};
}

std::variant<ChatTarget, QString> salesmartlyTarget(QString rest) {
  if (rest.startsWith('/')) rest.remove(0, 1);
  const QUrl url(rest, QUrl::StrictMode);
  if (rest.isEmpty() || httpsOrigin(url).isEmpty()) return salesmartlyError();
  return ChatTarget{.kind = ChatTarget::Kind::salesmartly, .url = rest};
}

}  // namespace

QString httpsOrigin(const QUrl& url) {
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return {};
  // A missing port reads as 443 and 443 is left out, so "srv" and "srv:443" give the same origin,
  // while 8443 is kept.
  const int port = url.port(443);
  return QStringLiteral("https://") + url.host(QUrl::FullyEncoded) + (port == 443 ? QString() : ':' + QString::number(port));
}

std::variant<ChatTarget, QString> chatTargetFor(const std::string& value) {
  const QString text = QString::fromStdString(value);
  if (text.startsWith(kChatwoot, Qt::CaseInsensitive)) return chatwootTarget(text.mid(kChatwoot.size()));
  if (text.startsWith(kSalesmartly, Qt::CaseInsensitive)) return salesmartlyTarget(text.mid(kSalesmartly.size()));
  // Anything without the two prefixes counts as a Crisp id. The target carries only the kind, not
  // the id itself.
  return ChatTarget{.kind = ChatTarget::Kind::crisp};
}

std::variant<ChatTarget, QString> chooseChat(const std::optional<std::string>& value) {
  if (!value || value->empty()) return l10n::appLocalizations().noFoundSubscription();
  return chatTargetFor(*value);
}

}  // namespace app::chat
