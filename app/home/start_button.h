#pragma once

// The start button of the dashboard: a running flag that follows presses at
// once, a label that follows the real run time, and the wanted state handed
// to the controller through the shared debouncer (300 ms), so quick presses
// make one call carrying the final flag. When the call ends the flag is set
// back to the real running state, so a start that failed shows as stopped.

#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/common/function.h"
#include "app/common/reactive.h"
#include "app/models/selector.h"

namespace app::home {

class StartButtonModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(QString label READ label NOTIFY labelChanged)

 public:
  using UpdateStatus = std::function<QFuture<void>(bool wanted)>;
  StartButtonModel(common::Debouncer& debouncer, UpdateStatus updateStatus,
                   std::optional<std::int64_t> runTime = std::nullopt, QObject* parent = nullptr);

  /// The engine is initialised / a profile exists: the button shows only with both.
  void setSelector(bool isInit, bool hasProfile);
  /// The milliseconds since the start, none while stopped.
  void setRunTime(std::optional<std::int64_t> runTime);

  Q_INVOKABLE void press();

  /// Follows the app state: whether the engine is initialised and a profile
  /// exists, and the run time (which also moves the flag for starts and stops
  /// made elsewhere). Both must outlive the button.
  void follow(common::StateNode& selector, std::function<models::StartButtonSelectorState()> readSelector,
              common::StateNode& runTime, std::function<std::optional<std::int64_t>()> readRunTime);

  bool shown() const { return isInit_ && hasProfile_; }
  bool running() const { return running_; }
  QString label() const;

 signals:
  void shownChanged();
  void runningChanged();
  void labelChanged();

 private:
  void setRunning(bool on);

  common::Debouncer& debouncer_;
  UpdateStatus updateStatus_;
  std::optional<std::int64_t> runTime_;
  bool running_ = false;
  bool isInit_ = false;
  bool hasProfile_ = false;
};

}  // namespace app::home
