#pragma once

// For the frame's tests: the navigation state the app derives for a view
// width, a page label and the two switches that add the logs and "More" pages.

#include "app/models/selector.h"
#include "app/providers/state.h"

namespace app::home::testing {

inline models::NavigationState navigationFor(double width, enums::PageLabel label, bool openLogs = false,
                                             bool hasMore = false) {
  models::NavigationState s;
  s.pageLabel = label;
  s.navigationItems = providers::currentNavigationItems(
                          width, models::NavigationItemsState{providers::navigationItems(openLogs, hasMore)})
                          .value;
  s.viewMode = width <= 600 ? enums::ViewMode::mobile : width <= 840 ? enums::ViewMode::laptop : enums::ViewMode::desktop;
  s.currentIndex = models::NavigationState::indexOf(s.navigationItems, label);
  return s;
}

}  // namespace app::home::testing
