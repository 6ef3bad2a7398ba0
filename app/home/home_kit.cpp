/*
 * Hands the dashboard and notice rules to QML as one object without state, and prepares a QML
 * engine for the home pages. Stored card names go through cards, which returns plain maps; the
 * units in a map are what cardHeight expects. registerHome has to run on an engine before that
 * engine loads QML importing Quarn.HomeKit or Quarn.Home, because both imports rely on what it
 * sets up.
 */
#include "app/home/home_kit.h"

#include <QFont>
#include <QQmlEngine>
#include <QVariantMap>

#include "app/account/account.h"
#include "app/common/constant.h"
#include "app/common/navigator.h"
#include "app/common/print.h"
#include "app/home/dashboard.h"
#include "app/home/home_frame.h"
#include "app/home/image_loader.h"
#include "app/home/links.h"
#include "app/home/notice_renderer.h"
#include "app/home/notice_trigger.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/plans.h"
#include "app/proxies/proxies_kit.h"
#include "app/switches/switch_cards.h"

namespace app::home {

int HomeKit::columns(double contentWidth) const { return dashboardColumns(contentWidth); }

QVariantList HomeKit::cards(const QStringList& stored) const {
  QVariantList out;
  // Duplicates and cards not offered here drop out: a stored tunButton, vpnButton, tunButton gives
  // a single map, for tunButton.
  for (enums::DashboardWidget w : shownWidgets(widgetsNamed(stored))) {
    const CardSpan span = cardSpan(w);
    out.push_back(QVariantMap{{"name", QString::fromStdString(std::string(enums::memberName(w)))},
                              {"crossAxisCellCount", span.columns},
                              {"units", span.rows}});
  }
  return out;
}

double HomeKit::cardHeight(int units, double textScale) const { return common::getWidgetHeight(units, textScale); }

QString HomeKit::cardTextKey(const QString& card) const {
  // Any name but these two is returned unchanged, known or not.
  if (card == "intranetIp") return QStringLiteral("intranetIP");
  if (card == "campusNetwork") return QStringLiteral("campusNetworkMode");
  return card;
}

// The home:: prefix picks the free function; without it the name would find this member, which
// would call itself without end.
bool HomeKit::isHtmlNotice(const QString& content) const { return home::isHtmlNotice(content); }

void HomeKit::openLink(const QString& link) const {
  if (link.isEmpty()) return;
  const LinkAttempt attempt = tryOpenExternalLink(link.toStdString());
  if (attempt.outcome == LinkAttempt::Outcome::cannotOpen)
    common::commonPrint().log(l10n::appLocalizations().lookup("unableToOpenLink").toStdString() + ": " + link.toStdString());
  else if (attempt.outcome == LinkAttempt::Outcome::failed)
    common::commonPrint().log("打开链接失败: " + attempt.error);
}

void registerHome(QQmlEngine& engine) {
  // The registration keeps this object's address, so it is static and lives until the program
  // exits.
  static HomeKit kit;
  // Type registration holds for the whole process, so it runs on the first call alone; the calls
  // below it take the engine and are repeated for each engine passed in.
  static const bool registered = [] {
    // The colour emoji font the views name "Twemoji": Debian's Noto Color Emoji.
    QFont::insertSubstitution(QStringLiteral("Twemoji"), QStringLiteral("Noto Color Emoji"));
    qmlRegisterSingletonInstance("Quarn.HomeKit", 1, 0, "HomeKit", &kit);
    qmlRegisterUncreatableType<HomeFrame>("Quarn.HomeKit", 1, 0, "HomeFrame", "from the app");
    qmlRegisterUncreatableType<NoticePopup>("Quarn.HomeKit", 1, 0, "NoticePopup", "from the app");
    qmlRegisterUncreatableType<common::PageNavigator>("Quarn.HomeKit", 1, 0, "PageNavigator", "from the frame");
    qmlRegisterType<LoadedImage>("Quarn.HomeKit", 1, 0, "LoadedImage");
    qmlRegisterType<NoticeRenderer>("Quarn.HomeKit", 1, 0, "NoticeRenderer");
    return true;
  }();
  (void)registered;
  installImageAccess(engine);
  proxies::registerProxies(engine);
  switches::registerSwitches(engine);
  account::registerAccount(engine);
  plans::registerPlans(engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace app::home
