/*
 * Keeps the button's flag and label in step with two sources, the user's presses and the real run
 * time. A press flips running_ ahead of the controller, while runTime_ holds what is really so and
 * wins once the controller's call ends. Changes pass through setters that signal only when the
 * visible result differs.
 */
#include "app/home/start_button.h"

#include <QPointer>

#include "app/common/utils.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/message_catalogue.h"

namespace app::home {

StartButtonModel::StartButtonModel(common::Debouncer& debouncer, UpdateStatus updateStatus,
                                   std::optional<std::int64_t> runTime, QObject* parent)
    : QObject(parent), debouncer_(debouncer), updateStatus_(std::move(updateStatus)), runTime_(runTime),
      running_(runTime.has_value()) {
  l10n::followLocale(this, &StartButtonModel::labelChanged);
}

void StartButtonModel::setSelector(bool isInit, bool hasProfile) {
  const bool was = shown();
  isInit_ = isInit;
  hasProfile_ = hasProfile;
  // Only the combined result counts: going from (false, true) to (true, false) keeps the button
  // hidden and signals nothing.
  if (was != shown()) emit shownChanged();
}

void StartButtonModel::setRunTime(std::optional<std::int64_t> runTime) {
  const bool wasRunning = runTime_.has_value();
  const QString before = label();
  runTime_ = runTime;
  // The flag moves only when a run time appears or goes. A tick from 5000 to 6000 leaves it alone,
  // so a press still waiting in the debouncer is not undone.
  if (wasRunning != runTime_.has_value()) setRunning(runTime_.has_value());
  if (label() != before) emit labelChanged();
}

void StartButtonModel::setRunning(bool on) {
  if (running_ == on) return;
  running_ = on;
  emit runningChanged();
}

QString StartButtonModel::label() const {
  if (!runTime_) return l10n::MessageCatalogue::global().lookup(u"openConnect", u"Open Connect");
  return QString::fromStdString(common::utils().getTimeText(runTime_));
}

void StartButtonModel::follow(common::StateNode& selector,
                              std::function<models::StartButtonSelectorState()> readSelector,
                              common::StateNode& runTime, std::function<std::optional<std::int64_t>()> readRunTime) {
  const auto applySelector = [this, readSelector] {
    const models::StartButtonSelectorState s = readSelector();
    setSelector(s.isInit, s.hasProfile);
  };
  const auto applyRunTime = [this, readRunTime] { setRunTime(readRunTime()); };
  connect(&selector, &common::StateNode::changed, this, applySelector);
  connect(&runTime, &common::StateNode::changed, this, applyRunTime);
  // The signals report later changes only, so the present state is read once here.
  applySelector();
  applyRunTime();
}

void StartButtonModel::press() {
  if (!shown()) return;
  setRunning(!running_);
  QPointer<StartButtonModel> self(this);
  debouncer_.call(
      enums::FunctionTag::updateStatus,
      [self] {
        // The delayed call can come after the button is destroyed, hence the guarded pointer. The
        // flag is read now and not at the press: two quick presses while stopped flip it to true
        // and back, and false is sent.
        if (!self) return;
        QFuture<void> done = self->updateStatus_(self->running_);
        // Whichever way the call ends, the flag shows the real state again.
        const auto resync = [self] {
          if (self) self->setRunning(self->runTime_.has_value());
        };
        done.then(self.data(), resync).onFailed(self.data(), resync).onCanceled(self.data(), resync);
      },
      std::chrono::milliseconds(300));
}

}  // namespace app::home
