#pragma once
// Atomic holders that settings records can keep live values in, readable and
// writable as JSON (the JSON side is in common/atomic/json.h, which a user of
// it includes; YAML conversions are in common/atomic/yaml.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"
#include "common/xsync/atomic_shared.h"

namespace zentra::common::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  bool Load() const { return v_.load() != 0; }
  void Store(bool v) { v_.store(v ? 1 : 0); }
  bool Swap(bool v) { return v_.exchange(v ? 1 : 0) != 0; }
  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  /// Stores a JSON boolean; anything else fails and leaves the value.
  Result<void> UnmarshalJSON(std::string_view text);

 private:
  std::atomic<std::int32_t> v_{0};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(std::int64_t v) : v_(v) {}
  std::int64_t Load() const { return v_.load(); }
  void Store(std::int64_t v) { v_.store(v); }
  /// Returns the new value.
  std::int64_t Add(std::int64_t d) { return v_.fetch_add(d) + d; }
  /// Return the previous value.
  std::int64_t And(std::int64_t m) { return v_.fetch_and(m); }
  std::int64_t Or(std::int64_t m) { return v_.fetch_or(m); }
  std::int64_t Swap(std::int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(std::int64_t old_v, std::int64_t new_v) { return v_.compare_exchange_strong(old_v, new_v); }
  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  /// Stores a JSON integer; anything else fails and leaves the value.
  Result<void> UnmarshalJSON(std::string_view text);

 private:
  std::atomic<std::int64_t> v_{0};
};

/// An atomically replaced immutable copy of a T; T{} before the first store.
template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) { Store(std::move(v)); }

  T Load() const {
    auto p = p_.load();
    return p ? *p : T{};
  }
  /// The value and whether anything was ever stored.
  std::pair<T, bool> LoadOk() const {
    auto p = p_.load();
    return p ? std::pair{*p, true} : std::pair{T{}, false};
  }
  void Store(T v) { p_.store(std::make_shared<const T>(std::move(v))); }
  T Swap(T v) {
    auto old = p_.exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  /// Replaces the current copy by `new_v` when it equals `old_v` (no copy yet
  /// counts as T{}).
  bool CompareAndSwap(const T& old_v, T new_v) {
    auto fresh = std::make_shared<const T>(std::move(new_v));
    auto cur = p_.load();
    while (true) {
      if (!((cur ? *cur : T{}) == old_v)) return false;
      if (p_.compare_exchange_weak(cur, fresh)) return true;
    }
  }

  std::string MarshalJSON() const;
  /// Decodes into a fresh T and stores it only on success.
  Result<void> UnmarshalJSON(std::string_view text);

 private:
  zentra::common::xsync::AtomicShared<const T> p_;
};

}  // namespace zentra::common::atomic
