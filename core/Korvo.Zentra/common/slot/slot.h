#pragma once
// One slot mechanism for services between subsystems: where a lower layer must
// call a higher one that is built later, the higher subsystem declares a
// `Slot<Sig>` for the service and fills it at start-up. An empty slot records
// its name in the call journal and returns an empty value (or what its
// stand-in answers, when it was declared with one), so that a caller runs
// before its service exists and a test can see what was asked for.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/coro/asio.h"
#include "common/xsync/published.h"

namespace zentra::common::slot {

/// The names of empty slots called so far, oldest first, at most `kCap`.
class Journal {
 public:
  static constexpr std::size_t kCap = 4096;
  void Record(std::string_view name);
  /// Everything recorded since the last `Take`, which clears it.
  std::vector<std::string> Take();
};
Journal& CallJournal();

namespace detail {
template <class R>
struct Empty {
  static R Value() { return R{}; }
};
template <class T>
struct Empty<Task<T>> {
  static Task<T> Value() { co_return Empty<T>::Value(); }
};
template <>
struct Empty<Task<void>> {
  static Task<void> Value() { co_return; }
};
}  // namespace detail

template <class Sig>
class Slot;

/// One service: a function that its owner fills; empty, it records the call
/// and answers with its stand-in, or with an empty value.
template <class R, class... A>
class Slot<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;
  /// What an empty slot answers instead of an empty value.
  using StandIn = R (*)(A...);
  explicit Slot(std::string_view name, StandIn stand_in = nullptr) : name_(name), stand_in_(stand_in) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  R operator()(A... args) const {
    auto fn = *fn_.Look();  // held for the call: a slot may be filled anew meanwhile
    if (fn) return (*fn)(std::forward<A>(args)...);
    CallJournal().Record(name_);
    if (stand_in_ != nullptr) return stand_in_(std::forward<A>(args)...);
    if constexpr (!std::is_void_v<R>) return detail::Empty<R>::Value();
  }

  /// Installs the service; an empty function empties the slot again.
  void Fill(Fn fn) { fn_.Store(fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr); }
  bool Filled() const { return *fn_.Look() != nullptr; }
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
  StandIn stand_in_;
  // Asked on every connection on every I/O thread: a look writes no lock bit
  // the other threads write (an atomic shared pointer's load takes one).
  common::xsync::Published<std::shared_ptr<const Fn>> fn_;
};

}  // namespace zentra::common::slot
