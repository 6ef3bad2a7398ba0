#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace app::common {

/// A set that keeps the order in which members were first added (for writing)
/// but compares by its members in any order.
template <class T>
class OrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> members) {
    for (const auto& m : members) insert(m);
  }

  /// Adds `member` last unless it is already there; true when it was added.
  bool insert(T member) {
    if (contains(member)) return false;
    members_.push_back(std::move(member));
    return true;
  }
  /// Removes `member`; true when it was there.
  bool erase(const T& member) {
    auto it = std::find(members_.begin(), members_.end(), member);
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
  }
  bool contains(const T& member) const {
    return std::find(members_.begin(), members_.end(), member) != members_.end();
  }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  /// Equal when both hold the same members, whatever their order.
  friend bool operator==(const OrderedSet& a, const OrderedSet& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const T& m) { return b.contains(m); });
  }

 private:
  std::vector<T> members_;
};

}  // namespace app::common
