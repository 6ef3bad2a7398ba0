/*
 * Keeps a filtered, throttled copy of the app's log list for a logs page and starts its export. A
 * list change passes through `listChanged`, the throttler and `refresh` to `setState`, while
 * search, keywords and the auto-scroll switch reach `setState` directly. `setState` is the one
 * place that replaces `state_`, refills the line model and emits `stateChanged`. `latest_` is the
 * newest copy taken and can run ahead of `state_.logs` until the deferred step applies it.
 */
#include "app/views/logs/logs_controller.h"

#include <QColor>
#include <QTimer>
#include <QVariantMap>

#include "app/controller/app_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global_state.h"

namespace app::views::logs {
namespace {

// A null list gives an empty copy, so callers need not tell "no list" from "no lines".
std::vector<models::Log> copyOfLogs(const providers::Logs& logs) {
  const auto& list = logs.value();
  if (!list) return {};
  const auto items = list->items();
  return {items.begin(), items.end()};
}

QString levelNameOf(enums::LogLevel level) { return QString::fromUtf8(enums::memberName(level)); }

}  // namespace

QString levelColor(enums::LogLevel level) {
  // A level without a colour gives an empty string, which leaves the choice to the text style.
  const std::optional<std::uint32_t> argb = enums::color(level);
  return argb ? QColor::fromRgba(*argb).name(QColor::HexArgb) : QString();
}

QVariant LogLines::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  // Rows run against the storage order: with three lines, row 0 reads `shown_[2]`. The bounds
  // check above matters, since `at` does none.
  const models::Log& log = at(index.row());
  switch (role) {
    case payloadRole: return QString::fromStdString(log.payload);
    case levelRole: return levelNameOf(log.logLevel);
    case dateTimeRole: return QString::fromStdString(log.dateTime);
    case colorRole: return levelColor(log.logLevel);
    default: return {};
  }
}

QHash<int, QByteArray> LogLines::roleNames() const {
  return {{payloadRole, "payload"}, {levelRole, "level"}, {dateTimeRole, "dateTime"}, {colorRole, "levelColor"}};
}

bool LogLines::assign(std::vector<models::Log> shown) {
  // A reset makes attached views rebuild their rows, so an equal list must not cause one. The
  // result tells `setState` whether there is anything to scroll to.
  if (shown == shown_) return false;
  const int before = count();
  beginResetModel();
  shown_ = std::move(shown);
  endResetModel();
  // The count can stay the same while the lines differ, for example when a full list drops its
  // oldest line for a new one; the reset alone covers that.
  if (before != count()) emit countChanged();
  return true;
}

LogsController::LogsController(providers::Logs& logs, common::Scheduler& scheduler, LogsHooks hooks, QObject* parent)
    : QObject(parent), logs_(logs), scheduler_(scheduler), throttler_(scheduler), hooks_(std::move(hooks)) {
  // The first copy is applied at once, without throttler or timer, so the page opens with its
  // lines. The change signal is connected only afterwards.
  latest_ = copyOfLogs(logs_);
  models::LogsState first = state_;
  first.logs = latest_;
  setState(std::move(first));
  connect(&logs_, &common::StateNode::changed, this, &LogsController::listChanged);
  l10n::followLocale(this, &LogsController::emptyTextChanged);
}

QStringList LogsController::keywords() const {
  QStringList out;
  for (const auto& k : state_.keywords) out.push_back(QString::fromStdString(k));
  return out;
}

QString LogsController::emptyText() const {
  const auto& texts = l10n::appLocalizations();
  return texts.nullTip(texts.logs());
}

void LogsController::setState(models::LogsState next) {
  // The very first call must pass even if the state equals the default one, as with an empty list;
  // it brings `refreshes_` to 1. Later equal states emit nothing.
  if (next == state_ && refreshes_ > 0) return;
  // Only a new copy of the list counts as a refresh; a changed query or keyword leaves the counter
  // alone.
  const bool logsChanged = next.logs != state_.logs || refreshes_ == 0;
  state_ = std::move(next);
  if (logsChanged) ++refreshes_;
  const bool shownChanged = lines_.assign(state_.list());
  emit stateChanged();
  // Follows only when the visible lines changed: a new log line that the filter hides does not
  // move the view.
  if (shownChanged && state_.autoScrollToEnd) emit scrollToNewest(true);
}

