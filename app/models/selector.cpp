#include "app/models/selector.h"

#include <QString>

namespace app::models {

std::string TrayState::toString() const {
  using text::field;
  return text::record("TrayState", {field("mode", mode), field("port", port), field("autoLaunch", autoLaunch),
                                    field("systemProxy", systemProxy), field("tunEnable", tunEnable),
                                    field("isStart", isStart), field("locale", locale), field("brightness", brightness),
                                    field("groups", groups), field("selectedMap", selectedMap)});
}

std::size_t TrayState::hash() const {
  using text::hashOf;
  return text::recordHash("TrayState", {hashOf(mode), hashOf(port), hashOf(autoLaunch), hashOf(systemProxy),
                                        hashOf(tunEnable), hashOf(isStart), hashOf(locale), hashOf(brightness),
                                        hashOf(groups), hashOf(selectedMap)});
}

// The icon shows by its name and the builder as a function; both hash by identity.
std::string NavigationItem::toString() const {
  using text::field;
  return text::record("NavigationItem", {"icon: " + (icon ? "IconData(" + *icon + ")" : std::string("null")),
                                         field("label", label), field("description", description),
                                         std::string("builder: ") + (builder ? "Closure" : "null"), field("keep", keep),
                                         field("modes", modes)});
}
std::size_t NavigationItem::hash() const {
  using text::hashOf;
  return text::recordHash("NavigationItem", {hashOf(icon), hashOf(label), hashOf(description), hashOf(builder),
                                             hashOf(keep), hashOf(modes)});
}

std::string NavigationState::toString() const {
  using text::field;
  return text::record("NavigationState", {field("pageLabel", pageLabel), field("navigationItems", navigationItems), field("viewMode", viewMode), field("locale", locale), field("currentIndex", currentIndex)});
}

std::size_t NavigationState::hash() const {
  using text::hashOf;
  return text::recordHash("NavigationState", {hashOf(pageLabel), hashOf(navigationItems), hashOf(viewMode), hashOf(locale), hashOf(currentIndex)});
}

std::string NavigationItemsState::toString() const {
  using text::field;
  return text::record("NavigationItemsState", {field("value", value)});
}

std::size_t NavigationItemsState::hash() const {
  using text::hashOf;
  return text::recordHash("NavigationItemsState", {hashOf(value)});
}

std::string GroupsState::toString() const {
  using text::field;
  return text::record("GroupsState", {field("value", value)});
}

std::size_t GroupsState::hash() const {
  using text::hashOf;
  return text::recordHash("GroupsState", {hashOf(value)});
}

std::string ProxiesTabState::toString() const {
  using text::field;
  return text::record("ProxiesTabState", {field("groups", groups), field("currentGroupName", currentGroupName), field("proxyCardType", proxyCardType), field("columns", columns)});
}

std::size_t ProxiesTabState::hash() const {
  using text::hashOf;
  return text::recordHash("ProxiesTabState", {hashOf(groups), hashOf(currentGroupName), hashOf(proxyCardType), hashOf(columns)});
}

std::string DashboardState::toString() const {
  using text::field;
  return text::record("DashboardState", {field("dashboardWidgets", dashboardWidgets), field("contentWidth", contentWidth)});
}

std::size_t DashboardState::hash() const {
  using text::hashOf;
  return text::recordHash("DashboardState", {hashOf(dashboardWidgets), hashOf(contentWidth)});
}

std::string ProxyState::toString() const {
  using text::field;
  return text::record("ProxyState", {field("isStart", isStart), field("systemProxy", systemProxy), field("bassDomain", bassDomain), field("port", port)});
}

std::size_t ProxyState::hash() const {
  using text::hashOf;
  return text::recordHash("ProxyState", {hashOf(isStart), hashOf(systemProxy), hashOf(bassDomain), hashOf(port)});
}

std::string StartButtonSelectorState::toString() const {
  using text::field;
  return text::record("StartButtonSelectorState", {field("isInit", isInit), field("hasProfile", hasProfile)});
}

std::size_t StartButtonSelectorState::hash() const {
  using text::hashOf;
  return text::recordHash("StartButtonSelectorState", {hashOf(isInit), hashOf(hasProfile)});
}

std::string MoreToolsSelectorState::toString() const {
  using text::field;
  return text::record("MoreToolsSelectorState", {field("navigationItems", navigationItems)});
}

std::size_t MoreToolsSelectorState::hash() const {
  using text::hashOf;
  return text::recordHash("MoreToolsSelectorState", {hashOf(navigationItems)});
}

std::string SelectedProxyState::toString() const {
  using text::field;
  return text::record("SelectedProxyState", {field("proxyName", proxyName), field("group", group), field("testUrl", testUrl)});
}

std::size_t SelectedProxyState::hash() const {
  using text::hashOf;
  return text::recordHash("SelectedProxyState", {hashOf(proxyName), hashOf(group), hashOf(testUrl)});
}

std::string NetworkDetectionState::toString() const {
  using text::field;
  return text::record("NetworkDetectionState", {field("isLoading", isLoading), field("ipInfo", ipInfo)});
}

std::size_t NetworkDetectionState::hash() const {
  using text::hashOf;
  return text::recordHash("NetworkDetectionState", {hashOf(isLoading), hashOf(ipInfo)});
}

std::string LogsState::toString() const {
  using text::field;
  return text::record("LogsState", {field("logs", logs), field("keywords", keywords), field("query", query), field("autoScrollToEnd", autoScrollToEnd)});
}

std::size_t LogsState::hash() const {
  using text::hashOf;
  return text::recordHash("LogsState", {hashOf(logs), hashOf(keywords), hashOf(query), hashOf(autoScrollToEnd)});
}

std::string AppBarSearchState::toString() const {
  using text::field;
  return text::record("AppBarSearchState", {field("onSearch", onSearch), field("query", query)});
}

std::size_t AppBarSearchState::hash() const {
  using text::hashOf;
  return text::recordHash("AppBarSearchState", {hashOf(onSearch), hashOf(query)});
}

std::string AppBarState::toString() const {
  using text::field;
  return text::record("AppBarState", {field("searchState", searchState)});
}

std::size_t AppBarState::hash() const {
  using text::hashOf;
  return text::recordHash("AppBarState", {hashOf(searchState)});
}

std::int64_t NavigationState::indexOf(const std::vector<NavigationItem>& items, enums::PageLabel pageLabel) {
  std::int64_t index = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].label == pageLabel) index = static_cast<std::int64_t>(i);
  }
  return index;
}

std::vector<Log> LogsState::list() const {
  const QString q = QString::fromStdString(query).toLower();
  std::vector<Log> out;
  for (const auto& log : logs) {
    const std::string_view level = enums::memberName(log.logLevel);
    bool levelOk = true;
    for (const auto& k : keywords) levelOk = levelOk && k == level;
    if (!levelOk) continue;
    const QString levelName = QString::fromUtf8(level.data(), static_cast<qsizetype>(level.size()));
    if (QString::fromStdString(log.payload).toLower().contains(q) || levelName.contains(q)) out.push_back(log);
  }
  return out;
}

}  // namespace app::models
