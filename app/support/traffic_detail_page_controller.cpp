/*
 * Loads the traffic records from the panel and turns them into display rows, built anew on each
 * read. Both public loads go through fetchThen, which raises loading, clears the old error and
 * runs a follow-up once the reply is in. refresh adds a second busy flag that outlasts the fetch
 * by a scheduled pause.
 */
#include "app/support/traffic_detail_page_controller.h"

#include <QPointer>
#include <QVariantMap>

#include "app/api/panel_client.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"
#include "app/support/formats.h"

namespace app::support {

TrafficDetailPageController::TrafficDetailPageController(QObject* parent)
    : TrafficDetailPageController(supportServices(), parent) {}

TrafficDetailPageController::TrafficDetailPageController(SupportServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {
  // The rate text holds a translated word, so a language change has to make the view read the rows
  // again.
  l10n::followLocale(this, &TrafficDetailPageController::changed);
}

TrafficDetailPageController::~TrafficDetailPageController() {
  // Zero means no pause is running.
  if (pause_ && s_.scheduler) s_.scheduler->cancel(pause_);
}

QVariantList TrafficDetailPageController::records() const {
  QVariantList out;
  const QString magnification = l10n::appLocalizations().magnification();
  for (const models::TrafficLog& r : records_) {
    out.push_back(QVariantMap{
        {"day", dayText(r.recordAt)},
        {"rate", magnification + ':' + QString::fromStdString(r.serverRate) + 'x'},
        {"serverRate", QString::fromStdString(r.serverRate)},
        {"upload", formatBytes(r.u)},
        {"download", formatBytes(r.d)},
        // Wraps rather than overflowing on absurd figures.
        {"total", formatBytes(std::int64_t(std::uint64_t(r.u) + std::uint64_t(r.d)))},
    });
  }
  return out;
}

void TrafficDetailPageController::fetchTrafficLogs() {
  fetchThen([] {});
}

void TrafficDetailPageController::fetchThen(std::function<void()> then) {
  // Returns without running `then`.
  if (!s_.complete()) return;
  loading_ = true;
  errorText_.reset();
  emit changed();
  pages::whenDone(s_.panel->fetchTrafficLogs(),
                  [self = QPointer(this), then = std::move(then)](const api::Result<std::vector<models::TrafficLog>>& r) {
                    if (!self) return;
                    // A reply without data empties the list; a failed one keeps the earlier
                    // records beside the error.
                    if (r) self->records_ = r.data.value_or(std::vector<models::TrafficLog>{});
                    else self->errorText_ = QString::fromStdString(r.error());
                    self->loading_ = false;
                    emit self->changed();
                    // Runs after a failure too, so a failed refresh still reaches its pause and
                    // becomes pressable again.
                    then();
                  });
}

void TrafficDetailPageController::refresh() {
  // The services are checked before the flag is raised: fetchThen would return without its
  // follow-up, and refreshing would stay set.
  if (!s_.complete() || refreshing_) return;
  refreshing_ = true;
  emit changed();
  fetchThen([self = QPointer(this)] {
    if (!self) return;
    // The id is kept so that the destructor can cancel the pause.
    self->pause_ = self->s_.scheduler->start(kRefreshPause, [self] {
      if (!self) return;
      self->pause_ = 0;
      self->refreshing_ = false;
      emit self->changed();
    });
  });
}

}  // namespace app::support
