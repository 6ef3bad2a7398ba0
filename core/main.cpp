// QuarnCore: the proxy engine. Started by the app with one argument, the
// address of the app's socket (a unix-socket path, or a TCP port on
// 127.0.0.1), and driven over that connection until it ends.

#include <cstdio>

#include "core/server.h"

// The allocator's settings (jemalloc reads them at start-up; a build without
// jemalloc ignores them): freed pages go back to the system about a second
// after a burst of connections ends, by jemalloc's own purging thread, even
// while the engine is otherwise idle. Each thread caches at most 32 freed
// objects of a small size (200 by default): an I/O thread that goes quiet
// after a burst does not sit on the burst's records, and the set-up cost
// measures the same.
extern "C" const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,tcache_nslots_small_max:32";

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  return core::ServeApp(argv[1]);
}
