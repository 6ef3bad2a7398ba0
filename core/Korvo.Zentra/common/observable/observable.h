#pragma once
// Fan-out of items to subscribers. Every subscriber has its own ordered queue,
// so a slow reader never holds up the publishers or the other subscribers; a
// reader that falls further behind than its cap is dropped (its queue closed)
// rather than letting memory grow without bound.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/errors/error.h"

namespace zentra::common::observable {

/// The receiving end of one subscriber.
template <class T>
class Subscription {
 public:
  explicit Subscription(std::size_t cap) : cap_(cap) {}

  /// Waits for the next item; none once the queue is closed and drained.
  std::optional<T> Next() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  /// As Next, but gives up after `timeout` (none then, too).
  std::optional<T> NextFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  /// The next item if one is queued; never waits.
  std::optional<T> TryNext() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  /// For a reader that takes items with TryNext rather than holding a thread
  /// in Next: `fn` is called (outside the queue's lock, on the publisher's
  /// thread) after every queued item and on close, and once at once when
  /// items are already waiting. It must be quick: it only schedules the read.
  void SetNotify(std::function<void()> fn) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      notify_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
      waiting = !items_.empty() || closed_;
    }
    if (waiting) Notify();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  /// Closes the queue; items already queued can still be read. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    Notify();
  }

  /// Queues an item; false (and the item dropped) when closed or over its cap.
  bool Push(const T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(item);
    }
    ready_.notify_one();
    Notify();
    return true;
  }

 private:
  void Notify() {
    std::shared_ptr<const std::function<void()>> fn;
    {
      std::lock_guard lock(mu_);
      fn = notify_;
    }
    if (fn) (*fn)();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::size_t cap_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> notify_;
};

template <class T>
using SubscriptionPtr = std::shared_ptr<Subscription<T>>;

template <class T>
class Observable {
 public:
  /// `cap`: how many unread items one subscriber may have queued before it is
  /// dropped. `on_drop` is called (outside every lock) once per dropped one.
  explicit Observable(std::size_t cap, std::function<void(std::size_t)> on_drop = {})
      : cap_(cap), on_drop_(std::move(on_drop)) {}

  Result<SubscriptionPtr<T>> Subscribe() {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("observable is closed"));
    auto sub = std::make_shared<Subscription<T>>(cap_);
    subscribers_.push_back(sub);
    Recount();
    return sub;
  }

  /// Removes and closes a subscription; an unknown one is ignored.
  void UnSubscribe(const SubscriptionPtr<T>& sub) {
    std::lock_guard lock(mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (*it == sub) {
        (*it)->Close();
        subscribers_.erase(it);
        Recount();
        return;
      }
    }
  }

  /// Hands the item to every subscriber, in the order publishers call this.
  void Publish(const T& item) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        if ((*it)->Push(item)) {
          ++it;
          continue;
        }
        (*it)->Close();
        it = subscribers_.erase(it);
        ++dropped;
      }
      if (dropped != 0) Recount();
    }
    if (dropped != 0 && on_drop_) on_drop_(dropped);
  }

  /// Closes every subscription; later subscriptions fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& s : subscribers_) s->Close();
    subscribers_.clear();
    Recount();
  }

  /// How many subscriptions it holds, read without its lock: a publisher can
  /// skip making an item nobody would receive.
  std::size_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  void Recount() { count_.store(subscribers_.size(), std::memory_order_relaxed); }  // under mu_

  std::mutex mu_;
  std::vector<SubscriptionPtr<T>> subscribers_;
  std::atomic<std::size_t> count_{0};
  std::size_t cap_;
  std::function<void(std::size_t)> on_drop_;
  bool closed_ = false;
};

}  // namespace zentra::common::observable
