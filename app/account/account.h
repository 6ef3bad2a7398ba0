#pragma once

// The account page in the app: its controllers as QML types.

class QQmlEngine;

namespace app::account {

/// Registers the controllers under "Quarn.ProfileKit" (once per process);
/// the page and its parts are the module "Quarn.Profile".
void registerAccount(QQmlEngine& engine);

}  // namespace app::account
