#include "common/coro/worker.h"

namespace zentra::common::coro {

asio::thread_pool& WorkerPool() {
  // Two threads for slow work, and one more so that the action thread's
  // serialised part (a strand here) never waits for both to come free.
  static asio::thread_pool pool(3);
  return pool;
}

}  // namespace zentra::common::coro
