// Linked into the engine with -Wl,--wrap=aligned_alloc (with jemalloc only):
// Asio takes every coroutine frame and every operation record from
// aligned_alloc at the default alignment, dozens per connection, and
// jemalloc serves aligned_alloc on its general path, several times the cost
// of its malloc fast path. malloc already aligns to max_align_t for those
// sizes, so such requests go to malloc; stricter ones keep aligned_alloc.
// Either pointer is released with free.

#include <cstddef>
#include <cstdlib>

extern "C" void* __real_aligned_alloc(std::size_t alignment, std::size_t size);

extern "C" void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  if (alignment <= alignof(std::max_align_t) && size >= alignment) return std::malloc(size);
  return __real_aligned_alloc(alignment, size);
}
