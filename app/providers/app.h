#pragma once

// The notifiers of the runtime state: one per field of `AppState`, each
// mirroring its changes into `appState` of the global state before anyone
// hears of them. A few carry operations of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/reactive.h"
#include "app/models/app.h"
#include "app/state/global_state.h"

namespace app::providers {

using common::Notifier;
using common::StateGraph;

/// A notifier of one field of `appState`.
template <class T>
class AppField : public Notifier<T> {
 public:
  AppField(StateGraph& graph, state::GlobalState& global, T models::AppState::* field)
      : Notifier<T>(
            graph, [&global, field] { return global.appState.*field; },
            [&global, field](const T& v) { global.appState.*field = v; }) {}
};

/// A counter whose change makes watchers run again.
class Counter final : public AppField<std::int64_t> {
 public:
  using AppField::AppField;
  /// Raises the counter by one; the value it had before.
  std::int64_t add() {
    const std::int64_t old = value();
    setValue(old + 1);
    return old;
  }
};

/// A bounded list published as a new list value over the same items.
template <class T>
class FixedListField : public AppField<std::shared_ptr<common::FixedList<T>>> {
 public:
  using List = common::FixedList<T>;
  using AppField<std::shared_ptr<List>>::AppField;

  /// Appends `item`; the oldest item goes when the list is full.
  void add(T item) {
    auto next = std::make_shared<List>(current().copyWith());
    next->add(std::move(item));
    this->setValue(std::move(next));
  }
  /// Removes every item; the limit stays.
  void clear() {
    auto next = std::make_shared<List>(current().copyWith());
    next->clear();
    this->setValue(std::move(next));
  }

 private:
  const List& current() const {
    static const List kEmpty(0);
    return this->value() ? *this->value() : kEmpty;
  }
};

class Logs final : public FixedListField<models::Log> {
 public:
  using FixedListField::FixedListField;
  void addLog(models::Log log) { add(std::move(log)); }
};

class Requests final : public FixedListField<models::TrackerInfo> {
 public:
  using FixedListField::FixedListField;
  void addRequest(models::TrackerInfo info) { add(std::move(info)); }
};

class Traffics final : public FixedListField<models::Traffic> {
 public:
  using FixedListField::FixedListField;
  void addTraffic(models::Traffic traffic) { add(std::move(traffic)); }
};

/// The URL-test results: by test URL, then by proxy name.
class DelayDataSource final : public AppField<models::DelayMap> {
 public:
  using AppField::AppField;
  /// Stores one result as measured; nothing changes when it equals the stored one.
  void setDelay(const models::Delay& delay);
  /// Stores several results at once: one new map, one change told.
  void setDelays(const std::vector<models::Delay>& delays);
};

/// The engine's external providers.
class Providers final : public AppField<std::vector<models::ExternalProvider>> {
 public:
  using AppField::AppField;
  /// Replaces the provider of the same name; nothing for none or an unknown name.
  void setProvider(const std::optional<models::ExternalProvider>& provider);
};

/// Every runtime notifier, named after its provider without the suffix.
struct AppNotifiers {
  AppNotifiers(StateGraph& graph, state::GlobalState& global);

  /// Reads every field again after `appState` was replaced whole.
  void reload();

  using S = models::AppState;
  AppField<bool> init;
  AppField<bool> backBlock;
  AppField<enums::PageLabel> currentPageLabel;
  Counter sortNum;
  AppField<models::Size> viewSize;
  AppField<double> sideWidth;
  DelayDataSource delayDataSource;
  AppField<std::vector<models::Group>> groups;
  Counter checkIpNum;
  AppField<models::Brightness> systemBrightness;
  AppField<std::optional<std::int64_t>> runTime;
  Providers providers;
  AppField<std::optional<std::string>> localIp;
  Requests requests;
  AppField<std::int64_t> version;
  Logs logs;
  Traffics traffics;
  AppField<models::Traffic> totalTraffic;
  AppField<bool> realTunEnable;
  AppField<bool> loading;
  AppField<common::OrderedMap<enums::QueryTag, std::string>> queryMap;
  AppField<enums::CoreStatus> coreStatus;

  /// The view width, its layout, and whether it is the mobile one.
  common::Computed<double> viewWidth;
  common::Computed<enums::ViewMode> viewMode;
  common::Computed<bool> isMobileView;
  /// The text that the query map holds for a tag, empty when none.
  common::Family<enums::QueryTag, std::string> query;
};

/// Mobile up to 600 wide, laptop up to 840, desktop beyond and for a width that is not a number.
enums::ViewMode viewModeOf(double width);

}  // namespace app::providers