void LogsController::listChanged() {
  // While a window is open the refresh at its end reads the list anew: no
  // copy per line of a burst.
  if (throttler_.isOpen(enums::FunctionTag::logs)) return;
  // Example: a line at 0 ms gets here and opens the window, lines at 100 and 200 ms return above
  // without a copy, and the refresh at 300 ms picks up all three.
  std::vector<models::Log> copy = copyOfLogs(logs_);
  if (copy == latest_) return;
  latest_ = std::move(copy);
  // The callback holds a weak pointer beside `this` and checks it first, because `this` may be
  // gone by the time the scheduler runs it.
  throttler_.call(enums::FunctionTag::logs, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    refresh();
  }, kRefreshWindow);
}

void LogsController::refresh() {
  latest_ = copyOfLogs(logs_);
  // Compared with the applied state, not with the old `latest_`: `listChanged` has already stored
  // its copy there, and comparing with that would miss a single new line.
  if (latest_ == state_.logs) return;
  // Applied after the frame, and only while the view lives.
  QTimer::singleShot(0, this, [this] {
    // The state is copied when the timer fires, not when it is set, so a search or toggle made in
    // between is kept. With `this` as the timer's context, Qt drops the call if the controller is
    // destroyed.
    models::LogsState next = state_;
    next.logs = latest_;
    setState(std::move(next));
  });
}

void LogsController::onSearch(const QString& text) {
  models::LogsState next = state_;
  next.query = text.toStdString();
  setState(std::move(next));
}

void LogsController::onKeywordsUpdate(const QStringList& keywords) {
  models::LogsState next = state_;
  next.keywords.clear();
  for (const QString& k : keywords) next.keywords.push_back(k.toStdString());
  setState(std::move(next));
}

void LogsController::toggleAutoScroll() {
  models::LogsState next = state_;
  next.autoScrollToEnd = !next.autoScrollToEnd;
  setState(std::move(next));
  // Switching the flag changes no lines, so `setState` does not ask for a scroll; the jump is
  // requested here.
  if (state_.autoScrollToEnd) emit scrollToNewest(false);
}

void LogsController::userScrolled() {
  if (!state_.autoScrollToEnd) return;
  models::LogsState next = state_;
  next.autoScrollToEnd = false;
  setState(std::move(next));
}

void LogsController::handleExport() {
  if (!hooks_.exportLogs) return;
  // The export may finish after the page is closed, so the continuation checks that the controller
  // still exists before it uses the hooks.
  QPointer<LogsController> self(this);
  hooks_.exportLogs().then(this, [self](bool written) {
    if (self && written && self->hooks_.exportSucceeded) self->hooks_.exportSucceeded();
  });
}

QVariantMap LogsController::line(int row) const {
  if (row < 0 || row >= lines_.count()) return {};
  const models::Log& log = lines_.at(row);
  return {{"payload", QString::fromStdString(log.payload)},
          {"level", levelNameOf(log.logLevel)},
          {"dateTime", QString::fromStdString(log.dateTime)},
          {"color", levelColor(log.logLevel)}};
}

// The hooks are copied, not moved, so that one `LogsPages` can serve page after page.
QObject* LogsPages::create(QObject* page) { return new LogsController(logs_, scheduler_, hooks_, page); }

// Both hooks keep references, so `controller` and `global` must outlive every copy of the result.
LogsHooks appLogsHooks(controller::AppController& controller, state::GlobalState& global) {
  LogsHooks hooks;
  hooks.exportLogs = [&controller] {
    // The step given to `safeRun` yields no value, so the export's own result travels in this
    // shared flag. An export that runs through but reports false, such as a cancelled one,
    // therefore ends as false.
    auto written = std::make_shared<bool>(false);
    return controller
        .safeRun([&controller, written] { return controller.exportLogs().then([written](bool w) { *written = w; }); },
                 l10n::appLocalizations().exportLogs().toStdString(), true)
        .then([written](bool ran) { return ran && *written; });
  };
  hooks.exportSucceeded = [&global] {
    // Nobody waits for the answer to this message; a failure to show it is turned into an empty
    // answer and ends here.
    global.showMessage(l10n::appLocalizations().exportSuccess().toStdString()).onFailed([] {
      return std::optional<bool>();
    });
  };
  return hooks;
}

}  // namespace app::views::logs
