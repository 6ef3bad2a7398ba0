#pragma once

class QQmlEngine;

namespace app::plans {

/// Registers the controllers of the plans pages (once) and the QR image provider on `engine`.
void registerPlans(QQmlEngine& engine);

}  // namespace app::plans
