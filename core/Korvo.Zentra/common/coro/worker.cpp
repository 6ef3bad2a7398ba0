#include "common/coro/worker.h"

namespace zentra::common::coro {

asio::thread_pool& WorkerPool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace zentra::common::coro
