#pragma once

// The network-detection card's state: the public address and country under
// which the machine reaches the internet (the current node's exit while the
// proxy runs), found through the IP-information services.

#include <QObject>

#include <optional>

#include "app/common/cancel_token.h"
#include "app/common/function.h"
#include "app/common/request.h"
#include "app/common/scheduler.h"
#include "app/models/selector.h"
#include "app/state/global_state.h"

namespace app::providers {

class DetectionState final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kCheckDelay{1200};
  static constexpr std::chrono::milliseconds kNoResultDelay{300};

  DetectionState(state::GlobalState& global, common::Request& request, common::Debouncer& debouncer,
                 common::Scheduler& scheduler);
  ~DetectionState() override;

  /// Checking, found (not loading, an address) or no result (not loading, none).
  const models::NetworkDetectionState& value() const { return value_; }

  /// Schedules a check 1200 ms after the latest call.
  void startCheck();
  /// `startCheck` only when there is neither a check running nor an address.
  void tryStartCheck();
  /// The check itself, as `startCheck` runs it once the calls have stopped.
  void check();

 signals:
  void changed();

 private:
  void setValue(models::NetworkDetectionState next);
  void cancelNoResult();

  state::GlobalState& global_;
  common::Request& request_;
  common::Debouncer& debouncer_;
  common::Scheduler& scheduler_;
  models::NetworkDetectionState value_;
  std::optional<bool> lastRunning_;
  common::Scheduler::TimerId noResultTimer_ = 0;
  std::optional<common::CancelToken> token_;
  bool disposing_ = false;
};

}  // namespace app::providers
