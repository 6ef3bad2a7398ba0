// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The local DNS server's costs: fake-IP A answers and cache-hit answers per
// second over UDP on loopback (a small load client keeps 64 queries in
// flight), and the memory of 100,000 fake mappings.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/parser.h"
#include "dns/dns_testing.h"
#include "dns/server.h"

namespace zentra::dns {
namespace {

constexpr int kWindow = 64;

// Asks `queries` in turn over one UDP socket with `kWindow` in flight; one
// benchmark iteration per answer. A lost datagram is sent again after 3 s.
void Load(benchmark::State& state, std::uint16_t port, const std::vector<msg::Bytes>& queries) {
  int s = dnstest::LoopbackSocket(SOCK_DGRAM, port);
  const int buf = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  std::size_t next = 0;
  auto send_one = [&] {
    const auto& q = queries[next++ % queries.size()];
    (void)::send(s, q.data(), q.size(), 0);
  };
  for (int i = 0; i < kWindow; ++i) send_one();
  std::uint8_t in[1500];
  int lost = 0;
  for (auto _ : state) {
    while (::recv(s, in, sizeof in, 0) <= 0) {
      if (++lost > 100) {
        state.SkipWithError("the server stopped answering");
        ::close(s);
        return;
      }
      for (int i = 0; i < kWindow; ++i) send_one();
    }
    send_one();
  }
  ::close(s);
  state.counters["resent_windows"] = lost;
  state.SetItemsProcessed(state.iterations());
}

std::vector<msg::Bytes> Queries(const std::string& prefix, int n) {
  std::vector<msg::Bytes> out;
  for (int i = 0; i < n; ++i) {
    Msg q;
    q.SetQuestion(prefix + std::to_string(i) + ".bench.test", msg::TypeA);
    out.push_back(*msg::Pack(q));
  }
  return out;
}

std::uint16_t Serve(const config::DNS& c) {
  auto rs = NewResolver(c);
  const std::uint16_t port = dnstest::FreePort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), rs->Main, nullptr, NewEnhancer(c));
  for (int i = 0; i < 200 && !dnstest::CanConnect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return port;
}

void BM_FakeIPAnswers(benchmark::State& state) {
  config::DNS c;
  c.Enable = true;
  c.EnhancedMode = constant::DNSMode::DNSFakeIP;
  c.NameServer.push_back(config::NameServer{});
  c.NameServer.back().Addr = "127.0.0.1:9";  // never asked: every A query gets a fake address
  config::FakeIPPoolOptions o{*common::netip::ParsePrefix("198.18.0.1/16"), 1000, {},
                              constant::FilterMode::FilterBlackList, false};
  c.FakeIPRange = *NewFakeIPPool(o);
  const auto port = Serve(c);
  Load(state, port, Queries("f", 1000));
  ReCreateServer("", nullptr, nullptr, nullptr);
}
BENCHMARK(BM_FakeIPAnswers)->UseRealTime()->MinTime(2);

void BM_CacheHitAnswers(benchmark::State& state) {
  // A long TTL: every answer after the first comes from the cache.
  dnstest::Dnsmasq upstream({"--address=/bench.test/127.0.0.1", "--local-ttl=3600"});
  if (!upstream.Ready()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  config::DNS c;
  c.Enable = true;
  c.NameServer.push_back(config::NameServer{});
  c.NameServer.back().Addr = upstream.Addr();
  const auto port = Serve(c);
  auto names = Queries("c", 16);
  // Warm the cache: the first answer of each name comes from dnsmasq.
  for (std::size_t i = 0; i < names.size(); ++i) (void)dnstest::Kdig(port, "c" + std::to_string(i) + ".bench.test", "A");
  Load(state, port, names);
  ReCreateServer("", nullptr, nullptr, nullptr);
}
BENCHMARK(BM_CacheHitAnswers)->UseRealTime()->MinTime(2);

void BM_FakeMappingsMemory(benchmark::State& state) {
  constexpr int kMappings = 100000;
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    component::fakeip::Options o;
    o.ipnet = *common::netip::ParsePrefix("198.18.0.1/15");
    o.size = kMappings;
    auto pool = *component::fakeip::Pool::New(o);
    for (int i = 0; i < kMappings; ++i) benchmark::DoNotOptimize(pool->Lookup("host" + std::to_string(i) + ".example.com"));
    const auto after = mallinfo2().uordblks;
    state.counters["bytes"] = static_cast<double>(after - before);
    state.counters["bytes_per_mapping"] = static_cast<double>(after - before) / kMappings;
  }
}
BENCHMARK(BM_FakeMappingsMemory)->Iterations(2);

}  // namespace
}  // namespace zentra::dns
