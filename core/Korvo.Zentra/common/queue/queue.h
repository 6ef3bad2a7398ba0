#pragma once
// A lock-protected first-in, first-out list: writers take the write lock,
// readers the read lock.

#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zentra::common::queue {

template <class T>
class Queue {
 public:
  /// `hint` is accepted for symmetry with callers that know their bound; a
  /// deque grows in blocks and needs no reservation.
  explicit Queue(std::size_t hint = 0) { (void)hint; }

  /// Appends the items in order; no items, no lock.
  template <class... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lock(mu_);
      (items_.push_back(std::forward<Items>(items)), ...);
    }
  }

  /// Removes and returns the oldest item; a default value when empty.
  T Pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return T{};
    T front = std::move(items_.front());
    items_.pop_front();
    return front;
  }

  /// The newest item, kept; a default value when empty.
  T Last() const {
    std::shared_lock lock(mu_);
    return items_.empty() ? T{} : items_.back();
  }

  /// All items, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lock(mu_);
    return {items_.begin(), items_.end()};
  }

  std::int64_t Len() const {
    std::shared_lock lock(mu_);
    return static_cast<std::int64_t>(items_.size());
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<T> items_;
};

}  // namespace zentra::common::queue
