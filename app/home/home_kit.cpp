#include "app/home/home_kit.h"

#include <QQmlEngine>
#include <QVariantMap>

#include "app/home/dashboard.h"

namespace app::home {

namespace {

std::vector<enums::DashboardWidget> parse(const QStringList& names) {
  std::vector<enums::DashboardWidget> out;
  for (const QString& n : names)
    if (auto w = enums::fromWire<enums::DashboardWidget>(n.toStdString())) out.push_back(*w);
  return out;
}

}  // namespace

int HomeKit::columns(double contentWidth) const { return dashboardColumns(contentWidth); }

QVariantList HomeKit::cards(const QStringList& stored) const {
  QVariantList out;
  for (enums::DashboardWidget w : shownWidgets(parse(stored))) {
    const CardSpan span = cardSpan(w);
    out.push_back(QVariantMap{{"name", QString::fromStdString(std::string(enums::memberName(w)))},
                              {"crossAxisCellCount", span.columns},
                              {"mainAxisCellCount", span.rows}});
  }
  return out;
}

QStringList HomeKit::addable(const QStringList& stored) const {
  QStringList out;
  for (enums::DashboardWidget w : addableWidgets(parse(stored))) out << QString::fromStdString(std::string(enums::memberName(w)));
  return out;
}

void registerHome(QQmlEngine& engine) {
  static HomeKit kit;
  static const bool registered = [] {
    qmlRegisterSingletonInstance("Quarn.HomeKit", 1, 0, "HomeKit", &kit);
    return true;
  }();
  (void)registered;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace app::home
