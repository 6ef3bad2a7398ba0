#pragma once

// The account pages in the app: their QML types, and the services the pages
// made by the views run on.

#include <QString>

#include <functional>

class QQmlEngine;

namespace app::common {
class Navigator;
}

namespace app::pages {

/// Registers the controllers and the `LoginLayout` singleton under
/// "Quarn.Account" (once per process); the pages are the module "Quarn.Pages".
void registerPages(QQmlEngine& engine);

/// Installs the app's own services for the pages: the app's panel client,
/// preferences, keychain and timers, with `navigator` and `notify` from the
/// views. Until the remote configuration service is wired in, the host
/// discovery finds nothing (the sign-in page shows its configuration error).
void useAppServices(common::Navigator& navigator, std::function<void(const QString&)> notify);

}  // namespace app::pages
