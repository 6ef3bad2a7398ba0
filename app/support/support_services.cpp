/*
 * Holds the one set of services that controllers made by the views take by default. The app fills
 * it once with its own client, timers and clock. That has to happen before the first page is made:
 * a controller copies the set, so a later installation does not reach it.
 */
#include "app/support/support_services.h"

#include <QElapsedTimer>

#include "app/api/services.h"
#include "app/common/scheduler.h"

namespace app::support {

namespace {
SupportServices& installed() {
  static SupportServices s;
  return s;
}
}  // namespace

void installSupportServices(SupportServices services) { installed() = std::move(services); }

const SupportServices& supportServices() { return installed(); }

void useAppSupportServices(common::DialogService& dialogs, std::function<void(const QString&, Tone)> notify) {
  SupportServices s;
  s.panel = &api::apiService();
  // Kept as a plain pointer, so the dialog service must outlive every controller that uses it.
  s.dialogs = &dialogs;
  s.scheduler = &common::appScheduler();
  s.notify = std::move(notify);
  s.now = [] {
    // Started by the first reading, which is therefore about 3,600,000 ms.
    static QElapsedTimer clock = [] {
      QElapsedTimer t;
      t.start();
      return t;
    }();
    // Offset so that the first action is never within a spacing of "time 0".
    return std::chrono::milliseconds(clock.elapsed() + 3'600'000);
  };
  installSupportServices(std::move(s));
}

}  // namespace app::support
