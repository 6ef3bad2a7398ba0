#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "config/parser.h"
#include "testing/standin/standin.h"
#include "log/log.h"

namespace zentra::config {
namespace {

// 5,000 proxies, 50 groups over them, 10,000 rules naming proxies and groups.
std::string LargeProfile() {
  std::string s = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < 5000; ++i)
    s += fmt::format("  - {{name: p{0}, type: ss, server: 127.0.0.{1}, port: {2}, cipher: aes-128-gcm, "
                     "password: pw{0}, udp: true}}\n",
                     i, i % 250 + 1, 1000 + i);
  s += "proxy-groups:\n";
  for (int g = 0; g < 50; ++g) {
    s += fmt::format("  - {{name: g{}, type: select, proxies: [", g);
    for (int k = 0; k < 100; ++k) s += fmt::format("{}p{}", k ? ", " : "", g * 100 + k);
    s += "]}\n";
  }
  s += "rules:\n";
  for (int i = 0; i < 10000; ++i)
    s += fmt::format("  - DOMAIN-SUFFIX,host{}.example,{}\n", i, i % 2 ? fmt::format("g{}", i % 50)
                                                                       : fmt::format("p{}", i % 5000));
  s += "  - MATCH,DIRECT\n";
  return s;
}

void BM_ParseLargeProfile(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Silent);
  InstallStandIns();  // the parser's own work, not the adapters'
  const std::string profile = LargeProfile();
  for (auto _ : state) {
    auto c = Parse(profile);
    if (!c) state.SkipWithError(c.error().Text().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ParseLargeProfile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentra::config
