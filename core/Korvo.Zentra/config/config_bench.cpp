/*
 * Times two stages of loading a large generated profile: turning YAML text into a RawConfig, and
 * turning its untyped proxy maps into a typed option struct. Both stages use the same profile, so
 * their times can be set side by side.
 */
#include <benchmark/benchmark.h>

#include "common/structure/structure.h"
#include "common/structure/fields.h"
#include "config/config.h"

namespace zentra::config {
namespace {

std::string BigProfile() {
  std::string s = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < 5000; ++i)
    s += fmt::format("  - {{name: p{0}, type: ss, server: 127.0.0.{1}, port: {2}, cipher: aes-128-gcm, password: pw{0}, udp: true}}\n",
                     i, i % 250 + 1, 1000 + i);
  s += "rules:\n";
  // The modulo keeps every target among the 5000 proxies, so rule 7000 points to p2000.
  for (int i = 0; i < 10000; ++i) s += fmt::format("  - DOMAIN-SUFFIX,host{}.example,p{}\n", i, i % 5000);
  return s;
}

void BM_DecodeProfile(benchmark::State& state) {
  // Built before the loop so that generating the text is not timed.
  const std::string profile = BigProfile();
  for (auto _ : state) {
    auto c = UnmarshalRawConfigYAML(profile);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecodeProfile)->Unit(benchmark::kMillisecond);

struct ShadowsocksOption {
  std::string Name, Server, Cipher, Password, Plugin;
  std::int64_t Port = 0;
  bool UDP = false, UDPOverTCP = false;
  std::string IPVersion, Interface;
  std::int64_t RoutingMark = 0;
  static const common::structure::FieldTable<ShadowsocksOption>& Fields() {
    using common::structure::F;
    // A function-local static, built on the first call and shared afterwards.
    static const common::structure::FieldTable<ShadowsocksOption> t{
        F<&ShadowsocksOption::Name>("Name", {{"proxy", "name"}}),
        F<&ShadowsocksOption::Server>("Server", {{"proxy", "server"}}),
        F<&ShadowsocksOption::Port>("Port", {{"proxy", "port"}}),
        F<&ShadowsocksOption::Password>("Password", {{"proxy", "password"}}),
        F<&ShadowsocksOption::Cipher>("Cipher", {{"proxy", "cipher"}}),
        F<&ShadowsocksOption::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
        F<&ShadowsocksOption::Plugin>("Plugin", {{"proxy", "plugin,omitempty"}}),
        F<&ShadowsocksOption::UDPOverTCP>("UDPOverTCP", {{"proxy", "udp-over-tcp,omitempty"}}),
        F<&ShadowsocksOption::IPVersion>("IPVersion", {{"proxy", "ip-version,omitempty"}}),
        F<&ShadowsocksOption::Interface>("Interface", {{"proxy", "interface-name,omitempty"}}),
        F<&ShadowsocksOption::RoutingMark>("RoutingMark", {{"proxy", "routing-mark,omitempty"}}),
    };
    return t;
  }
};

void BM_DecodeProxyOptions(benchmark::State& state) {
  // Decoded once outside the loop, leaving just the map-to-struct step in the timing.
  auto c = UnmarshalRawConfigYAML(BigProfile());
  for (auto _ : state) {
    for (const auto& m : c->Proxy) {
      ShadowsocksOption o;
      auto r = common::structure::ProxyDecoder().Decode(m, o);
      benchmark::DoNotOptimize(r);
    }
  }
  // Counts proxies, not passes: ten iterations give 50000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c->Proxy.size()));
}
BENCHMARK(BM_DecodeProxyOptions)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentra::config
