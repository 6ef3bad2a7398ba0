/*
 * Times a Get and Put pair on the shared pool, singly and in bursts of 64 held blocks, beside a
 * plain new and delete of 1500 bytes as the yardstick. Each case runs on one thread and on four,
 * which shows what contention costs.
 */
#include <benchmark/benchmark.h>

#include "common/pool/buffer_pool.h"

namespace zentra::common::pool {
namespace {

void BM_GetPut(benchmark::State& state) {
  const auto size = static_cast<std::ptrdiff_t>(state.range(0));
  for (auto _ : state) {
    Buffer b = Get(size);
    benchmark::DoNotOptimize(b.data);
    (void)Put(b);
  }
}
BENCHMARK(BM_GetPut)->Arg(1500)->Arg(16384)->Threads(1)->Threads(4);

// A burst of blocks held at once, as a relay with many packets in flight.
void BM_GetPutBurst(benchmark::State& state) {
  std::vector<Buffer> held(64);
  for (auto _ : state) {
    for (auto& b : held) b = Get(2048);
    for (auto& b : held) (void)Put(b);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(held.size()));
}
BENCHMARK(BM_GetPutBurst)->Threads(1)->Threads(4);

void BM_NewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* p = new std::byte[1500];
    // Keeps the allocation observable, since a compiler may drop an unused new and delete pair.
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
}
BENCHMARK(BM_NewDelete)->Threads(1)->Threads(4);

}  // namespace
}  // namespace zentra::common::pool
