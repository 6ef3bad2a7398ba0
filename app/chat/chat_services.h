#pragma once

// What the chat pages reach outside themselves: the navigator that pushes
// them, the timers, the dialog service for permission questions, the app's
// link launcher, the held remote configuration, the app log and the chat
// addresses. The app installs its own once; tests hand their own.

#include <QFuture>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/chat/chat_target.h"
#include "app/models/common.h"

namespace app::common {
class DialogService;
class Navigator;
class Scheduler;
}  // namespace app::common

namespace app::chat {

/// The addresses of the Crisp service's public embed page and client loader.
struct ChatSettings {
  QUrl crispEmbedUrl;
  QUrl crispLoaderUrl;

  /// The service's published addresses.
  static ChatSettings defaults();
  /// The defaults, with `QUARN_CRISP_EMBED_URL` and `QUARN_CRISP_LOADER_URL`
  /// in place of them when set.
  static ChatSettings fromEnvironment();
};

/// The chat value of the remote configuration, as the Crisp page reads it.
class ChatConfigSource {
 public:
  virtual ~ChatConfigSource() = default;
  /// The chat value of the configuration held for this run; none without one.
  virtual std::optional<std::string> heldChatValue() const = 0;
  /// Fetches the configuration again: its chat value, or the failure's text.
  virtual QFuture<models::Result<std::string>> fetchChatValue() = 0;
};

struct ChatServices {
  common::Navigator* navigator = nullptr;
  common::Scheduler* scheduler = nullptr;
  /// None: every permission request is denied.
  common::DialogService* dialogs = nullptr;
  ChatConfigSource* config = nullptr;
  /// Opens an http(s) address in the system browser.
  std::function<bool(const QUrl&)> openExternal;
  std::function<void(const std::string&)> log;
  /// The current time in Unix seconds.
  std::function<std::int64_t()> now;
  ChatSettings settings;
  /// The directory under which each chat's web profile keeps its storage.
  QString storageDir;
};

/// The services the chat pages made by the views take.
void installChatServices(ChatServices services);
ChatServices& chatServices();

/// Registers the chat controllers under "Quarn.Chat" (once per process); the
/// pages are the module "Quarn.Chat.Pages".
void registerChat();

/// The route of the chat page.
inline constexpr const char* kChatRoute = "/customer_service";

/// Pushes the chat page of `target` on the installed navigator; the page
/// takes the target when it is made.
void openChat(const ChatTarget& target);
/// The target of the page being opened, taken once.
std::optional<ChatTarget> takePendingChat();

/// The remote configuration's chat value through the app's configuration service.
ChatConfigSource& appConfigSource();

}  // namespace app::chat
