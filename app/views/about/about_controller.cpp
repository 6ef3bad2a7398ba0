/*
 * Counts taps towards developer mode and builds the hooks that show messages and run the update
 * check. A tap short of the last restarts a single timer, and either that timer or the last tap
 * sets the count back to zero. The update check hands its record from the guarded job to the
 * result handler through shared storage.
 */
#include "app/views/about/about_controller.h"

#include <memory>

#include "app/controller/app_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global_state.h"

namespace app::views::about {

AboutController::AboutController(providers::ConfigField<models::AppSettingProps>& settings,
                                 common::Scheduler& scheduler, std::string version, AboutHooks hooks, QObject* parent)
    : QObject(parent), settings_(settings), scheduler_(scheduler), version_(std::move(version)),
      hooks_(std::move(hooks)) {}

AboutController::~AboutController() {
  if (timer_) scheduler_.cancel(*timer_);
}

void AboutController::handleTap() {
  ++taps_;
  if (taps_ < kTaps) {
    // Dropping the old timer makes the window run from the latest tap: taps at 0, 900 and 1800 ms
    // count as three.
    if (timer_) scheduler_.cancel(*timer_);
    timer_ = scheduler_.start(kTapWindow, [this] {
      // Cleared first, so that resetCounter does not cancel a timer that has already fired.
      timer_.reset();
      resetCounter();
    });
    emit tapCountChanged();
    return;
  }
  enable();
  resetCounter();
}

void AboutController::resetCounter() {
  taps_ = 0;
  if (timer_) scheduler_.cancel(*timer_);
  timer_.reset();
  emit tapCountChanged();
}

void AboutController::enable() {
  // Written whether or not the mode is on already: an equal record saves nothing.
  settings_.updateState([](models::AppSettingProps s) {
    s.developerMode = true;
    return s;
  });
  if (hooks_.notify) hooks_.notify(l10n::appLocalizations().developerModeEnableTip());
}

void AboutController::checkUpdate() {
  if (hooks_.checkUpdate) hooks_.checkUpdate();
}

AboutHooks appAboutHooks(controller::AppController& controller, state::GlobalState& global,
                         std::function<QFuture<std::optional<nlohmann::ordered_json>>()> fetch) {
  AboutHooks hooks;
  hooks.notify = [&global](const QString& text) { global.showNotifier(text.toStdString()); };
  hooks.checkUpdate = [&controller, fetch = std::move(fetch)]() -> QFuture<void> {
    // The job's future carries no value, so the record travels here; without a fetch it stays
    // empty.
    auto record = std::make_shared<std::optional<nlohmann::ordered_json>>();
    auto job = [fetch, record]() -> QFuture<void> {
      if (!fetch) return QtFuture::makeReadyFuture();
      return fetch().then([record](const std::optional<nlohmann::ordered_json>& r) { *record = r; });
    };
    // The handler runs whatever the bool says, and unwrap makes the returned future last until the
    // handler's own future ends.
    return controller.safeRun(job, l10n::appLocalizations().checkUpdate().toStdString(), true)
        .then(&controller, [&controller, record](bool) { return controller.checkUpdateResultHandle(*record, true); })
        .unwrap();
  };
  return hooks;
}

}  // namespace app::views::about
