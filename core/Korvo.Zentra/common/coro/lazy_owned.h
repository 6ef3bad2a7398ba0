#pragma once
// An object made on the context of its first user and reached from every
// context through `Owned<T>` (an adapter's client, say); once closed it is
// not made again.

#include <memory>
#include <mutex>

#include "common/coro/owned.h"
#include "common/errors/error.h"

namespace zentra::common::coro {

template <class T>
class LazyOwned {
 public:
  /// The handle, its object made with `make()` (a `shared_ptr<T>`) on `ex`
  /// the first time; `closed` once `Close` has run. From any thread.
  template <class Make>
  Result<Owned<T>> Get(const asio::any_io_executor& ex, Make make, const Error& closed) {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(closed);
    if (!owned_) owned_ = Owned<T>(ex, make());
    return owned_;
  }

  /// Runs `last(object)` on the owner, where the object is then released;
  /// `Get` fails from now on.
  template <class F>
  void Close(F last) {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!owned_) return;
    owned_.Post(std::move(last));
    owned_.Close();
    owned_ = {};
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  Owned<T> owned_;
};

}  // namespace zentra::common::coro
