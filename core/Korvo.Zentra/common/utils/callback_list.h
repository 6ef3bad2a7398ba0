#pragma once
// A list of listeners told of a change, each in a task of its own.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/post.hpp>

#include "common/coro/worker.h"

namespace zentra::common::utils {

template <class T>
class CallbackList {
  struct Shared;

 public:
  using Func = std::function<void(T)>;
  /// How a call is started: by default as a job of the worker pool.
  using Spawner = std::function<void(std::function<void()>)>;

  /// Removes one registration, once; later calls do nothing.
  class Closer {
   public:
    void Close() {
      std::call_once(once_, [this] {
        if (auto cb = owner_.lock()) {
          std::unique_lock lock(cb->mu);
          cb->funcs.erase(pos_);
        }
      });
    }

   private:
    friend class CallbackList;
    Closer(std::weak_ptr<typename CallbackList::Shared> owner, typename std::list<Func>::iterator pos)
        : owner_(std::move(owner)), pos_(pos) {}
    std::weak_ptr<typename CallbackList::Shared> owner_;
    typename std::list<Func>::iterator pos_;
    std::once_flag once_;
  };

  explicit CallbackList(Spawner spawn = {}) : shared_(std::make_shared<Shared>()), spawn_(std::move(spawn)) {
    if (!spawn_) spawn_ = [](std::function<void()> f) { asio::post(coro::WorkerPool(), std::move(f)); };
  }

  /// Appends f; the closer removes exactly this registration.
  std::unique_ptr<Closer> Register(Func f) {
    std::unique_lock lock(shared_->mu);
    auto pos = shared_->funcs.insert(shared_->funcs.end(), std::move(f));
    return std::unique_ptr<Closer>(new Closer(shared_, pos));
  }

  /// Starts every registered function with the value and does not wait: they
  /// may run in any order and at the same time.
  void Emit(const T& value) {
    std::shared_lock lock(shared_->mu);
    for (const auto& f : shared_->funcs) spawn_([f, value] { f(value); });
  }

 private:
  struct Shared {
    std::shared_mutex mu;
    std::list<Func> funcs;
  };
  std::shared_ptr<Shared> shared_;
  Spawner spawn_;
};

}  // namespace zentra::common::utils
