/*
 * Computes the dashboard's grid size and sorts out which cards appear in it. Names from the
 * settings become enum values through widgetsNamed, are filtered by shownWidgets or
 * addableWidgets, and go back through widgetNames. The functions keep no state.
 */
#include "app/home/dashboard.h"

#include <algorithm>
#include <cmath>

namespace app::home {

using enums::DashboardWidget;

int dashboardColumns(double contentWidth) {
  // A width of 601 gives ceil(2.003) = 3 and so 12 columns, while 600 gives 2 and 8. The inner max
  // counts a negative width as 0.
  return std::max(8, 4 * static_cast<int>(std::ceil(std::max(contentWidth, 0.0) / 300)));
}

CardSpan cardSpan(DashboardWidget widget) {
  switch (widget) {
    case DashboardWidget::outboundMode:
    case DashboardWidget::trafficUsage:
      return {4, 2};
    default:
      return {4, 1};
  }
}

bool isOffered(DashboardWidget widget) { return widget != DashboardWidget::vpnButton; }

std::vector<DashboardWidget> shownWidgets(const std::vector<DashboardWidget>& stored) {
  std::vector<DashboardWidget> shown;
  // Searching the output, not the input, keeps the first of any duplicates.
  for (DashboardWidget w : stored)
    if (isOffered(w) && std::find(shown.begin(), shown.end(), w) == shown.end()) shown.push_back(w);
  return shown;
}

std::vector<DashboardWidget> addableWidgets(const std::vector<DashboardWidget>& stored) {
  std::vector<DashboardWidget> addable;
  // The list is written out by hand, so a new card can be added by users only once it is named
  // here.
  for (DashboardWidget w :
       {DashboardWidget::outboundMode, DashboardWidget::trafficUsage, DashboardWidget::networkDetection,
        DashboardWidget::tunButton, DashboardWidget::vpnButton, DashboardWidget::systemProxyButton,
        DashboardWidget::intranetIp, DashboardWidget::campusNetwork})
    if (isOffered(w) && std::find(stored.begin(), stored.end(), w) == stored.end()) addable.push_back(w);
  return addable;
}

std::vector<DashboardWidget> widgetsNamed(const QStringList& names) {
  std::vector<DashboardWidget> out;
  for (const QString& n : names)
    if (auto w = enums::fromWire<DashboardWidget>(n.toStdString())) out.push_back(*w);
  return out;
}

QStringList widgetNames(const std::vector<DashboardWidget>& widgets) {
  QStringList out;
  for (DashboardWidget w : widgets) {
    const std::string_view name = enums::memberName(w);
    out << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  }
  return out;
}

}  // namespace app::home
