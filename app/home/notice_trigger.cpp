/*
 * Decides whether a notice pops up while a watched page is alive, and which one. Each watched page
 * gets a check that waits 500 ms, asks the switch, loads the list, picks a record, waits 500 ms
 * more and then emits showNotice. The checks share the popup's done flag, and once it is set their
 * later steps stop. A failed fetch leaves it unset, so the next watched page tries again.
 */
#include "app/home/notice_trigger.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

namespace app::home {

namespace {

using namespace std::chrono_literals;

// Only true or the integer 1 shows a record; 1.0, "1" or a missing key does not.
bool shown(const nlohmann::ordered_json& record) {
  const auto it = record.find("show");
  if (it == record.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_number_integer() && it->get<std::int64_t>() == 1;
}

bool forThisApp(const nlohmann::ordered_json& record) {
  const auto it = record.find("tags");
  if (it == record.end() || !it->is_array()) return false;
  for (const auto& tag : *it)
    if (tag.is_string() && tag.get<std::string>() == "OpenKorvo") return true;
  return false;
}

// A missing key gives the fallback, but null or a number throws. Inside loadNotices that fails the
// future, so nothing is shown and the popup is not done.
std::string textOr(const nlohmann::ordered_json& record, const char* key, const std::string& fallback) {
  const auto it = record.find(key);
  if (it == record.end()) return fallback;
  if (!it->is_string()) throw std::runtime_error(std::string("notice ") + key + " is not a text");
  return it->get<std::string>();
}

}  // namespace

bool isHtmlNotice(const QString& content) {
  static const QRegularExpression tag(QStringLiteral("<[a-z][\\s\\S]*>"), QRegularExpression::CaseInsensitiveOption);
  return tag.match(content).hasMatch();
}

// The first fitting record in list order wins, and only its texts are checked.
std::optional<PickedNotice> pickNotice(const nlohmann::ordered_json& records, const std::string& fallbackTitle) {
  if (!records.is_array()) throw std::runtime_error("the notices are not a list");
  for (const auto& record : records) {
    if (!record.is_object() || !shown(record) || !forThisApp(record)) continue;
    return PickedNotice{textOr(record, "title", fallbackTitle), textOr(record, "content", "")};
  }
  return std::nullopt;
}

NoticePopup::NoticePopup(NoticeHooks hooks, common::Scheduler& scheduler, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), scheduler_(scheduler) {}

void NoticePopup::watch(QObject* page) {
  if (page == nullptr || done_) return;
  // The page becomes the check's parent and deletes it.
  new NoticeCheck(*this, page);
}

void NoticePopup::finish() {
  if (done_) return;
  done_ = true;
  emit doneChanged();
}

NoticeCheck::NoticeCheck(NoticePopup& popup, QObject* page) : QObject(page), popup_(&popup) {
  arm([this] { checkSwitch(); });
}

NoticeCheck::~NoticeCheck() {
  // The pending callback holds this object's address, so it must not fire after destruction.
  if (timer_ != 0 && popup_) popup_->scheduler_.cancel(timer_);
}

void NoticeCheck::arm(std::function<void()> fn) {
  timer_ = popup_->scheduler_.start(500ms, [this, fn = std::move(fn)] {
    // Cleared before fn runs, so a timer id that fn may set by arming again is kept.
    timer_ = 0;
    fn();
  });
}

void NoticeCheck::checkSwitch() {
  if (!popup_ || popup_->done() || !popup_->hooks_.fetchNoticeSwitch) return;
  popup_->hooks_.fetchNoticeSwitch()
      .then(this,
            [this](std::int64_t notice) {
              if (!popup_ || popup_->done()) return;
              if (notice != 1) {
                popup_->finish();
                return;
              }
              loadNotices();
            })
      .onFailed(this, [] {});
}

void NoticeCheck::loadNotices() {
  if (!popup_->hooks_.fetchNotices) return;
  // The popup outlives the page: a page gone once the notices are in also
  // ends the pop-up for this run.
  NoticePopup* popup = popup_;
  // The continuation below runs in the popup's context and can arrive after the check is deleted,
  // so it reaches the check through a guarded pointer.
  QPointer<NoticeCheck> self(this);
  popup->hooks_.fetchNotices()
      .then(popup,
            [popup, self](const nlohmann::ordered_json& records) {
              if (popup->done()) return;
              if (!self) {
                popup->finish();
                return;
              }
              const std::string fallback = popup->hooks_.fallbackTitle ? popup->hooks_.fallbackTitle() : "";
              const std::optional<PickedNotice> notice = pickNotice(records, fallback);
              if (!notice) {
                popup->finish();
                return;
              }
              // Armed on the check, not the popup: a page closed during this delay cancels the
              // timer and leaves done unset, so a later page can still show the notice. The notice
              // is copied because the local one is gone by then.
              self->arm([popup, n = *notice] {
                if (popup->done()) return;
                emit popup->showNotice(QString::fromStdString(n.title), QString::fromStdString(n.content));
                popup->finish();
              });
            })
      .onFailed(popup, [] {});
}

}  // namespace app::home
