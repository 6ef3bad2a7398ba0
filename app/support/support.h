#pragma once

// The support pages in the app: their controllers as QML types.

class QQmlEngine;

namespace app::support {

/// Registers the controllers under "Quarn.SupportKit" (once per process) and
/// the home package's renderer and loader the notice page uses; the pages
/// are the module "Quarn.Support".
void registerSupport(QQmlEngine& engine);

}  // namespace app::support
