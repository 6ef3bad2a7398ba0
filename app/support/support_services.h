#pragma once

// What the support pages reach outside themselves: the panel client, the
// dialog service, timers, snack bars and the clock. The app installs its own
// once; tests hand their fakes to each controller.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace app::api {
class PanelClient;
}
namespace app::common {
class DialogService;
class Scheduler;
}  // namespace app::common

namespace app::support {

/// How a snack bar is coloured.
enum class Tone { plain, success, failure };

struct SupportServices {
  api::PanelClient* panel = nullptr;
  common::DialogService* dialogs = nullptr;
  /// The retry waits and the refresh pause.
  common::Scheduler* scheduler = nullptr;
  /// A snack bar over whatever page is shown.
  std::function<void(const QString&, Tone)> notify;
  /// A steady clock for the pages' spacing of actions.
  std::function<std::chrono::milliseconds()> now;

  bool complete() const { return panel && dialogs && scheduler && notify && now; }
};

/// Keeps accepted actions of a page `spacing` apart: an action is accepted
/// when none was, or when the spacing has passed since the last accepted one;
/// accepting records the time, a refusal changes nothing.
class ActionSpacing {
 public:
  explicit ActionSpacing(std::chrono::milliseconds spacing) : spacing_(spacing) {}
  bool accept(std::chrono::milliseconds now) {
    if (last_ && now - *last_ < spacing_) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::milliseconds spacing_;
  std::optional<std::chrono::milliseconds> last_;
};

/// The services the controllers made by the views take; set once by the app.
void installSupportServices(SupportServices services);
const SupportServices& supportServices();

/// The app's own panel client, timers and a steady clock, with the views'
/// `dialogs` and `notify`.
void useAppSupportServices(common::DialogService& dialogs, std::function<void(const QString&, Tone)> notify);

}  // namespace app::support
