#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace app::common {

/// A map that keeps its entries in insertion order (for writing and showing)
/// but compares and hashes by its entries in any order. `identical` also
/// tells a reorder apart: the change tests of the app's state use it, so that
/// a map the user reordered counts as a change and is stored. A map of more
/// than `kIndexFrom` entries (the delays of every node of a subscription)
/// keeps an index of its keys, so a look-up, a set and a comparison do not
/// grow with its size.
template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) set(e.first, e.second);
  }

  static constexpr std::size_t kIndexFrom = 16;

  /// Sets the value of `key`; a new key goes last, a known one keeps its place.
  void set(K key, V value) {
    if (auto* v = findMutable(key)) {
      *v = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (!index_.empty()) index_.emplace(entries_.back().first, entries_.size() - 1);
    else if (entries_.size() > kIndexFrom) reindex();
  }
  /// Removes `key`; true when it was there.
  bool erase(const K& key) {
    const std::optional<std::size_t> at = positionOf(key);
    if (!at) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
    reindex();
    return true;
  }
  /// The value of `key`, or null when it is absent.
  const V* find(const K& key) const {
    const std::optional<std::size_t> at = positionOf(key);
    return at ? &entries_[*at].second : nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  /// Equal when both hold the same key and value pairs, whatever their order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.entries_) {
      const V* w = b.find(k);
      if (w == nullptr || !(*w == v)) return false;
    }
    return true;
  }
  /// The same entries in the same order.
  friend bool identical(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  V* findMutable(const K& key) {
    const std::optional<std::size_t> at = positionOf(key);
    return at ? &entries_[*at].second : nullptr;
  }
  std::optional<std::size_t> positionOf(const K& key) const {
    if (!index_.empty()) {
      const auto it = index_.find(key);
      return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return std::nullopt;
  }
  void reindex() {
    index_.clear();
    if (entries_.size() <= kIndexFrom) return;
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }

  std::vector<value_type> entries_;
  std::unordered_map<K, std::size_t> index_;  // empty up to kIndexFrom entries
};

/// Equality that also sees the order of map entries: a type's own
/// `identical` (found by argument-dependent lookup) where it has one, an
/// optional by its value, else `==`.
template <class T>
bool equalInOrder(const T& a, const T& b) {
  if constexpr (requires { identical(a, b); }) {
    return identical(a, b);
  } else if constexpr (requires { a.has_value(); *a; typename T::value_type; }) {
    return a.has_value() == b.has_value() && (!a.has_value() || equalInOrder(*a, *b));
  } else {
    return a == b;
  }
}

}  // namespace app::common
