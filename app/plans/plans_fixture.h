#pragma once

// Futures that have finished already, for the plans pages' hooks in tests.

#include <QFuture>
#include <QPromise>

#include "app/common/base/result.h"
#include "app/common/future.h"

namespace app::plans {

template <class T>
QFuture<common::Result<T>> ready(common::Result<T> r) {
  common::Completer<common::Result<T>> c;
  c.complete(std::move(r));
  return c.future();
}

inline QFuture<void> readyVoid() {
  QPromise<void> p;
  p.start();
  p.finish();
  return p.future();
}

}  // namespace app::plans
