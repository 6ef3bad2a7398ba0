#include "common/pool/free_pages.h"

#include <malloc.h>

#include <cstddef>

// jemalloc's control call, present when the program links jemalloc (the
// engine does: it keeps objects of one size together, so that memory freed
// after a burst of connections is not pinned by the long-lived records left
// between them); null under glibc's allocator, where malloc_trim does the job.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace zentra::common::pool {

void ReturnFreePages() {
  if (mallctl != nullptr) {
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
  } else {
    ::malloc_trim(0);
  }
}

void FlushThreadCache() {
  if (mallctl != nullptr) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace zentra::common::pool
