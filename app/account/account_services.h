#pragma once

// What the account page, its dialogs, the invite-codes page and the gift-card
// box reach outside themselves: the panel client, the cached remote
// configuration, the app controller's session steps (shared with the sign-in
// pages), the stored entries, the navigator, snack bars, the clipboard, the
// URL launcher and the clock. The app installs its own once; tests hand
// their fakes to each controller.

#include <QString>
#include <QUrl>

class QObject;

#include <chrono>
#include <functional>
#include <optional>

#include "app/models/remote_config.h"

namespace app::api {
class PanelClient;
}
namespace app::common {
class Navigator;
class Preferences;
}  // namespace app::common
namespace app::pages {
class SessionHooks;
}

namespace app::account {

struct AccountServices {
  api::PanelClient* panel = nullptr;
  pages::SessionHooks* hooks = nullptr;
  common::Preferences* preferences = nullptr;
  common::Navigator* navigator = nullptr;
  /// The remote configuration the configuration service holds; none before one arrived.
  std::function<std::optional<models::RemoteConfig>()> remoteConfig;
  /// Runs `fn` in `context` on every new remote configuration (optional).
  std::function<void(QObject* context, std::function<void()> fn)> watchRemoteConfig;
  /// A snack bar over whatever page is shown.
  std::function<void(const QString&)> notify;
  /// Puts plain text on the clipboard.
  std::function<void(const QString&)> setClipboard;
  /// Hands an address to the system's URL launcher.
  std::function<void(const QUrl&)> openUrl;
  /// Wall-clock time since the epoch.
  std::function<std::chrono::milliseconds()> now;

  bool complete() const {
    return panel && hooks && preferences && navigator && remoteConfig && notify && setClipboard && openUrl && now;
  }
};

/// The services the controllers made by the views take; set once by the app.
void installAccountServices(AccountServices services);
const AccountServices& accountServices();

/// The app's own services: its panel client, configuration service, session
/// hooks (those the sign-in pages were given), preferences, clipboard, URL
/// launcher and clock, with the views' `navigator` and `notify`.
void useAppAccountServices(common::Navigator& navigator, std::function<void(const QString&)> notify);

}  // namespace app::account
