/*
 * Times LruCache writes and read hits on one thread, with room for 4096 entries.
 */
#include "common/lru/lru.h"

#include <benchmark/benchmark.h>

namespace zentra::common::lru {
namespace {

// 8192 keys cycle through 4096 slots, so a key is evicted before it returns and every Set inserts.
void BM_LruSet(benchmark::State& state) {
  LruCache<int, int> c(WithSize(4096));
  int i = 0;
  for (auto _ : state) {
    c.Set(i % 8192, i);
    ++i;
  }
}
BENCHMARK(BM_LruSet);

void BM_LruGetHit(benchmark::State& state) {
  LruCache<int, int> c(WithSize(4096));
  for (int i = 0; i < 4096; ++i) c.Set(i, i);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Get(i % 4096));
    ++i;
  }
}
BENCHMARK(BM_LruGetHit);

}  // namespace
}  // namespace zentra::common::lru
