/*
 * Times the map's look-ups while another thread changes it, and its stores on one thread. Thread 0
 * prepares the shared map before its loop and takes it down after, relying on the benchmark
 * library to hold all threads at the loop's start and end.
 */
#include "common/xsync/map.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace zentra::common::xsync {
namespace {

// Reads of a populated map while one background writer keeps changing it.
void BM_MapLoadUnderWriter(benchmark::State& state) {
  static Map<int, int>* m = nullptr;
  static std::atomic<bool> stop{false};
  static std::thread writer;
  constexpr int kKeys = 10000;
  if (state.thread_index() == 0) {
    m = new Map<int, int>;
    for (int i = 0; i < kKeys; ++i) m->Store(i, i);
    stop = false;
    writer = std::thread([] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        m->Store(kKeys + (i % 1000), i);
        // Deletes trail the stores by 500 keys: step 500 stores 10500 and deletes 10000, so about
        // 500 extra keys stay.
        m->Delete(kKeys + ((i + 500) % 1000));
      }
    });
  }
  int i = state.thread_index() * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->Load(i % kKeys));
    ++i;
  }
  if (state.thread_index() == 0) {
    stop = true;
    writer.join();
    delete m;
  }
}
BENCHMARK(BM_MapLoadUnderWriter)->Threads(1)->Threads(4);

void BM_MapStore(benchmark::State& state) {
  Map<int, int> m;
  int i = 0;
  for (auto _ : state) {
    m.Store(i % 100000, i);
    ++i;
  }
}
BENCHMARK(BM_MapStore);

}  // namespace
}  // namespace zentra::common::xsync
