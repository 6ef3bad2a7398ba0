// Rule providers, sub-rules and rules.

#include <algorithm>

#include "config/parser.h"
#include "rules/common/base.h"
#include "rules/logic/logic.h"

namespace zentra::config {
namespace {

Result<void> VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                             std::vector<std::string> path) {
  path.push_back(name);
  const auto& list = table.at(name);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->RuleType() != constant::RuleType::SubRules) continue;
    std::string callee = list[i]->Adapter();
    if (!table.contains(callee)) return Fail(Errorf("sub-rule[{}:{}] error: [{}] not found", i, name, callee));
    if (std::find(path.begin(), path.end(), callee) != path.end()) {
      std::string chain;
      for (const auto& p : path) chain += p + "->";
      return Fail(Errorf("sub-rule error: circular references [{}]", chain + callee));
    }
    if (auto r = VerifySubRuleCircularReferences(callee, table, path); !r) return r;
  }
  return {};
}

}  // namespace

Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw) {
  const Services& svc = GetServices();
  svc.SetRuleProviderTunnel();
  RuleProviderTable out;
  if (!raw.RuleProvider) return out;
  for (const auto& [name, m] : *raw.RuleProvider) {
    auto p = svc.ParseRuleProvider(name, m, svc.ParseRule);
    if (!p) return Fail(p.error());
    out[name] = std::move(*p);
  }
  return out;
}

Result<std::shared_ptr<SubRuleTable>> ParseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                                    const RuleProviderTable& providers) {
  auto table = std::make_shared<SubRuleTable>();
  if (!raw.SubRules) return table;
  for (const auto& [name, lines] : *raw.SubRules) (*table)[name];
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return Fail(Error("sub-rule name is empty"));
    auto rules = ParseRules(lines, proxies, providers, table, "sub-rules[" + name + "]");
    if (!rules) return Fail(rules.error());
    (*table)[name] = std::move(*rules);
    // The table's own SUB-RULEs must not own it (or a failed parse would
    // leak it): whoever installs the table keeps it alive.
    rules::logic::ReleaseSubRuleCycles(*table);
  }
  for (const auto& [name, lines] : *raw.SubRules)
    if (auto r = VerifySubRuleCircularReferences(name, *table, {}); !r) return Fail(r.error());
  return table;
}

Result<std::vector<RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                        const RuleProviderTable& providers,
                                        const std::shared_ptr<SubRuleTable>& subRules, std::string_view label) {
  const Services& svc = GetServices();
  std::shared_ptr<const SubRuleTable> view = subRules;
  std::vector<RulePtr> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::common::ParseRulePayload(line, true);
    if (p.target.empty()) return Fail(Errorf("{}[{}] [{}] error: format invalid", label, i, line));
    if (!proxies.contains(p.target)) {
      if (p.type != "SUB-RULE")
        return Fail(Errorf("{}[{}] [{}] error: proxy [{}] not found", label, i, line, p.target));
      if (!subRules || !subRules->contains(p.target))
        return Fail(Errorf("{}[{}] [{}] error: sub-rule [{}] not found", label, i, line, p.target));
    }
    auto rule = svc.ParseRule(p.type, p.payload, p.target, p.params, view);
    if (!rule) return Fail(Errorf("{}[{}] [{}] error: {}", label, i, line, rule.error().Text()));
    for (const auto& name : (*rule)->ProviderNames())
      if (!providers.contains(name))
        return Fail(Errorf("{}[{}] [{}] error: rule set [{}] not found", label, i, line, name));
    out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace zentra::config
