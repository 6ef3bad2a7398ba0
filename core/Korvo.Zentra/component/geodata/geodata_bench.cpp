// Loading a GeoSite list of 100,000 domains (among other lists) with each
// loader and each matcher group, with the memory the matcher keeps and how
// far the resident size rose above its level before the load; and one GeoIP
// look-up against a large entry.

#include <malloc.h>

#include <fstream>

#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "component/geodata/geodata.h"
#include "component/geodata/router/records_testing.h"

namespace zentra::component::geodata {
namespace {

using router::Domain;

std::string Label(std::mt19937& rng) {
  static const char* letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(4, 12), pick(0, 35);
  std::string s(static_cast<std::size_t>(len(rng)), 'a');
  for (char& c : s) c = letters[pick(rng)];
  return s;
}

// A file of several lists; "big" holds 100,000 patterns (mostly domains,
// some exact names, keywords and a few expressions).
std::string SiteFile() {
  std::mt19937 rng(1);
  router::GeoSiteList list;
  for (int l = 0; l < 20; ++l) {
    auto* e = list.add_entry();
    e->set_country_code(l == 10 ? "big" : fmt::format("list{}", l));
    const int n = l == 10 ? 100000 : 5000;
    for (int i = 0; i < n; ++i) {
      auto* d = e->add_domain();
      const int kind = i % 100;
      d->set_type(kind < 80 ? Domain::RootDomain : kind < 97 ? Domain::Full : kind < 99 ? Domain::Plain : Domain::Regex);
      d->set_value(kind == 99 ? fmt::format("^{}[0-9]+\\.test$", Label(rng)) : Label(rng) + "." + Label(rng) + ".com");
    }
  }
  return list.SerializeAsString();
}

struct Home {
  testing::TempHome home;
  Home() { home.Write("GeoSite.dat", SiteFile()); }
};
Home& TheHome() {
  static Home* h = new Home;
  return *h;
}

std::size_t InUse() { return mallinfo2().uordblks; }

// The peak resident size since the last reset, in MiB (Linux: VmHWM, reset
// through clear_refs), so that building the fixture does not count.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double PeakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

void LoadGeoSite(benchmark::State& state, const char* loader, const char* matcher) {
  TheHome();
  SetLoader(loader);
  SetSiteMatcher(matcher);
  std::size_t kept = 0;
  double peak = 0;
  for (auto _ : state) {
    ClearGeoSiteCache();
    malloc_trim(0);
    const double base = PeakMiB() > 0 ? (ResetPeak(), PeakMiB()) : 0;
    const std::size_t before = InUse();
    auto m = LoadGeoSiteMatcher("big");
    if (!m) state.SkipWithError(m.error().Text().c_str());
    ClearGeoSiteCache();  // the matcher alone stays
    malloc_trim(0);
    kept = InUse() - before;
    peak = PeakMiB() - base;
    benchmark::DoNotOptimize(m);
  }
  state.counters["kept_MiB"] = static_cast<double>(kept) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = peak;
}
BENCHMARK_CAPTURE(LoadGeoSite, standard_succinct, "standard", "succinct")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadGeoSite, standard_mph, "standard", "mph")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadGeoSite, memconservative_succinct, "memconservative", "succinct")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadGeoSite, memconservative_mph, "memconservative", "mph")->Unit(benchmark::kMillisecond);

void GeoIPLookup(benchmark::State& state) {
  std::mt19937 rng(3);
  router::CIDRList cidrs;
  for (int i = 0; i < 8000; ++i) {
    auto* c = cidrs.Add();
    std::uint32_t a = rng() & 0xffffff00u;
    std::string ip(4, '\0');
    for (int b = 0; b < 4; ++b) ip[b] = static_cast<char>(a >> (24 - 8 * b));
    c->set_ip(ip);
    c->set_prefix(24);
  }
  auto m = router::NewGeoIPMatcher(cidrs);
  auto ip = *common::netip::ParseAddr("100.64.3.9");
  for (auto _ : state) benchmark::DoNotOptimize((*m)->Match(ip));
}
BENCHMARK(GeoIPLookup);

}  // namespace
}  // namespace zentra::component::geodata
