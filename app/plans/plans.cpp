/*
 * Makes the plans controllers known to QML and installs the payment QR support. The type
 * registrations run once in the process, the QR part on every call because it is tied to the
 * engine passed in.
 */
#include "app/plans/plans.h"

#include <QQmlEngine>

#include "app/plans/orders_list.h"
#include "app/plans/payment_page.h"
#include "app/plans/payment_qr.h"
#include "app/plans/plan_detail_page.h"
#include "app/plans/plans_page.h"

namespace app::plans {

void registerPlans(QQmlEngine& engine) {
  installPaymentQr(engine);
  static const bool once = [] {
    qmlRegisterType<OrdersListController>("Quarn.PlansKit", 1, 0, "OrdersListController");
    qmlRegisterType<PaymentDialogController>("Quarn.PlansKit", 1, 0, "PaymentDialogController");
    qmlRegisterType<PaymentPageController>("Quarn.PlansKit", 1, 0, "PaymentPageController");
    qmlRegisterType<PlanDetailController>("Quarn.PlansKit", 1, 0, "PlanDetailController");
    // QML may use this type's properties but not create it.
    qmlRegisterUncreatableType<PlansPageController>("Quarn.PlansKit", 1, 0, "PlansPageController", "kept by the home frame");
    return true;
  }();
  (void)once;
}

}  // namespace app::plans
