#pragma once

// The app's one snack bar: short messages at the bottom of the window, one
// at a time in posting order, each for its own time, on a neutral, primary,
// success (green) or error background, floating above the content with a
// margin or fixed to the bottom edge, with an optional action. The toast
// card of the message manager stays for the notices of the global state.

#include <QColor>
#include <QJSValue>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>

#include "app/common/scheduler.h"

namespace app::widgets {

/// How a snack bar is coloured.
enum class SnackTone { plain, primary, success, error };

struct SnackOptions {
  std::chrono::milliseconds duration{4000};
  SnackTone tone = SnackTone::plain;
  /// A background of its own in place of the tone's (white text on it).
  QColor color{};
  /// Floating: a rounded bar above the content with a margin; else fixed to the bottom edge.
  bool floating = false;
  /// Rounded corners on a fixed bar too (a floating one always has them).
  bool rounded = false;
  /// The action's label and what pressing it does (the bar then closes).
  QString actionLabel{};
  std::function<void()> action{};
};

class SnackBar final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY shownChanged)
  Q_PROPERTY(int serial READ serial NOTIFY shownChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(QString tone READ toneName NOTIFY shownChanged)
  Q_PROPERTY(QColor color READ color NOTIFY shownChanged)
  Q_PROPERTY(bool hasColor READ hasColor NOTIFY shownChanged)
  /// What covers the window's bottom edge (the mobile navigation bar); the bar sits above it.
  Q_PROPERTY(double bottomInset READ bottomInset WRITE setBottomInset NOTIFY bottomInsetChanged)
  Q_PROPERTY(bool floating READ floating NOTIFY shownChanged)
  Q_PROPERTY(bool rounded READ rounded NOTIFY shownChanged)
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY shownChanged)
  Q_PROPERTY(int duration READ durationMs NOTIFY shownChanged)

 public:
  /// Timers on `scheduler` (the app's when none).
  explicit SnackBar(common::Scheduler* scheduler = nullptr, QObject* parent = nullptr);
  ~SnackBar() override;

  /// Queues a snack bar; an empty text does nothing. Each is logged as "message: " + text.
  void show(const QString& text, SnackOptions options = {});
  /// From QML: `tone` is "", "primary", "success", "error" or a colour ("#rrggbb");
  /// `ms` 0 keeps the default time; `action` a function run by the action button.
  Q_INVOKABLE void showText(const QString& text, int ms = 0, const QString& tone = {}, bool floating = false,
                            const QString& actionLabel = {}, const QJSValue& action = {});
  /// Closes the shown bar (a swipe, or a new page that clears it); the next follows.
  Q_INVOKABLE void dismiss();
  /// Runs the shown bar's action and closes it.
  Q_INVOKABLE void runAction();
  /// Drops the shown bar and every waiting one.
  void clear();

  bool shown() const { return shown_.has_value(); }
  QString text() const { return shown_ ? shown_->text : QString(); }
  /// Counts the bars shown, so a view can restart its entrance for each.
  int serial() const { return serial_; }
  SnackTone tone() const { return shown_ ? shown_->options.tone : SnackTone::plain; }
  QString toneName() const;
  QColor color() const { return shown_ ? shown_->options.color : QColor(); }
  bool hasColor() const { return color().isValid(); }
  double bottomInset() const { return bottomInset_; }
  void setBottomInset(double inset);
  bool floating() const { return shown_ && shown_->options.floating; }
  bool rounded() const { return shown_ && (shown_->options.floating || shown_->options.rounded); }
  QString actionLabel() const { return shown_ ? shown_->options.actionLabel : QString(); }
  int durationMs() const { return shown_ ? int(shown_->options.duration.count()) : 0; }
  std::size_t waiting() const { return queue_.size(); }

 signals:
  void shownChanged();
  void bottomInsetChanged();

 private:
  struct Entry {
    QString text;
    SnackOptions options;
  };
  void next();
  void close();

  common::Scheduler* scheduler_;
  std::deque<Entry> queue_;
  std::optional<Entry> shown_;
  common::Scheduler::TimerId timer_ = 0;
  int serial_ = 0;
  double bottomInset_ = 0;
};

/// The process-wide snack bar, drawn by the root view.
SnackBar& snackBar();
/// Shows `text` on the process-wide snack bar: `ms` 0 keeps the default time.
void showSnack(const QString& text, SnackTone tone = SnackTone::plain, int ms = 0, bool floating = false);

}  // namespace app::widgets
