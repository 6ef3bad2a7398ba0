#pragma once

// The app's runtime state: what views and the controller need while the app
// runs and that is never stored. Replaced whole on every change.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/base/fixed.h"
#include "app/common/base/ordered_map.h"
#include "app/enum/enum.h"
#include "app/models/core.h"
#include "app/models/selector.h"
#include "app/models/text_form.h"

namespace app::models {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
  std::string toString() const { return "Size(" + text::real(width) + ", " + text::real(height) + ")"; }
  std::size_t hash() const { return text::combine(text::hashOf(width), text::hashOf(height)); }
};

/// The style of the system bars in the mobile layout: colours as ARGB and the
/// brightness of their icons, each none when the platform's default applies.
struct SystemUiOverlayStyle {
  std::optional<std::uint32_t> statusBarColor;
  std::optional<Brightness> statusBarIconBrightness;
  std::optional<std::uint32_t> navigationBarColor;
  std::optional<Brightness> navigationBarIconBrightness;

  bool operator==(const SystemUiOverlayStyle&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

/// Delays by test address, then by node name; null for a node without a result.
using DelayMap = common::OrderedMap<std::string, common::OrderedMap<std::string, std::optional<std::int64_t>>>;

struct AppState {
  bool isInit = false;
  bool backBlock = false;
  enums::PageLabel pageLabel = enums::PageLabel::dashboard;
  std::int64_t sortNum = 0;
  Size viewSize;
  double sideWidth = 0;
  DelayMap delayMap;
  std::vector<Group> groups;
  std::int64_t checkIpNum = 0;
  Brightness brightness = Brightness::light;
  std::optional<std::int64_t> runTime;  // ms since the proxy started; none while stopped
  std::vector<ExternalProvider> providers;
  std::optional<std::string> localIp;
  // The bounded lists compare by identity: a list changed in place leaves the
  // state equal, a new list object makes it unequal. `initial` gives lists of
  // capacity 1000, 1000 and 30.
  std::shared_ptr<common::FixedList<TrackerInfo>> requests;
  std::int64_t version = 0;
  std::shared_ptr<common::FixedList<Log>> logs;
  std::shared_ptr<common::FixedList<Traffic>> traffics;
  Traffic totalTraffic;
  bool realTunEnable = false;
  bool loading = false;
  SystemUiOverlayStyle systemUiOverlayStyle;  // no part of the app changes it
  common::OrderedMap<enums::QueryTag, std::string> queryMap;
  enums::CoreStatus coreStatus = enums::CoreStatus::connecting;

  static constexpr std::size_t kRequestsCapacity = 1000;
  static constexpr std::size_t kLogsCapacity = 1000;
  static constexpr std::size_t kTrafficsCapacity = 30;

  /// The state of a new run: the platform's brightness and the operating
  /// system's major version, every other field at its default, and new empty
  /// connection, log and traffic lists of 1000, 1000 and 30 items.
  static AppState initial(Brightness brightness, std::int64_t version);

  /// Mobile up to 600 wide, laptop up to 840, desktop beyond (and for a width that is not a number).
  enums::ViewMode viewMode() const;
  bool operator==(const AppState&) const = default;
  /// "AppState(isInit: false, backBlock: false, …)": every field in order.
  std::string toString() const;
  /// Equal states have equal hashes; the three bounded lists count by identity.
  std::size_t hash() const;
};

}  // namespace app::models
