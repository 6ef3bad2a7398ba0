// What groups cost: member collection of a large select group, one health
// check over 1,000 proxies (its concurrency is reported), and a dial through
// a select group against the bare adapter.

#include <benchmark/benchmark.h>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/group_testing.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/proxy.h"
#include "common/net/socket/loopback.h"
#include "constant/metadata.h"

namespace zentra::adapter::outboundgroup {
namespace {

using testing::FakeProvider;
using testing::FakeProxy;

std::vector<ProxyProviderPtr> ThreeProviders(int total) {
  std::vector<ProxyProviderPtr> out;
  for (int k = 0; k < 3; ++k) {
    std::vector<constant::ProxyPtr> list;
    for (int i = k; i < total; i += 3) list.push_back(std::make_shared<FakeProxy>("node-" + std::to_string(i)));
    out.push_back(std::make_shared<FakeProvider>("sub" + std::to_string(k), std::move(list)));
  }
  return out;
}

std::shared_ptr<Selector> Group(std::vector<ProxyProviderPtr> providers, std::string filter = {}) {
  config::GroupCommonOption o;
  o.Name = "g";
  o.Filter = std::move(filter);
  return *NewSelector(o, std::move(providers));
}

// The dial path: providers touched, versions compared, the cached list.
void BM_GetProxies1000In3Providers(benchmark::State& state) {
  auto g = Group(ThreeProviders(1000));
  for (auto _ : state) benchmark::DoNotOptimize(g->GetProxies(true));
}
BENCHMARK(BM_GetProxies1000In3Providers);

// A provider update: the list is collected again through two filter patterns.
void BM_GetProxies1000Recollected(benchmark::State& state) {
  auto providers = ThreeProviders(1000);
  auto g = Group(providers, "node-1`node-");
  auto first = std::static_pointer_cast<FakeProvider>(providers[0]);
  auto members = first->Proxies();
  for (auto _ : state) {
    first->Replace(members);
    benchmark::DoNotOptimize(g->GetProxies(false));
  }
}
BENCHMARK(BM_GetProxies1000Recollected);

// One check of 1,000 proxies whose tests take about 2 ms each.
void BM_HealthCheck1000(benchmark::State& state) {
  std::vector<constant::ProxyPtr> list;
  for (int i = 0; i < 1000; ++i) {
    auto p = std::make_shared<FakeProxy>("p" + std::to_string(i));
    p->SetTestResult(5);
    list.push_back(p);
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    auto hc = provider::HealthCheck::New(list, "http://127.0.0.1:9/", 0, 0, true, {});
    common::net::socket::RunTask([&](asio::any_io_executor) -> Task<void> { co_await hc->Check(); });
    peak = std::max(peak, hc->PeakConcurrency());
  }
  state.counters["concurrent_tests"] = static_cast<double>(peak);
}
BENCHMARK(BM_HealthCheck1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A loopback dial through DIRECT, bare or behind a select group.
void Dial(benchmark::State& state, bool through_group) {
  constant::ProxyPtr direct = WrapProxyAdapter(outbound::NewDirect());
  auto own = std::make_shared<FakeProvider>("own", std::vector<constant::ProxyPtr>{direct},
                                            constant::provider::VehicleType::Compatible);
  constant::ProxyPtr group = WrapProxyAdapter(Group({own}));
  constant::ProxyPtr target = through_group ? group : direct;
  asio::io_context io;
  auto listener = common::net::socket::TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  constant::Metadata m;
  m.DstIP = *common::netip::ParseAddr("127.0.0.1");
  m.DstPort = listener->LocalAddr().port;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          const auto background = context::Context::Background();  // outlives the lazy task
          auto dial = target->DialContext(background, m);
          auto c = co_await std::move(dial);
          auto peer = co_await listener->Accept();
          if (c) (void)(*c)->Close();
          if (peer) (void)(*peer)->Close();
        },
        asio::detached);
    io.run();
    io.restart();
  }
}
void BM_DialBareDirect(benchmark::State& state) { Dial(state, false); }
void BM_DialSelectOverDirect(benchmark::State& state) { Dial(state, true); }
BENCHMARK(BM_DialBareDirect);
BENCHMARK(BM_DialSelectOverDirect);

}  // namespace
}  // namespace zentra::adapter::outboundgroup
