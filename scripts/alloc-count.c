// Preloaded into a program (LD_PRELOAD), counts its heap allocations (the
// malloc family and operator new) into the first eight bytes of the file
// ALLOC_COUNT_FILE names, which another process reads while it runs; each
// call goes on to the allocator the program would have used. Built and used
// by scripts/count-setups.py.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stddef.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdatomic.h>
// Each wrapper looks up the next definition of its function in library search order, adds one to a
// shared counter and forwards the call. Requests that arrive while the lookup is still running are
// served uncounted from a static buffer. Counting starts once the constructor has mapped the file;
// until then the counter is null and calls are only forwarded.
static _Atomic long* counter;
static void* (*r_malloc)(size_t);
static void* (*r_calloc)(size_t, size_t);
static void* (*r_realloc)(void*, size_t);
static void* (*r_aligned)(size_t, size_t);
static int (*r_pm)(void**, size_t, size_t);
static void* (*r_memalign)(size_t, size_t);
static void* (*r_nw)(size_t);
static void* (*r_na)(size_t);
static void* (*r_nwa)(size_t, size_t);
static void* (*r_naa)(size_t, size_t);
static void (*r_free)(void*);
static char boot[1 << 16];
static size_t bootn;
static volatile int resolving;
static void resolve(void) {
  if (r_malloc || resolving) return;
  resolving = 1;
  r_calloc = dlsym(RTLD_NEXT, "calloc");
  r_realloc = dlsym(RTLD_NEXT, "realloc");
  r_aligned = dlsym(RTLD_NEXT, "aligned_alloc");
  r_pm = dlsym(RTLD_NEXT, "posix_memalign");
  r_memalign = dlsym(RTLD_NEXT, "memalign");
  r_nw = dlsym(RTLD_NEXT, "_Znwm");
  r_na = dlsym(RTLD_NEXT, "_Znam");
  r_nwa = dlsym(RTLD_NEXT, "_ZnwmSt11align_val_t");
  r_naa = dlsym(RTLD_NEXT, "_ZnamSt11align_val_t");
  r_free = dlsym(RTLD_NEXT, "free");
  // Looked up last because a non-null r_malloc marks the whole table as filled; until then,
  // allocations made inside dlsym return early from resolve and use the boot buffer.
  r_malloc = dlsym(RTLD_NEXT, "malloc");
  resolving = 0;
}
__attribute__((constructor)) static void init(void) {
  resolve();
  const char* p = getenv("ALLOC_COUNT_FILE");
  if (!p) return;
  int fd = open(p, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return;
  // Gives the mapping a page of file behind it, since touching a page past the end of the file
  // raises SIGBUS. A count already in the file is kept and added to.
  ftruncate(fd, 4096);
  void* m = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m != MAP_FAILED) counter = m;
}
static inline void bump(void) { if (counter) atomic_fetch_add_explicit(counter, 1, memory_order_relaxed); }
// Rounds sizes up to 16 to keep blocks evenly spaced: 20 bytes take 32. Blocks are never reused,
// so calloc gets memory that is still zero.
static void* bootalloc(size_t n) { n = (n + 15) & ~15ul; void* p = boot + bootn; bootn += n; return p; }
void* malloc(size_t n) { resolve(); if (!r_malloc) return bootalloc(n); bump(); return r_malloc(n); }
void* calloc(size_t a, size_t b) { resolve(); if (!r_calloc || !r_malloc) return bootalloc(a * b); bump(); return r_calloc(a, b); }
void* realloc(void* p, size_t n) { resolve(); if (!r_realloc) return bootalloc(n); bump(); return r_realloc(p, n); }
void* memalign(size_t a, size_t n) { resolve(); bump(); return r_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { resolve(); bump(); return r_aligned(a, n); }
int posix_memalign(void** r, size_t a, size_t n) { resolve(); bump(); return r_pm(r, a, n); }
void free(void* p) {
  // Boot blocks are unknown to the real allocator, so they are left alone.
  if ((char*)p >= boot && (char*)p < boot + sizeof boot) return;
  if (!r_free) resolve();
  if (r_free) r_free(p);
}
// The C++ operators are defined under their mangled names: _Znwm is new, _Znam is new[].
void* _Znwm(size_t n) { resolve(); bump(); return r_nw(n); }
void* _Znam(size_t n) { resolve(); bump(); return r_na(n); }
void* _ZnwmSt11align_val_t(size_t n, size_t a) { resolve(); bump(); return r_nwa(n, a); }
void* _ZnamSt11align_val_t(size_t n, size_t a) { resolve(); bump(); return r_naa(n, a); }
