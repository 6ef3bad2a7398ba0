// REST API figures: requests per second of GET /proxies with 1,000 proxies
// (wrk on loopback), and what one /traffic subscriber costs the engine in
// processor time and resident memory.

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "adapter/outbound/register.h"
#include "adapter/parser.h"
#include "common/value/value.h"
#include "hub/route/route.h"
#include "testing/shell.h"
#include "tunnel/tunnel.h"

namespace zentra::hub::route {
namespace {

using namespace std::chrono_literals;

// ReCreateServer returns before the server is up, so this polls for up to 500 x 10 ms = 5 seconds
// and returns an empty string if no new address appears.
std::string StartServer() {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "bench";
  const auto before = ServingAddress();
  ReCreateServer(cfg);
  for (int i = 0; i < 500; ++i) {
    // An address equal to `before` may still belong to the previous server, so it is not accepted.
    if (auto a = ServingAddress(); !a.empty() && a != before) return a;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

void InstallProxies(int n) {
  adapter::outbound::RegisterProxyTypes();
  tunnel::ProxyTable table;
  for (int i = 0; i < n; ++i) {
    auto v = common::value::ParseYAML(
        fmt::format("{{name: proxy-{}, type: http, server: 127.0.0.1, port: {}, udp: true}}", i, 10000 + i));
    auto p = adapter::ParseProxy(*v->Get<common::value::Map>());
    if (p) table[(*p)->Name()] = *p;
  }
  tunnel::UpdateProxies(std::move(table), {});
}

// User plus system time of all threads in this process; the curl and wrk child processes are not
// counted.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  // The second number is the resident size in pages, hence the multiplication: 1000 pages of 4096
  // bytes are 4,096,000 bytes.
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void BM_GetProxies1000(benchmark::State& state) {
  InstallProxies(1000);
  const auto addr = StartServer();
  const auto body = testing::Curl("-H 'Authorization: Bearer bench' http://" + addr + "/proxies").output;
  double rps = 0;
  for (auto _ : state) {
    auto out = testing::Shell("wrk -t2 -c16 -d5s -H 'Authorization: Bearer bench' http://" + addr + "/proxies");
    std::smatch m;
    // Without a match, for instance when wrk is not installed, the figure stays 0.
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) rps = std::stod(m[1]);
  }
  state.counters["requests_per_s"] = rps;
  state.counters["reply_bytes"] = static_cast<double>(body.size());
  // A config without addresses stops the servers, and the empty table keeps these proxies out of
  // later benchmarks.
  ReCreateServer(Config{});
  tunnel::UpdateProxies({}, {});
}
// One iteration is enough, as wrk itself averages over its five-second run.
BENCHMARK(BM_GetProxies1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TrafficSubscriber(benchmark::State& state) {
  constexpr int kSubscribers = 200;
  constexpr auto kWindow = 5s;
  const auto addr = StartServer();
  for (auto _ : state) {
    // The idle cost over an equally long window is measured first, so that it can be subtracted
    // from the busy one.
    const double idle0 = CpuSeconds();
    std::this_thread::sleep_for(kWindow);
    const double idle = CpuSeconds() - idle0;
    const double rss0 = ResidentBytes();
    // Each curl runs in the background and lives for 16 seconds, longer than the 4 seconds of
    // settling plus the 5-second window, so subscribers do not time out while being measured.
    testing::Shell(fmt::format("for i in $(seq {}); do curl -s -N -m 16 -H 'Authorization: Bearer bench' "
                               "http://{}/traffic >/dev/null 2>&1 & done",
                               kSubscribers, addr));
    std::this_thread::sleep_for(4s);
    const double busy0 = CpuSeconds();
    std::this_thread::sleep_for(kWindow);
    const double busy = CpuSeconds() - busy0;
    const double rss = ResidentBytes() - rss0;
    // With 0.7 s busy and 0.2 s idle, 0.5 / 200 / 5 * 1e6 gives 500 microseconds per subscriber
    // and second.
    state.counters["cpu_us_per_subscriber_second"] =
        (busy - idle) / kSubscribers / std::chrono::duration<double>(kWindow).count() * 1e6;
    state.counters["rss_bytes_per_subscriber"] = rss / kSubscribers;
    std::this_thread::sleep_for(1s);
  }
  ReCreateServer(Config{});
}
BENCHMARK(BM_TrafficSubscriber)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentra::hub::route
