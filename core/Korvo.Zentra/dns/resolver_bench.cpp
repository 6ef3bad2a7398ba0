// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The resolver's costs: a cache hit, a cold query through dnsmasq, and the
// memory of a full cache.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "common/net/socket/loopback.h"
#include "config/parser.h"
#include "dns/dns_testing.h"
#include "dns/resolver.h"

namespace zentra::dns {
namespace {

using namespace std::chrono_literals;

Msg AnswerFor(const Msg& q) {
  Msg m;
  m.SetReply(q);
  for (std::uint8_t i = 1; i <= 2; ++i) {
    msg::RR rr;
    rr.Name = q.Question.front().Name;
    rr.Type = msg::TypeA;
    rr.Ttl = 3600;
    rr.Data = msg::AData{common::netip::Addr::From4({10, 0, 0, i})};
    m.Answer.push_back(rr);
  }
  return m;
}

void BM_CacheHit(benchmark::State& state) {
  config::DNS c;
  c.NameServer.push_back(config::NameServer{});
  c.NameServer.back().Addr = "127.0.0.1:9";  // never asked: every question hits the cache
  auto r = NewResolver(c);
  Msg q;
  q.SetQuestion("hit.bench.test", msg::TypeA);
  // The entry goes in by hand before the loop starts. Without it the first round would go out to
  // the address above, and the figure would be that of an exchange, not of a hit.
  PutMsgToCache(*r->Main->cache_, q.Question.front().String(), q.Question.front(), AnswerFor(q));
  common::net::socket::RunTask([&](asio::any_io_executor) -> Task<void> {
    const auto ctx = context::Context::Background();
    for (auto _ : state) {
      auto m = co_await r->ExchangeContext(ctx, q);
      // Keeps the compiler from dropping an answer that nothing reads.
      benchmark::DoNotOptimize(m);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit);

void BM_ColdQueryThroughDnsmasq(benchmark::State& state) {
  // One rule answers any name under bench.test, so the numbered names below need no records of
  // their own.
  dnstest::Dnsmasq server({"--address=/bench.test/127.0.0.1"});
  if (!server.Ready()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  config::DNS c;
  c.NameServer.push_back(config::NameServer{});
  c.NameServer.back().Addr = server.Addr();
  auto r = NewResolver(c);
  int i = 0;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    for (auto _ : state) {
      auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 5s);
      // A new name for each round (n0, n1, n2 and so on) keeps earlier answers in the cache from
      // serving this one.
      auto ips = co_await r->LookupIPv4(ctx, "n" + std::to_string(i++) + ".bench.test");
      cancel();
      if (!ips) state.SkipWithError(ips.error().Text().c_str());
    }
  });
  state.SetItemsProcessed(state.iterations());
}
// The round trip is mostly waiting on another process, which CPU time does not show, so wall time
// is what counts here.
BENCHMARK(BM_ColdQueryThroughDnsmasq)->UseRealTime();

// Measures what malloc has handed out before and after filling a new cache. The 4096 names differ,
// so none replaces another's entry, and each `q` is freed before the second reading while `cache`
// is still alive.
void BM_FullCacheMemory(benchmark::State& state) {
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    auto cache = NewCache("", 0);
    for (int i = 0; i < 4096; ++i) {
      Msg q;
      q.SetQuestion("host" + std::to_string(i) + ".example.com", msg::TypeA);
      PutMsgToCache(*cache, q.Question.front().String(), q.Question.front(), AnswerFor(q));
    }
    const auto after = mallinfo2().uordblks;
    state.counters["bytes"] = static_cast<double>(after - before);
    state.counters["bytes_per_entry"] = static_cast<double>(after - before) / 4096.0;
  }
}
// The counters are assigned, not summed, so they show the last of the three rounds.
BENCHMARK(BM_FullCacheMemory)->Iterations(3);

}  // namespace
}  // namespace zentra::dns
