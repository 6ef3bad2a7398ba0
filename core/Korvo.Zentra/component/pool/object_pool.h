#pragma once
// A small pool of reusable objects (idle streams that may carry a next
// request). Taking prefers an idle object that is young enough, else makes a
// fresh one; giving back to a full pool, or finding an object too old, hands
// it to the eviction function. Nothing ever waits on the pool.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/errors/error.h"
#include "context/context.h"

namespace zentra::component::pool {

template <class T>
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  using Factory = std::function<Result<T>(const context::Context&)>;
  using Evict = std::function<void(T)>;

  /// A pool of capacity 10 making elements with `factory`, after applying the
  /// options in order.
  template <class... Opts>
  explicit Pool(Factory factory, Opts&&... options) : factory_(std::move(factory)) {
    (options(*this), ...);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// Hands every idle element to the eviction function.
  ~Pool() {
    while (auto e = TakeOldest()) Discard(std::move(e->elm));
  }

  void SetSize(std::size_t n) { capacity_ = n; }
  /// Idle elements older than this many whole milliseconds are evicted; 0: no limit.
  void SetMaxAge(std::int64_t ms) { max_age_ms_ = ms; }
  void SetEvict(Evict evict) { evict_ = std::move(evict); }
  /// The monotonic clock (steady clock unless set, for tests).
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  /// An idle element young enough, else the factory's result unchanged.
  Result<T> GetContext(const context::Context& ctx) {
    const auto now = Now();
    while (auto e = TakeOldest()) {
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (max_age_ms_ != 0 && age > max_age_ms_) {
        Discard(std::move(e->elm));
        continue;
      }
      return std::move(e->elm);
    }
    return factory_(ctx);
  }
  Result<T> Get() { return GetContext(context::Context::Background()); }

  /// Gives an element back; a full pool evicts it.
  void Put(T elm) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < capacity_) {
        idle_.push_back(Entry{std::move(elm), Now()});
        return;
      }
    }
    Discard(std::move(elm));
  }

 private:
  struct Entry {
    T elm;
    Clock::time_point time;
  };

  std::optional<Entry> TakeOldest() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::nullopt;
    Entry e = std::move(idle_.front());
    idle_.pop_front();
    return e;
  }
  void Discard(T elm) {
    if (evict_) evict_(std::move(elm));
  }
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  Factory factory_;
  Evict evict_;
  std::size_t capacity_ = 10;
  std::int64_t max_age_ms_ = 0;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::deque<Entry> idle_;  // oldest first
};

/// Options, applied in order.
inline auto WithSize(std::size_t n) {
  return [n](auto& p) { p.SetSize(n); };
}
inline auto WithAge(std::int64_t ms) {
  return [ms](auto& p) { p.SetMaxAge(ms); };
}
template <class F>
auto WithEvict(F evict) {
  return [evict = std::move(evict)](auto& p) { p.SetEvict(evict); };
}
template <class F>
auto WithClock(F now) {
  return [now = std::move(now)](auto& p) { p.SetClock(now); };
}

}  // namespace zentra::component::pool
