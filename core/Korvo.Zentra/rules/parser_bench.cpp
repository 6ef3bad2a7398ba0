// Rule-list walks as the tunnel does them: ask each rule in order until one
// matches.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "rules/parser.h"

namespace zentra::rules {
namespace {

// Each line must be a valid rule, since the result is dereferenced without a check. No sub-rule
// table is passed.
std::vector<common::RulePtr> Build(const std::vector<std::string>& lines) {
  std::vector<common::RulePtr> out;
  for (const auto& l : lines) {
    auto p = common::ParseRulePayload(l, true);
    out.push_back(*ParseRule(p.type, p.payload, p.target, p.params, nullptr));
  }
  return out;
}

// Returns the target of the first rule that matches, so order decides; an empty string means that
// none did.
std::string Walk(const std::vector<common::RulePtr>& rules, constant::Metadata& m) {
  for (const auto& r : rules) {
    auto [ok, adapter] = r->Match(m, {});
    if (ok) return adapter;
  }
  return {};
}

constant::Metadata Conn() {
  constant::Metadata m;
  m.Host = "cdn.static.example.org";
  m.DstIP = *common::netip::ParseAddr("203.0.113.9");
  m.DstPort = 443;
  m.SrcPort = 51000;
  m.InName = "mixed";
  return m;
}

void BM_Mixed50(benchmark::State& state) {
  std::vector<std::string> lines;
  // 49 lines over seven kinds give seven of each.
  for (int i = 0; i < 49; ++i) {
    switch (i % 7) {
      case 0: lines.push_back(fmt::format("DOMAIN,host{}.example.com,P", i)); break;
      case 1: lines.push_back(fmt::format("DOMAIN-SUFFIX,site{}.net,P", i)); break;
      case 2: lines.push_back(fmt::format("DOMAIN-KEYWORD,kw{},P", i)); break;
      case 3: lines.push_back(fmt::format("IP-CIDR,10.{}.0.0/16,P,no-resolve", i)); break;
      case 4: lines.push_back(fmt::format("DST-PORT,{}-{},P", 1000 + i, 1010 + i)); break;
      case 5: lines.push_back(fmt::format("DOMAIN-WILDCARD,*.w{}.example.com,P", i)); break;
      case 6:
        lines.push_back(fmt::format("AND,((NETWORK,udp),(DOMAIN-SUFFIX,and{}.com)),P", i));
        break;
    }
  }
  // Ends every walk: the 49 rules before it miss, so one iteration asks all 50.
  lines.push_back("MATCH,DIRECT");
  auto rules = Build(lines);
  auto m = Conn();
  for (auto _ : state) benchmark::DoNotOptimize(Walk(rules, m));
}
BENCHMARK(BM_Mixed50);

// No suffix fits the host and there is no final MATCH, so each iteration measures a full walk of
// 10000 misses.
void BM_DomainSuffix10000(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) lines.push_back(fmt::format("DOMAIN-SUFFIX,site{}.com,P", i));
  auto rules = Build(lines);
  auto m = Conn();
  for (auto _ : state) benchmark::DoNotOptimize(Walk(rules, m));
}
BENCHMARK(BM_DomainSuffix10000);

}  // namespace
}  // namespace zentra::rules
