#pragma once

// A list that keeps only its newest items; copies share their storage so that
// publishing a changed list costs no item copies.

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace app::common {

/// Drops the oldest items of `list` so that at most `maxLength` remain; 0 means no limit.
template <class T>
void truncate(std::vector<T>& list, std::size_t maxLength) {
  if (maxLength == 0 || list.size() <= maxLength) return;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - maxLength));
}

/// The newest items up to a maximum length, oldest first. Instances compare
/// equal only to themselves; `copyWith` gives a new instance over the same items.
template <class T>
class FixedList {
 public:
  using Storage = std::shared_ptr<std::vector<T>>;

  /// Keeps at most `maxLength` items (0: no limit) in `list`, which becomes the
  /// storage itself and is shortened at once; a new empty list when none is given.
  explicit FixedList(std::size_t maxLength, Storage list = nullptr)
      : maxLength_(maxLength), items_(list ? std::move(list) : std::make_shared<std::vector<T>>()) {
    truncate(*items_, maxLength_);
  }

  /// Appends `item`, dropping the oldest one when the list is full.
  void add(T item) {
    items_->push_back(std::move(item));
    truncate(*items_, maxLength_);
  }

  /// The item at `index`, 0 being the oldest kept.
  const T& operator[](std::size_t index) const { return (*items_)[index]; }

  /// A snapshot of the items that later changes do not touch.
  std::shared_ptr<const std::vector<T>> list() const { return std::make_shared<const std::vector<T>>(*items_); }

  /// A view of the current items, valid until the next change.
  std::span<const T> items() const { return *items_; }

  std::size_t size() const { return items_->size(); }
  bool empty() const { return items_->empty(); }
  std::size_t maxLength() const { return maxLength_; }

  void clear() { items_->clear(); }

  /// A new instance with the same maximum length over the same item storage.
  FixedList copyWith() const { return FixedList(maxLength_, items_); }

  bool operator==(const FixedList& other) const { return this == &other; }

 private:
  std::size_t maxLength_;
  Storage items_;
};

}  // namespace app::common
