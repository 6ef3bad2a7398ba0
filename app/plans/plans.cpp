#include "app/plans/plans.h"

#include <QQmlEngine>

#include "app/plans/plan_detail_page.h"
#include "app/plans/plans_page.h"

namespace app::plans {

void registerPlans(QQmlEngine&) {
  static const bool once = [] {
    qmlRegisterType<PlanDetailController>("Quarn.PlansKit", 1, 0, "PlanDetailController");
    qmlRegisterUncreatableType<PlansPageController>("Quarn.PlansKit", 1, 0, "PlansPageController", "kept by the home frame");
    return true;
  }();
  (void)once;
}

}  // namespace app::plans
