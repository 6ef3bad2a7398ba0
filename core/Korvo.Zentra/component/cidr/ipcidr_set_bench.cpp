// An IP set of 100,000 prefixes: building, look-ups and memory.

#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "component/cidr/ipcidr_set.h"

namespace zentra::component::cidr {
namespace {

std::vector<netip::Prefix> Prefixes(std::size_t n) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_int_distribution<int> bits(16, 32), family(0, 9);
  std::vector<netip::Prefix> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (family(rng) == 0) {
      std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
      std::uint32_t r = any(rng);
      std::memcpy(b.data() + 4, &r, 4);
      out.emplace_back(netip::Addr::From16(b), 32 + bits(rng));
    } else {
      std::uint32_t v = any(rng);
      out.emplace_back(netip::Addr::From4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}),
                       bits(rng));
    }
  }
  return out;
}

const IpCidrSet& Set100k() {
  static const IpCidrSet s = [] {
    IpCidrSet s;
    for (const auto& p : Prefixes(100000)) (void)s.AddIpCidr(p);
    (void)s.Merge();
    return s;
  }();
  return s;
}

void BM_Build100k(benchmark::State& state) {
  auto prefixes = Prefixes(100000);
  for (auto _ : state) {
    IpCidrSet s;
    for (const auto& p : prefixes) (void)s.AddIpCidr(p);
    (void)s.Merge();
    benchmark::DoNotOptimize(s);
    state.counters["ranges"] = static_cast<double>(s.RangeCount());
    state.counters["bytes"] = static_cast<double>(s.MemoryBytes());
  }
}
BENCHMARK(BM_Build100k)->Unit(benchmark::kMillisecond);

void BM_Contains100k(benchmark::State& state) {
  const auto& s = Set100k();
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::uint32_t> any;
  std::vector<netip::Addr> probes;
  for (int i = 0; i < 1024; ++i) {
    std::uint32_t v = any(rng);
    probes.push_back(netip::Addr::From4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}));
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += s.MatchIp(probes[i++ & 1023]);
  benchmark::DoNotOptimize(hits);
  state.counters["bytes"] = static_cast<double>(s.MemoryBytes());
}
BENCHMARK(BM_Contains100k);

}  // namespace
}  // namespace zentra::component::cidr
