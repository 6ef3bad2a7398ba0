#pragma once
// A bounded cache in recency order: it forgets the least recently used entry
// when full and, given a maximum age, entries whose time is up. One mutex
// guards each cache; every operation is a short critical section.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zentra::common::lru {

/// Whole seconds of the Unix clock: the unit of cache expiry times.
using Seconds = std::chrono::sys_seconds;

/// A value with the expiry it was stored with.
template <class V>
struct WithExpiry {
  V value;
  Seconds expires;  ///< the Unix epoch for an entry that never expires
};

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  /// Makes an empty cache and applies the options in order.
  template <class... Opts>
  explicit LruCache(Opts&&... options) {
    (options(*this), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  /// Entries expire this many seconds after being stored; 0 or less: never.
  void SetMaxAge(std::int64_t seconds) { max_age_ = seconds; }
  /// At most this many entries; 0 or less: unbounded.
  void SetMaxSize(std::int64_t n) { max_size_ = n; }
  /// Reads return expired entries; only size eviction and removal drop them.
  void SetStale(bool stale) { stale_ = stale; }
  /// Every successful read moves the expiry to now + the maximum age.
  void SetUpdateAgeOnGet(bool on) { update_age_on_get_ = on; }
  /// The clock in whole Unix seconds (the wall clock unless set, for tests).
  void SetClock(std::function<std::int64_t()> now) { now_ = std::move(now); }

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    if (Entry* e = GetLocked(key)) return e->value;
    return std::nullopt;
  }

  /// As `Get`, with the entry's expiry.
  std::optional<WithExpiry<V>> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    if (Entry* e = GetLocked(key)) return WithExpiry<V>{e->value, Seconds(std::chrono::seconds(e->expires))};
    return std::nullopt;
  }

  /// The stored value and true, or the value of `make()` (now stored) and
  /// false. `make` runs under the cache's lock and must not use the cache.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& make) {
    std::lock_guard lock(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    V v = make();
    SetLocked(key, v, DefaultExpiry());
    return {std::move(v), false};
  }

  /// Whether the key is held, expired or not; the order does not change.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    SetLocked(key, std::move(value), DefaultExpiry());
  }

  /// Stores with the given expiry (truncated to the second), not the maximum age.
  void SetWithExpire(const K& key, V value, std::chrono::system_clock::time_point expires) {
    std::lock_guard lock(mu_);
    SetLocked(key, std::move(value),
              std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) Remove(it->second);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    order_.clear();
  }

  /// `fn(old or null)` gives (new value, remove). Remove: the key goes and the
  /// result is none; otherwise the new value is stored and returned. `fn` runs
  /// under the cache's lock.
  template <class F>
  std::optional<V> Compute(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    auto [value, remove] = fn(e != nullptr ? &e->value : static_cast<V*>(nullptr));
    if (remove) {
      if (auto it = index_.find(key); it != index_.end()) Remove(it->second);
      return std::nullopt;
    }
    SetLocked(key, value, DefaultExpiry());
    return value;
  }

  /// Makes `target` hold this cache's entries in the same order; its earlier
  /// contents go. The two then share entry records: a later change of an
  /// existing key's value shows in both, while removals and order stay apart.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::scoped_lock lock(mu_, target.mu_);
    target.index_.clear();
    target.order_.clear();
    for (const auto& e : order_) {
      target.order_.push_back(e);
      target.index_.emplace(e->key, std::prev(target.order_.end()));
    }
  }

  std::size_t Len() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

  /// The keys from least to most recently used.
  std::vector<K> Keys() {
    std::lock_guard lock(mu_);
    std::vector<K> keys;
    keys.reserve(order_.size());
    for (const auto& e : order_) keys.push_back(e->key);
    return keys;
  }

 private:
  struct Entry {
    K key;
    V value;
    std::int64_t expires = 0;
  };
  using List = std::list<std::shared_ptr<Entry>>;

  std::int64_t Now() const {
    if (now_) return now_();
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::int64_t DefaultExpiry() const { return max_age_ > 0 ? Now() + max_age_ : 0; }
  bool Ages() const { return !stale_ && max_age_ > 0; }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Entry* e = it->second->get();
    if (Ages() && e->expires <= Now()) {
      Remove(it->second);
      SweepExpired();
      return nullptr;
    }
    order_.splice(order_.end(), order_, it->second);
    if (max_age_ > 0 && update_age_on_get_) e->expires = Now() + max_age_;
    return e;
  }

  void SetLocked(const K& key, V value, std::int64_t expires) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);
      (*it->second)->value = std::move(value);
      (*it->second)->expires = expires;
    } else {
      order_.push_back(std::make_shared<Entry>(Entry{key, std::move(value), expires}));
      index_.emplace(key, std::prev(order_.end()));
      if (max_size_ > 0 && static_cast<std::int64_t>(order_.size()) > max_size_) Remove(order_.begin());
    }
    SweepExpired();
  }

  // Drops expired entries from the front; stops at the first live one.
  void SweepExpired() {
    if (!Ages()) return;
    const std::int64_t now = Now();
    while (!order_.empty() && order_.front()->expires <= now) Remove(order_.begin());
  }

  void Remove(typename List::iterator it) {
    index_.erase((*it)->key);
    order_.erase(it);
  }

  std::mutex mu_;
  List order_;  // front: least recently used
  std::unordered_map<K, typename List::iterator, Hash> index_;
  std::int64_t max_age_ = 0;
  std::int64_t max_size_ = 0;
  bool stale_ = false;
  bool update_age_on_get_ = false;
  std::function<std::int64_t()> now_;
};

/// Options for the constructor, applied in order.
inline auto WithSize(std::int64_t n) {
  return [n](auto& c) { c.SetMaxSize(n); };
}
inline auto WithAge(std::int64_t seconds) {
  return [seconds](auto& c) { c.SetMaxAge(seconds); };
}
inline auto WithStale(bool stale) {
  return [stale](auto& c) { c.SetStale(stale); };
}
inline auto WithUpdateAgeOnGet() {
  return [](auto& c) { c.SetUpdateAgeOnGet(true); };
}
/// A clock of whole Unix seconds in place of the wall clock.
inline auto WithClock(std::function<std::int64_t()> now) {
  return [now = std::move(now)](auto& c) { c.SetClock(now); };
}

}  // namespace zentra::common::lru
