/*
 * Measures the cache file with 10,000 selections: writing them from several threads, and reading
 * them back as one map. Both benchmarks go through the public `CacheFile` calls on a temporary
 * home, so locking and commits are part of the cost.
 */
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "component/profile/cachefile/cachefile.h"
#include "component/profile/cachefile/temp_home_testing.h"

namespace zentra::component::profile::cachefile {
namespace {

namespace fs = std::filesystem;
constexpr int kWrites = 10'000;

using testing::TempHome;

// 10,000 selections written by `threads` writers at once: concurrent writes
// share commits, so the time falls as writers are added.
void BM_SetSelected10k(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  TempHome home;
  // Opened once for all iterations: the first inserts the keys, later ones overwrite them.
  auto file = CacheFile::Open(home.File());
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&, t] {
        // Striding splits the keys without overlap: with 16 writers, writer 3 takes 3, 19, 35 and
        // so on, 625 in all.
        for (int i = t; i < kWrites; i += threads) file->SetSelected("group-" + std::to_string(i), "proxy-" + std::to_string(i));
      });
    for (auto& w : writers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
// Real time, because the work happens in the writer threads, not the measuring one.
BENCHMARK(BM_SetSelected10k)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the 10,000 selections back in one transaction.
void BM_SelectedMap10k(benchmark::State& state) {
  TempHome home;
  auto file = CacheFile::Open(home.File());
  std::vector<std::thread> writers;
  for (int t = 0; t < 64; ++t)
    writers.emplace_back([&, t] {
      for (int i = t; i < kWrites; i += 64) file->SetSelected("group-" + std::to_string(i), "proxy-" + std::to_string(i));
    });
  // Filling ends before the timed loop begins.
  for (auto& w : writers) w.join();
  for (auto _ : state) {
    auto map = file->SelectedMap();
    if (!map || map->size() != kWrites) state.SkipWithError("selections missing");
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_SelectedMap10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentra::component::profile::cachefile
