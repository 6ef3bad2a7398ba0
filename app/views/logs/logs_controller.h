#pragma once

// The logs view's state: a copy of the app's log list, taken again at most
// once per 300 ms window, filtered by the search text and the level
// keywords; the shown lines as a list model with the newest line first; the
// auto-scroll switch and the export. The view only reads the log list.

#include <QAbstractListModel>
#include <QFuture>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <chrono>

#include <functional>
#include <memory>
#include <vector>

#include "app/common/function.h"
#include "app/models/selector.h"
#include "app/providers/app.h"

namespace app::views::logs {

/// What the view reaches outside the log list.
struct LogsHooks {
  /// The export of the whole list under the app's guarded run (loading shown):
  /// true once written, false when cancelled or failed.
  std::function<QFuture<bool>()> exportLogs{};
  /// The message "Export Success" under "tip".
  std::function<void()> exportSucceeded{};
};

/// The shown lines, newest first: payload, level name, time, payload colour.
class LogLines final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { payloadRole = Qt::UserRole + 1, levelRole, dateTimeRole, colorRole };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(shown_.size()); }
  /// The line at row `row` (0 the newest shown).
  const models::Log& at(int row) const { return shown_[shown_.size() - 1 - static_cast<std::size_t>(row)]; }
  /// Takes the lines oldest first; nothing happens when they equal the shown ones.
  bool assign(std::vector<models::Log> shown);

 signals:
  void countChanged();

 private:
  std::vector<models::Log> shown_;  // oldest first
};

class LogsController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* lines READ lines CONSTANT)
  Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd NOTIFY stateChanged)
  Q_PROPERTY(QString query READ query NOTIFY stateChanged)
  Q_PROPERTY(QStringList keywords READ keywords NOTIFY stateChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY stateChanged)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY emptyTextChanged)

 public:
  static constexpr std::chrono::milliseconds kRefreshWindow{300};

  LogsController(providers::Logs& logs, common::Scheduler& scheduler, LogsHooks hooks, QObject* parent = nullptr);

  LogLines* lines() { return &lines_; }
  const models::LogsState& state() const { return state_; }
  bool autoScrollToEnd() const { return state_.autoScrollToEnd; }
  QString query() const { return QString::fromStdString(state_.query); }
  QStringList keywords() const;
  bool empty() const { return lines_.count() == 0; }
  QString emptyText() const;
  /// How many times the filter state took a new copy of the list.
  int refreshes() const { return refreshes_; }

  /// The search field's whole text ("" when cleared or left).
  Q_INVOKABLE void onSearch(const QString& text);
  /// The page frame's keyword list after each change.
  Q_INVOKABLE void onKeywordsUpdate(const QStringList& keywords);
  /// The toggle: turning on asks the view to move to the newest line at once.
  Q_INVOKABLE void toggleAutoScroll();
  /// A scroll the user started: auto-scroll goes off.
  Q_INVOKABLE void userScrolled();
  /// The export button.
  Q_INVOKABLE void handleExport();
  /// The whole line of row `row`, for the detail dialog: {payload, level, dateTime, color}.
  Q_INVOKABLE QVariantMap line(int row) const;

 signals:
  void stateChanged();
  void emptyTextChanged();
  /// The view moves to the newest line: animated for new lines, at once when the toggle turns on.
  void scrollToNewest(bool animated);

 private:
  void listChanged();
  void refresh();
  void setState(models::LogsState next);

  providers::Logs& logs_;
  common::Scheduler& scheduler_;
  common::Throttler throttler_;
  LogsHooks hooks_;
  LogLines lines_;
  models::LogsState state_;
  std::vector<models::Log> latest_;
  int refreshes_ = 0;
  // Calls that come back after the view ended find this gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/// Makes a controller for each logs page; the page owns it.
class LogsPages final : public QObject {
  Q_OBJECT

 public:
  LogsPages(providers::Logs& logs, common::Scheduler& scheduler, LogsHooks hooks, QObject* parent = nullptr)
      : QObject(parent), logs_(logs), scheduler_(scheduler), hooks_(std::move(hooks)) {}
  /// A controller that lives as long as `page`.
  Q_INVOKABLE QObject* create(QObject* page);

 private:
  providers::Logs& logs_;
  common::Scheduler& scheduler_;
  LogsHooks hooks_;
};

/// A level's payload colour as "#AARRGGBB"; "" for the text style's own (info).
QString levelColor(enums::LogLevel level);

}  // namespace app::views::logs

namespace app::controller {
class AppController;
}
namespace app::state {
class GlobalState;
}

namespace app::views::logs {

/// The hooks over the app controller: its export under "Export logs", and the message through the global dialogs.
LogsHooks appLogsHooks(controller::AppController& controller, state::GlobalState& global);

}  // namespace app::views::logs
