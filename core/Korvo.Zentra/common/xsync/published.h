#pragma once
// A value that many threads read and a few replace now and then (settings
// such as the LAN lists): a reader looks at it with no write to any line the
// other readers write (a shared pointer's count would be one, taken and given
// back by every reader on every core). A replaced value is freed once no
// thread can still be looking at it, at a later replacement at the latest.

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "common/xsync/readers.h"

namespace zentra::common::xsync {

template <class T>
class Published {
 public:
  /// The value while it lives; the value it shows stays valid meanwhile.
  class View {
   public:
    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_; }

   private:
    friend class Published;
    explicit View(const std::atomic<const T*>& p) : p_(p.load(std::memory_order_seq_cst)) {}
    detail::Reading reading_;  // counted in before the value is read
    const T* p_;
  };

  explicit Published(T v = T{}) : p_(new T(std::move(v))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  ~Published() { delete p_.load(std::memory_order_relaxed); }

  View Look() const { return View(p_); }
  T Load() const { return *Look(); }
  void Store(T v) {
    const T* fresh = new T(std::move(v));
    std::lock_guard lock(mu_);
    Replace(fresh);
  }
  /// Replaces the value by `fresh` when it equals `old`.
  bool CompareAndSwap(const T& old, T fresh) {
    std::lock_guard lock(mu_);
    if (!(*p_.load(std::memory_order_relaxed) == old)) return false;
    Replace(new T(std::move(fresh)));
    return true;
  }

 private:
  // The replaced value goes here once the readers that may be looking at it
  // are done (a moment): what it holds (a finder's sockets, say) should not
  // outlive it until some later replacement. A reader on this thread's own
  // stripe (a replacement made while looking) is not waited for long.
  void Replace(const T* fresh) {
    retired_.Add(p_.exchange(fresh, std::memory_order_seq_cst));
    for (int tries = 0; retired_.Reclaim() && tries < 64; ++tries) std::this_thread::yield();
  }

  std::atomic<const T*> p_;
  std::mutex mu_;
  detail::Retired<T> retired_;
};

}  // namespace zentra::common::xsync
