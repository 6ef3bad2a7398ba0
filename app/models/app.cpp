/*
 * Builds the state of a new run, derives the layout from the view's width, and gives the state its
 * text and hash forms. `operator==` is defaulted in the header and picks up a new field by itself,
 * while `toString` and `hash` list the fields by hand and must be extended with it. Both go
 * through the fields in the order of their declaration.
 */
#include "app/models/app.h"

namespace app::models {

// A default-constructed state has null list pointers; this one has three empty lists. Each call
// allocates its own, so two initial states compare unequal even for the same arguments, whereas a
// copy shares its source's lists and stays equal.
AppState AppState::initial(Brightness brightness, std::int64_t version) {
  AppState s;
  s.brightness = brightness;
  s.version = version;
  s.requests = std::make_shared<common::FixedList<TrackerInfo>>(kRequestsCapacity);
  s.logs = std::make_shared<common::FixedList<Log>>(kLogsCapacity);
  s.traffics = std::make_shared<common::FixedList<Traffic>>(kTrafficsCapacity);
  return s;
}

enums::ViewMode AppState::viewMode() const {
  const double w = viewSize.width;
  // Both limits are inclusive, and the order of the tests matters: the second is reached only
  // above 600, so 600 is mobile while 600.5 and 840 are laptop. The default width of 0 counts as
  // mobile.
  if (w <= 600) return enums::ViewMode::mobile;
  if (w <= 840) return enums::ViewMode::laptop;
  return enums::ViewMode::desktop;  // also NaN, for which both tests above are false
}

std::string SystemUiOverlayStyle::toString() const {
  using text::field;
  return text::record("SystemUiOverlayStyle",
                      {field("statusBarColor", statusBarColor), field("statusBarIconBrightness", statusBarIconBrightness),
                       field("navigationBarColor", navigationBarColor),
                       field("navigationBarIconBrightness", navigationBarIconBrightness)});
}

// Covers the same four fields as the defaulted equality, so equal styles hash alike.
std::size_t SystemUiOverlayStyle::hash() const {
  using text::hashOf;
  return text::recordHash("SystemUiOverlayStyle", {hashOf(statusBarColor), hashOf(statusBarIconBrightness),
                                                   hashOf(navigationBarColor), hashOf(navigationBarIconBrightness)});
}

std::string AppState::toString() const {
  using text::field;
  return text::record(
      "AppState",
      {field("isInit", isInit), field("backBlock", backBlock), field("pageLabel", pageLabel), field("sortNum", sortNum),
       field("viewSize", viewSize), field("sideWidth", sideWidth), field("delayMap", delayMap),
       field("groups", groups), field("checkIpNum", checkIpNum), field("brightness", brightness),
       field("runTime", runTime), field("providers", providers), field("localIp", localIp),
       field("requests", requests), field("version", version), field("logs", logs), field("traffics", traffics),
       field("totalTraffic", totalTraffic), field("realTunEnable", realTunEnable), field("loading", loading),
       field("systemUiOverlayStyle", systemUiOverlayStyle), field("queryMap", queryMap),
       field("coreStatus", coreStatus)});
}

// A field left out here would not break the rule that equal states hash alike, but states
// differing only in that field would collide. The three bounded lists enter by pointer, so adding
// an item in place leaves the hash unchanged.
std::size_t AppState::hash() const {
  using text::hashOf;
  return text::recordHash(
      "AppState", {hashOf(isInit), hashOf(backBlock), hashOf(pageLabel), hashOf(sortNum), hashOf(viewSize),
                   hashOf(sideWidth), hashOf(delayMap), hashOf(groups), hashOf(checkIpNum), hashOf(brightness),
                   hashOf(runTime), hashOf(providers), hashOf(localIp), hashOf(requests), hashOf(version),
                   hashOf(logs), hashOf(traffics), hashOf(totalTraffic), hashOf(realTunEnable), hashOf(loading),
                   hashOf(systemUiOverlayStyle), hashOf(queryMap), hashOf(coreStatus)});
}

}  // namespace app::models
