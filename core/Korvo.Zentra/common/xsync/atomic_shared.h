#pragma once
// A shared pointer that threads load and now and then replace, with the
// operations of `std::atomic<std::shared_ptr>` this engine uses. The
// standard library this engine builds with gives its atomic shared pointer's
// lock back with a relaxed write after a load, so nothing orders the loader's
// read of the pointer before the next writer's change of it: harmless on
// x86, where that write is a locked instruction, but a torn pointer and count
// on weaker processors. Here a small lock of its own is taken with acquire
// and given back with release; what a replacement lets go is freed after the
// lock is given back, so a value's destructor may use the holder again.

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace zentra::common::xsync {

template <class T>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const {
    Hold hold(busy_);
    return p_;
  }
  void store(std::shared_ptr<T> p) { (void)exchange(std::move(p)); }
  /// The pointer held before.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    Hold hold(busy_);
    p_.swap(p);
    return p;
  }
  /// Puts `desired` in when the pointer held is `expected`; else `expected`
  /// becomes the pointer held.
  bool compare_exchange_weak(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> seen;  // freed after the lock is given back
    {
      Hold hold(busy_);
      if (p_ == expected) {
        p_.swap(desired);
        return true;
      }
      seen = p_;
    }
    std::swap(expected, seen);
    return false;
  }

 private:
  class Hold {
   public:
    explicit Hold(std::atomic<bool>& busy) : busy_(busy) {
      for (int spins = 0; busy_.exchange(true, std::memory_order_acquire); ++spins) {
        while (busy_.load(std::memory_order_relaxed)) {
          if (++spins > 64) std::this_thread::yield();  // the holder was preempted
        }
      }
    }
    ~Hold() { busy_.store(false, std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::atomic<bool>& busy_;
  };

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<T> p_;
};

}  // namespace zentra::common::xsync
