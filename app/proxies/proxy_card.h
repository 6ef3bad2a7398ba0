#pragma once

// The decisions of a node card: what a tap chooses, which card types show
// what, and the group-level test entry. The cards themselves are QML and
// hold no state.

#include <optional>
#include <string>

#include "app/enum/enum.h"

namespace app::proxies {

/// What a tap on a node does in its group.
struct ProxyChoice {
  bool selectable = false;  // false: load-balance and relay groups, only the notice
  std::string name;         // the choice to save and send; "" un-pins an automatic group

  bool operator==(const ProxyChoice&) const = default;
};

/// Select, url-test and fallback groups take the tapped node; in url-test and
/// fallback the node already pinned (`savedChoice`) is un-pinned instead.
ProxyChoice chooseProxy(enums::GroupType groupType, const std::optional<std::string>& savedChoice,
                        const std::string& nodeName);

/// The pin mark shows in url-test and fallback groups on the saved choice.
bool showsPin(enums::GroupType groupType, const std::optional<std::string>& savedChoice, const std::string& nodeName);

}  // namespace app::proxies
