#pragma once

// The dashboard's grid: its columns for a content width, the cards offered on
// this platform with their spans, the cards that can still be added, and the
// stored order after an edit.

#include <QStringList>

#include <vector>

#include "app/enum/enum.h"

namespace app::home {

/// max(8, 4 * ceil(width / 300)): 8 up to 600, 4 more for every further 300 or part of it.
int dashboardColumns(double contentWidth);

/// A card's place in the grid: columns across and grid units down.
struct CardSpan {
  int columns = 4;
  int rows = 1;
};
CardSpan cardSpan(enums::DashboardWidget widget);
/// Whether the card is offered on the desktop (the VPN switch is a mobile card).
bool isOffered(enums::DashboardWidget widget);

/// The stored cards that are offered, in stored order.
std::vector<enums::DashboardWidget> shownWidgets(const std::vector<enums::DashboardWidget>& stored);
/// The offered cards not among `stored`, in declaration order.
std::vector<enums::DashboardWidget> addableWidgets(const std::vector<enums::DashboardWidget>& stored);

/// The cards a list of names stands for (unknown names left out), and the
/// names of cards, as the views and the settings hold them.
std::vector<enums::DashboardWidget> widgetsNamed(const QStringList& names);
QStringList widgetNames(const std::vector<enums::DashboardWidget>& widgets);

}  // namespace app::home
