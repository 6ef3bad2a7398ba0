#pragma once

// Slicing and joining of sequences, and a lazily filled cache entry.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace app::common {

/// `items` cut into consecutive slices of `size` (100) items in order; the last
/// slice holds the rest, an empty list gives no slices.
template <class T>
std::vector<std::vector<T>> batch(const std::vector<T>& items, std::size_t size = 100) {
  std::vector<std::vector<T>> out;
  if (size == 0) return out;
  for (std::size_t i = 0; i < items.size(); i += size) {
    const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size));
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i), end);
  }
  return out;
}

/// The items with `separator` between each two neighbours.
template <class T>
std::vector<T> separated(const std::vector<T>& items, const T& separator) {
  std::vector<T> out;
  if (items.empty()) return out;
  out.reserve(items.size() * 2 - 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.push_back(items[i]);
  }
  return out;
}

/// The entry of `key`; when it is missing or none, first stores what `make` gives.
template <class K, class V, class F>
V& updateCacheValue(std::map<K, std::optional<V>>& map, const K& key, F&& make) {
  auto& slot = map[key];
  if (!slot) slot = std::forward<F>(make)();
  return *slot;
}

}  // namespace app::common
