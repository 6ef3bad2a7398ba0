/*
 * Tracks calls waiting for an object's owner, so that each is resumed or failed once even when
 * threads race. A PendingCore moves from queued to running to done under its own lock, and whoever
 * changes the phase first wins. The Registry links the calls still queued, and closing it fails
 * them with ErrOwnerGone.
 */
#include "common/coro/owned.h"

#include <vector>

#include <boost/asio/strand.hpp>

namespace zentra::common::coro {

bool RunningIn(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  // target matches the exact stored type only, so each executor form is tried in turn; an unknown
  // one counts as not running here.
  if (const auto* e = ex.target<Plain>()) return e->running_in_this_thread();
  if (const auto* e = ex.target<Tracked>()) return e->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<Plain>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

namespace detail {

PendingCore::~PendingCore() { registry_->Delist(this); }

void PendingCore::FailQueued(const Error& e) {
  {
    // The lock ends before Delist takes the registry's, so the two are never held together.
    std::lock_guard lock(mu_);
    if (phase_ != kQueued) return;
    phase_ = kDone;
  }
  registry_->Delist(this);
  ResumeFailed(e);
}

bool PendingCore::Start() {
  {
    std::lock_guard lock(mu_);
    if (phase_ != kQueued) return false;
    phase_ = kRunning;
  }
  registry_->Delist(this);
  return true;
}

bool PendingCore::Finish() {
  std::lock_guard lock(mu_);
  if (phase_ == kDone) return false;
  phase_ = kDone;
  return true;
}

void PendingCore::Cancel(asio::cancellation_type type) {
  Phase phase;
  {
    std::lock_guard lock(mu_);
    phase = phase_;
  }
  if (phase == kQueued) {
    FailQueued(ErrCallCanceled);
  } else if (phase == kRunning) {
    // The signal belongs to the owner: it is emitted there, and only while
    // the task still runs.
    asio::post(owner_, [self = shared_from_this(), type] {
      if (!self->ended) self->signal.emit(type);
    });
  }
}

bool Registry::Enlist(PendingCore* p) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  p->next_ = head_;
  if (head_ != nullptr) head_->prev_ = p;
  head_ = p;
  p->listed_ = true;
  return true;
}

void Registry::Delist(PendingCore* p) {
  std::lock_guard lock(mu_);
  // A started or failed call is delisted again by its destructor; the flag makes that a no-op.
  if (!p->listed_) return;
  if (p->prev_ != nullptr) p->prev_->next_ = p->next_;
  if (p->next_ != nullptr) p->next_->prev_ = p->prev_;
  if (head_ == p) head_ = p->next_;
  p->prev_ = p->next_ = nullptr;
  p->listed_ = false;
}

void Registry::Close() {
  // Declared outside the locked block: dropping a last reference runs a destructor that takes the
  // registry lock again.
  std::vector<std::shared_ptr<PendingCore>> queued;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto* p = head_; p != nullptr;) {
      auto* next = p->next_;
      p->prev_ = p->next_ = nullptr;
      p->listed_ = false;
      // A call being destroyed right now waits on this lock to delist; it is
      // not revived.
      if (auto keep = p->weak_from_this().lock()) queued.push_back(std::move(keep));
      p = next;
    }
    head_ = nullptr;
  }
  for (auto& p : queued) p->FailQueued(ErrOwnerGone);
}

bool Registry::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace detail
}  // namespace zentra::common::coro
