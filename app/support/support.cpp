/*
 * Makes the support controllers available to QML under "Quarn.SupportKit" 1.0. The work sits in
 * the initializer of a static, so a second call registers nothing again. The engine is not used,
 * since QML type registration holds for the whole process.
 */
#include "app/support/support.h"

#include <QQmlEngine>

#include "app/support/notice_page_controller.h"
#include "app/support/ticket_detail_page_controller.h"
#include "app/support/ticket_list_page_controller.h"
#include "app/support/traffic_detail_page_controller.h"

namespace app::support {

void registerSupport(QQmlEngine&) {
  static const bool once = [] {
    qmlRegisterType<TicketListPageController>("Quarn.SupportKit", 1, 0, "TicketListPageController");
    // QML may name this type but not create it; an attempt fails with the given reason.
    qmlRegisterUncreatableType<TicketForm>("Quarn.SupportKit", 1, 0, "TicketForm", "from its list");
    qmlRegisterType<TicketDetailPageController>("Quarn.SupportKit", 1, 0, "TicketDetailPageController");
    qmlRegisterType<TrafficDetailPageController>("Quarn.SupportKit", 1, 0, "TrafficDetailPageController");
    qmlRegisterType<NoticePageController>("Quarn.SupportKit", 1, 0, "NoticePageController");
    return true;
  }();
  (void)once;
}

}  // namespace app::support
