#pragma once
// A load-once cache for blocking loads: the first caller of a key runs the
// load while later callers of that key wait and share its result; the
// finished result stays until the key is forgotten or the cache is reset. A
// failure that no other caller shared is forgotten at once, so the next
// caller tries again; one that was shared stays until the next reset.
// (The coroutine form is common/singleflight; the geodata loads are made
// from rule constructors on worker threads, which block.)

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors/error.h"

namespace zentra::component::geodata {

template <class T>
class StoredGroup {
 public:
  struct Shared {
    Result<T> result;
    bool shared = false;
  };

  Shared Do(const std::string& key, const std::function<Result<T>()>& load) {
    std::shared_ptr<Call> call;
    bool joined = false;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = calls_.try_emplace(key);
      if (fresh) it->second = std::make_shared<Call>();
      else ++it->second->dups, joined = true;
      call = it->second;
    }
    if (joined) {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->value.has_value(); });
      return {*call->value, true};
    }
    Result<T> value = load();
    int dups = 0;
    {
      std::lock_guard lock(mu_);
      dups = call->dups;
      if (!value && dups == 0)
        if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    }
    {
      std::lock_guard lock(call->mu);
      call->value.emplace(value);
    }
    call->cv.notify_all();
    return {std::move(value), dups > 0};
  }

  /// The stored success of a key, without waiting; none while it loads, when
  /// it failed or when nothing is stored.
  std::optional<T> Peek(const std::string& key) const {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) return std::nullopt;
      call = it->second;
    }
    std::lock_guard lock(call->mu);
    if (!call->value || !*call->value) return std::nullopt;
    return **call->value;
  }

  /// Whether anything (a running load or a result) is held for the key.
  bool Holds(const std::string& key) const {
    std::lock_guard lock(mu_);
    return calls_.contains(key);
  }

  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }
  /// Drops every key; a load still running completes for its own callers.
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> value;
    int dups = 0;  // guarded by the group's mutex
  };
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace zentra::component::geodata
