/*
 * Runs messages through a single visible slot fed by a queue. `show` appends an entry, and `next`
 * moves the head into the slot and starts its timer. The timer, `dismiss` and `runAction` all end
 * a bar through `close`, which empties the slot and calls `next` again, so the queue drains by
 * itself. `next` starts a timer for a newly filled slot only, so waiting entries use up none of
 * their time.
 */
#include "app/widgets/snack_bar.h"

#include "app/common/base/shown_text.h"
#include "app/common/print.h"

namespace app::widgets {

SnackBar::SnackBar(common::Scheduler* scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler ? scheduler : &common::appScheduler()) {}

SnackBar::~SnackBar() {
  if (timer_ != 0) scheduler_->cancel(timer_);
}

void SnackBar::show(const QString& whole, SnackOptions options) {
  if (whole.isEmpty()) return;
  // Snack texts carry outside texts (a failure's message): cut as every such text.
  const QString text = common::shownText(whole);
  // Zero and negative durations both become the default: -5 ms is shown for 4000 ms.
  if (options.duration <= std::chrono::milliseconds(0)) options.duration = SnackOptions{}.duration;
  common::commonPrint().log("message: " + text.toStdString());
  queue_.push_back(Entry{text, std::move(options)});
  if (!shown_) next();
}

void SnackBar::showText(const QString& text, int ms, const QString& tone, bool floating, const QString& actionLabel,
                        const QJSValue& action) {
  SnackOptions o;
  if (ms > 0) o.duration = std::chrono::milliseconds(ms);
  if (tone.startsWith(u'#')) o.color = QColor(tone);
  o.actionLabel = actionLabel;
  if (action.isCallable()) o.action = [action]() mutable { action.call(); };
  o.tone = tone == u"primary" ? SnackTone::primary
           : tone == u"success" ? SnackTone::success
           : tone == u"error"   ? SnackTone::error
                                : SnackTone::plain;
  o.floating = floating;
  show(text, std::move(o));
}

void SnackBar::next() {
  if (queue_.empty()) return;
  shown_ = std::move(queue_.front());
  queue_.pop_front();
  ++serial_;
  timer_ = scheduler_->start(shown_->options.duration, [this] {
    // This timer has already fired, so its id is zeroed before `close` could cancel it.
    timer_ = 0;
    close();
  });
  emit shownChanged();
}

void SnackBar::close() {
  if (timer_ != 0) scheduler_->cancel(timer_);
  timer_ = 0;
  shown_.reset();
  emit shownChanged();
  next();
}

void SnackBar::dismiss() {
  if (shown_) close();
}

void SnackBar::runAction() {
  if (!shown_) return;
  // `close` destroys the entry, so the action is copied out first. It runs last, when the next
  // waiting bar is already up.
  std::function<void()> action = shown_->options.action;
  close();
  if (action) action();
}

void SnackBar::clear() {
  // The queue goes first, since `dismiss` would otherwise bring up the next waiting entry.
  queue_.clear();
  dismiss();
}

QString SnackBar::toneName() const {
  switch (tone()) {
    case SnackTone::primary: return QStringLiteral("primary");
    case SnackTone::success: return QStringLiteral("success");
    case SnackTone::error: return QStringLiteral("error");
    case SnackTone::plain: break;
  }
  return {};
}

void SnackBar::setBottomInset(double inset) {
  if (inset == bottomInset_) return;
  bottomInset_ = inset;
  emit bottomInsetChanged();
}

SnackBar& snackBar() {
  // Allocated once and never deleted, so no destructor runs at exit.
  static auto* bar = new SnackBar;
  return *bar;
}

}  // namespace app::widgets

namespace app::widgets {

void showSnack(const QString& text, SnackTone tone, int ms, bool floating) {
  SnackOptions o;
  if (ms > 0) o.duration = std::chrono::milliseconds(ms);
  o.tone = tone;
  o.floating = floating;
  snackBar().show(text, std::move(o));
}

}  // namespace app::widgets
