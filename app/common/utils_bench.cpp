#include <benchmark/benchmark.h>

#include "app/common/utils.h"

namespace {

// The masking runs on every engine log line before it is stored.
void BM_FilterSensitiveDomains(benchmark::State& state) {
  const std::string line =
      "[DNS] resolve a1b2c3d4.xyz from udp 203.0.113.7:53 --> [2001:db8::1] via 192.168.1.1 rule match Domain";
  for (auto _ : state) benchmark::DoNotOptimize(app::common::utils().filterSensitiveDomains(line));
}
BENCHMARK(BM_FilterSensitiveDomains);

}  // namespace
