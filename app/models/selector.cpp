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
