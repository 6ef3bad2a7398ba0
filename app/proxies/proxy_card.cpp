/*
 * Turns a group's type and saved choice into a tap's result and a card's pin mark.
 */
#include "app/proxies/proxy_card.h"

namespace app::proxies {

ProxyChoice chooseProxy(enums::GroupType groupType, const std::optional<std::string>& savedChoice,
                        const std::string& nodeName) {
  using enums::GroupType;
  if (groupType != GroupType::Selector && groupType != GroupType::URLTest && groupType != GroupType::Fallback) {
    return {false, ""};
  }
  // An absent saved choice equals no name, so the first tap pins. With "TW 05" saved, tapping "TW
  // 05" gives the empty name.
  if (enums::isComputedSelected(groupType) && savedChoice == nodeName) return {true, ""};
  return {true, nodeName};
}

bool showsPin(enums::GroupType groupType, const std::optional<std::string>& savedChoice, const std::string& nodeName) {
  return enums::isComputedSelected(groupType) && savedChoice && *savedChoice == nodeName;
}

}  // namespace app::proxies
