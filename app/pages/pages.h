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

class SessionHooks;

/// Registers the controllers and the `LoginLayout` singleton under
/// "Quarn.Account" (once per process); the pages are the module "Quarn.Pages".
void registerPages(QQmlEngine& engine);

/// The app controller's steps the pages take (`SessionHooks`), set by the
/// app before the views start; kept, not owned.
void useSessionHooks(SessionHooks* hooks);

/// Installs the app's own services for the pages: the app's panel client and
/// configuration service, the session hooks given to `useSessionHooks`,
/// preferences, keychain and timers, with `navigator` and `notify` from the
/// views.
void useAppServices(common::Navigator& navigator, std::function<void(const QString&)> notify);

}  // namespace app::pages
