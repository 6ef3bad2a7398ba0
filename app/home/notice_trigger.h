#pragma once

// The dashboard's notice pop-up: once per run, when the remote configuration
// asks for it, the first notice the panel marks for this app is shown in a
// dialog. Each showing of the dashboard tries again until the notice is shown
// or found to be absent; a failure on the way is silent and leaves the next
// showing to try.

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/common/scheduler.h"

namespace app::home {

struct PickedNotice {
  std::string title;
  std::string content;
  bool operator==(const PickedNotice&) const = default;
};

/// The first record whose "show" is true (or 1) and whose "tags" list holds
/// "OpenKorvo": its "title" (else `fallbackTitle`) and "content" (else empty).
/// None when no record qualifies. Throws std::runtime_error when the list or
/// the picked record's title or content is of the wrong type.
std::optional<PickedNotice> pickNotice(const nlohmann::ordered_json& records, const std::string& fallbackTitle);

/// Whether a notice body is HTML: a "<" right before a letter, and a ">"
/// anywhere after it (line breaks included, any letter case); else Markdown.
bool isHtmlNotice(const QString& content);

/// What the pop-up reaches of the app. Futures fail with an exception.
struct NoticeHooks {
  /// The remote configuration's "notice" switch.
  std::function<QFuture<std::int64_t>()> fetchNoticeSwitch;
  /// The panel's notice records.
  std::function<QFuture<nlohmann::ordered_json>()> fetchNotices;
  /// The title used for a notice without one.
  std::function<std::string()> fallbackTitle;
};

/// The pop-up for the whole run: its hooks and the once-per-run flag.
class NoticePopup final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool done READ done NOTIFY doneChanged)

 public:
  NoticePopup(NoticeHooks hooks, common::Scheduler& scheduler, QObject* parent = nullptr);

  /// A dashboard is shown: its check runs while `page` lives (the check is
  /// made its child, so leaving the page ends it and cancels its timers).
  Q_INVOKABLE void watch(QObject* page);
  /// True once no notice pops up again this run.
  bool done() const { return done_; }

 signals:
  /// Show the notice dialog with this title and content.
  void showNotice(const QString& title, const QString& content);
  void doneChanged();

 private:
  friend class NoticeCheck;
  void finish();

  NoticeHooks hooks_;
  common::Scheduler& scheduler_;
  bool done_ = false;
};

/// One dashboard's check: 500 ms after the page is up, the configuration;
/// when its switch is 1, the notices; 500 ms after a notice is found, the dialog.
class NoticeCheck final : public QObject {
  Q_OBJECT

 public:
  NoticeCheck(NoticePopup& popup, QObject* page);
  ~NoticeCheck() override;

 private:
  void checkSwitch();
  void loadNotices();
  void arm(std::function<void()> fn);

  QPointer<NoticePopup> popup_;
  common::Scheduler::TimerId timer_ = 0;
};

}  // namespace app::home
