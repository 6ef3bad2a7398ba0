/*
 * Holds the one set of services the chat pages work with, and passes a chat target from the caller
 * that opens a chat to the page that shows it. installChatServices() must run before openChat(),
 * which does nothing while no navigator is installed. The target waits in a single process-wide
 * slot that openChat() fills and takePendingChat() empties. The rest reads the Crisp addresses,
 * registers the QML types and adapts the app's configuration service to ChatConfigSource.
 */
#include "app/chat/chat_services.h"

#include <QDateTime>
#include <QQmlEngine>

#include "app/api/config_service.h"
#include "app/api/services.h"
#include "app/chat/chat_page.h"
#include "app/chat/chatwoot_chat.h"
#include "app/chat/crisp_chat.h"
#include "app/chat/salesmartly_chat.h"
#include "app/common/navigator.h"

namespace app::chat {

namespace {

// One slot, not a queue: a second openChat() before the page has taken its target replaces the
// first.
std::optional<ChatTarget>& pending() {
  static std::optional<ChatTarget> target;
  return target;
}

// A variable that is set but empty counts as unset and keeps the fallback.
QUrl urlFromEnvironment(const char* name, const QUrl& fallback) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? fallback : QUrl(QString::fromUtf8(value));
}

class ConfigServiceSource final : public ChatConfigSource {
 public:
  std::optional<std::string> heldChatValue() const override {
    const auto& held = api::configService().remoteConfig();
    if (!held) return std::nullopt;
    return held->crisp;
  }
  QFuture<models::Result<std::string>> fetchChatValue() override {
    return api::configService().fetchConfig().then([](const models::Result<models::RemoteConfig>& c) {
      if (!c) return models::Result<std::string>::error(c.error());
      return models::Result<std::string>(c->crisp);
    });
  }
};

}  // namespace

ChatSettings ChatSettings::defaults() {
  return {.crispEmbedUrl = QUrl(QStringLiteral("https://go.crisp.chat/chat/embed/")),
          .crispLoaderUrl = QUrl(QStringLiteral("https://client.crisp.chat/l.js"))};
}

ChatSettings ChatSettings::fromEnvironment() {
  ChatSettings s = defaults();
  s.crispEmbedUrl = urlFromEnvironment("QUARN_CRISP_EMBED_URL", s.crispEmbedUrl);
  s.crispLoaderUrl = urlFromEnvironment("QUARN_CRISP_LOADER_URL", s.crispLoaderUrl);
  return s;
}

ChatServices& chatServices() {
  static ChatServices services;
  return services;
}

void installChatServices(ChatServices services) {
  // `now` and `log` get working defaults so that callers can call them without a check; the
  // default log drops its text. The pointers and `openExternal` stay as handed in.
  if (!services.now) services.now = [] { return QDateTime::currentSecsSinceEpoch(); };
  if (!services.log) services.log = [](const std::string&) {};
  chatServices() = std::move(services);
}

void registerChat() {
  // The initializer of a local static runs once, so later calls register nothing again. Only
  // ChatPage can be created from QML; the other types are registered so that QML knows them, and
  // their last argument is the error shown when QML tries to create one.
  static const bool once = [] {
    qmlRegisterType<ChatPage>("Quarn.Chat", 1, 0, "ChatPage");
    qmlRegisterUncreatableType<WebChat>("Quarn.Chat", 1, 0, "WebChat", "made by the chat pages");
    qmlRegisterUncreatableType<StatedChat>("Quarn.Chat", 1, 0, "StatedChat", "made by the chat pages");
    qmlRegisterUncreatableType<CrispPage>("Quarn.Chat", 1, 0, "CrispPage", "made by ChatPage");
    qmlRegisterUncreatableType<CrispChat>("Quarn.Chat", 1, 0, "CrispChat", "made by CrispPage");
    qmlRegisterUncreatableType<ChatwootPage>("Quarn.Chat", 1, 0, "ChatwootPage", "made by ChatPage");
    qmlRegisterUncreatableType<ChatwootChat>("Quarn.Chat", 1, 0, "ChatwootChat", "made by ChatwootPage");
    qmlRegisterUncreatableType<SalesmartlyChat>("Quarn.Chat", 1, 0, "SalesmartlyChat", "made by ChatPage");
    return true;
  }();
  (void)once;
}

void openChat(const ChatTarget& target) {
  common::Navigator* nav = chatServices().navigator;
  if (nav == nullptr) return;
  // Stored before the push, since the page may be made while pushNamed() runs. A refused push
  // clears the slot again, so that no later page picks up a stale target.
  pending() = target;
  if (!nav->pushNamed(QString::fromLatin1(kChatRoute))) pending().reset();
}

std::optional<ChatTarget> takePendingChat() { return std::exchange(pending(), std::nullopt); }

ChatConfigSource& appConfigSource() {
  static ConfigServiceSource source;
  return source;
}

}  // namespace app::chat
