// Look-ups against 10,000 suffix patterns through the trie and the succinct
// set, and the memory each takes for 100,000 domains.

#include <malloc.h>

#include <random>

#include <benchmark/benchmark.h>

#include "component/trie/domain_set.h"

namespace zentra::component::trie {
namespace {

std::string RandomLabel(std::mt19937& rng, int min, int max) {
  static const char* letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive, so 0 to 35 covers the 36 letters and digits.
  std::uniform_int_distribution<int> len(min, max), pick(0, 35);
  std::string s(static_cast<std::size_t>(len(rng)), 'a');
  for (char& c : s) c = letters[pick(rng)];
  return s;
}

// Registrable names under a few common top-level labels.
std::vector<std::string> Domains(std::size_t n, unsigned seed) {
  static const char* tlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> tld(0, 6);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(RandomLabel(rng, 4, 12) + "." + tlds[tld(rng)]);
  return out;
}

// Hosts to look up: half below a stored suffix, half unknown.
std::vector<std::string> Hosts(const std::vector<std::string>& domains) {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  auto unknown = Domains(512, 99);
  for (std::size_t i = 0; i < 512; ++i) {
    // The stride scatters the picks over the list instead of taking its start: with 10,000
    // domains, i = 2 picks index 5838. `domains` must not be empty, or the modulo divides by zero.
    const std::string& base = i % 2 == 0 ? domains[(i * 7919) % domains.size()] : unknown[i];
    out.push_back(RandomLabel(rng, 3, 8) + "." + base);
  }
  return out;
}

// Fills the trie and derives the set from it, so both look-up benchmarks run the same hosts
// against the same patterns.
struct Fixture {
  DomainTrie<Empty> trie;
  DomainSetPtr set;
  std::vector<std::string> hosts;
  explicit Fixture(std::size_t n) {
    auto domains = Domains(n, 1);
    for (const auto& d : domains) (void)trie.Insert("+." + d, {});
    trie.Optimize();
    set = NewDomainSet(trie);
    hosts = Hosts(domains);
  }
};

// Built on the first call and then shared; the benchmarks call it before their timed loop, so the
// building is not measured.
const Fixture& Rules10k() {
  static const Fixture f(10000);
  return f;
}

void BM_TrieSearch10k(benchmark::State& state) {
  const auto& f = Rules10k();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 512 hosts, which works because 512 is a power of two.
    hits += f.trie.Search(f.hosts[i++ & 511]) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_TrieSearch10k);

void BM_DomainSetHas10k(benchmark::State& state) {
  const auto& f = Rules10k();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    // Adds 0 or 1 per look-up; the total is used after the loop so that the compiler cannot drop
    // the calls.
    hits += f.set->Has(f.hosts[i++ & 511]);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_DomainSetHas10k);

// Bytes currently allocated through malloc in the whole process, so only the difference between
// two readings is meaningful.
std::size_t HeapInUse() { return mallinfo2().uordblks; }

// Memory for 100,000 "+." domains: the trie (heap growth while filling) and
// the succinct set built from it (its arrays and indexes).
void BM_Memory100k(benchmark::State& state) {
  // Generated before the first heap reading, which keeps the names themselves out of the trie's
  // figure.
  auto domains = Domains(100000, 3);
  double trie_bytes = 0, set_bytes = 0;
  for (auto _ : state) {
    std::size_t before = HeapInUse();
    auto trie = std::make_unique<DomainTrie<Empty>>();
    for (const auto& d : domains) (void)trie->Insert("+." + d, {});
    trie->Optimize();
    // Read after `Optimize` and before the set is built, so the set's own allocations are not
    // charged to the trie.
    trie_bytes = static_cast<double>(HeapInUse() - before);
    auto set = NewDomainSet(*trie);
    set_bytes = static_cast<double>(set->MemoryBytes());
    benchmark::DoNotOptimize(set);
  }
  state.counters["trie_bytes"] = trie_bytes;
  state.counters["set_bytes"] = set_bytes;
  state.counters["trie_bytes_per_domain"] = trie_bytes / 100000;
  state.counters["set_bytes_per_domain"] = set_bytes / 100000;
}
// One pass is enough, as the result is the counters rather than the time; they are assigned, not
// summed, on each pass.
BENCHMARK(BM_Memory100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentra::component::trie
