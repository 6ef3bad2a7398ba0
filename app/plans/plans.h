#pragma once

class QQmlEngine;

namespace app::plans {

/// Registers the controllers of the plans pages with the QML engine (once).
void registerPlans(QQmlEngine& engine);

}  // namespace app::plans
