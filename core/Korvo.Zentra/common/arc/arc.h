#pragma once
// A bounded cache with adaptive replacement. It balances keys seen once
// recently (t1) against keys seen at least twice (t2), and remembers the keys
// of entries it dropped (ghosts in b1 and b2), so that asking for such a key
// shifts the balance. Entries carry an expiry time that the cache stores and
// hands back but never acts on.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zentra::common::arc {

/// The capacity used when none (or one of 0 or less) is given.
inline constexpr std::int64_t kDefaultSize = 4096;

template <class V>
struct WithExpiry {
  V value;
  std::chrono::sys_seconds expires;
};

template <class K, class V, class Hash = std::hash<K>>
class ARC {
 public:
  /// A cache of `size` entries with values; 0 or less means `kDefaultSize`.
  explicit ARC(std::int64_t size = kDefaultSize) : c_(size > 0 ? size : kDefaultSize) {}
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  /// The value and its expiry (as stored, passed or not); none for an absent
  /// key or a ghost.
  std::optional<WithExpiry<V>> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    Entry& e = it->second;
    Request(e);
    if (e.ghost) return std::nullopt;
    return WithExpiry<V>{e.value, std::chrono::sys_seconds(std::chrono::seconds(e.expires))};
  }

  /// Stores the value with its expiry, truncated to whole seconds.
  void SetWithExpire(const K& key, V value, std::chrono::system_clock::time_point expires) {
    const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
    std::lock_guard lock(mu_);
    auto [it, inserted] = cache_.try_emplace(key);
    Entry& e = it->second;
    if (inserted) e.key = &it->first;
    e.value = std::move(value);
    e.expires = secs;
    e.ghost = false;
    Request(e);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    p_ = 0;
    for (auto* l : {&t1_, &t2_, &b1_, &b2_}) l->clear();
    cache_.clear();
  }

  /// The adaptive target size of t1 (for tests and statistics).
  std::int64_t Target() {
    std::lock_guard lock(mu_);
    return p_;
  }

 private:
  struct Entry;
  using List = std::list<Entry*>;
  struct Entry {
    const K* key = nullptr;  // the map's own key
    V value{};
    List* ll = nullptr;  // the list it is in, or none yet
    typename List::iterator el;
    bool ghost = false;
    std::int64_t expires = 0;
  };

  static std::int64_t Len(const List& l) { return static_cast<std::int64_t>(l.size()); }

  void SetMru(Entry& e, List& to) {
    if (e.ll != nullptr) e.ll->erase(e.el);
    to.push_front(&e);
    e.ll = &to;
    e.el = to.begin();
  }

  // Forgets the back entry of `l` entirely.
  void DelLru(List& l) {
    if (l.empty()) return;
    Entry* e = l.back();
    l.pop_back();
    cache_.erase(*e->key);
  }

  // Turns the back entry of t1 or t2 into a ghost of b1 or b2.
  void Replace(const Entry& requested) {
    List* from = &t2_;
    List* to = &b2_;
    if (!t1_.empty() && (Len(t1_) > p_ || (requested.ll == &b2_ && Len(t1_) == p_))) {
      from = &t1_;
      to = &b1_;
    }
    if (from->empty()) return;  // nothing holds a value to drop
    Entry& victim = *from->back();
    victim.value = V{};
    victim.ghost = true;
    SetMru(victim, *to);
  }

  void Request(Entry& e) {
    if (e.ll == &t1_ || e.ll == &t2_) {
      SetMru(e, t2_);
    } else if (e.ll == &b1_) {
      const std::int64_t d = Len(b1_) >= Len(b2_) ? 1 : Len(b2_) / Len(b1_);
      p_ = std::min(p_ + d, c_);
      Replace(e);
      SetMru(e, t2_);
    } else if (e.ll == &b2_) {
      const std::int64_t d = Len(b2_) >= Len(b1_) ? 1 : Len(b1_) / Len(b2_);
      p_ = std::max<std::int64_t>(p_ - d, 0);
      Replace(e);
      SetMru(e, t2_);
    } else if (Len(t1_) + Len(b1_) == c_) {
      if (Len(t1_) < c_) {
        DelLru(b1_);
        Replace(e);
      } else {
        DelLru(t1_);
      }
      SetMru(e, t1_);
    } else if (Len(t1_) + Len(b1_) < c_) {
      const std::int64_t total = Len(t1_) + Len(t2_) + Len(b1_) + Len(b2_);
      if (total >= c_) {
        if (total == 2 * c_) DelLru(b2_);
        Replace(e);
      }
      SetMru(e, t1_);
    } else {
      SetMru(e, t1_);
    }
  }

  std::mutex mu_;
  std::int64_t p_ = 0;
  std::int64_t c_;
  List t1_, b1_, t2_, b2_;  // front: most recently placed
  std::unordered_map<K, Entry, Hash> cache_;
};

}  // namespace zentra::common::arc
