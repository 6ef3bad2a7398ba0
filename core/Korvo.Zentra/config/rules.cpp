// Rule providers, sub-rules and rules.

#include <algorithm>
#include <unordered_set>

#include "config/parser.h"
#include "rules/common/base.h"
#include "rules/logic/logic.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"

namespace zentra::config {
namespace {

// Walks the SUB-RULE calls from `start` depth first with an explicit stack.
// A name whose calls were all walked without finding a cycle is `done` and
// never walked again, so shared callees ("diamonds") cost one visit each.
Result<void> VerifySubRuleCircularReferences(const std::string& start, const SubRuleTable& table,
                                             std::unordered_set<std::string>& done) {
  // `done` is shared between calls, so a start already reached from an earlier one returns at
  // once. `start` must be a key of `table`, since `at` throws otherwise.
  if (done.contains(start)) return {};
  struct Step {
    const std::string* name;
    std::size_t next = 0;
  };
  std::vector<Step> path{{&start}};
  std::unordered_set<std::string> on_path{start};
  while (!path.empty()) {
    Step& top = path.back();
    const auto& list = table.at(*top.name);
    // The list is exhausted without a cycle, so the name leaves the current path and becomes
    // `done`. `top` dangles after the pop, hence the `continue`.
    if (top.next == list.size()) {
      on_path.erase(*top.name);
      done.insert(*top.name);
      path.pop_back();
      continue;
    }
    // The index advances before the callee is walked, so the loop resumes at the next rule when
    // the callee is popped.
    const std::size_t i = top.next++;
    if (list[i]->RuleType() != constant::RuleType::SubRules) continue;
    // The callee can be absent here, because ParseRules accepts a target that is the name of a
    // proxy without looking it up among the sub-rules.
    auto callee = table.find(list[i]->Adapter());
    if (callee == table.end())
      return Fail(Errorf("sub-rule[{}:{}] error: [{}] not found", i, *top.name, list[i]->Adapter()));
    // Only a name still on the current path closes a cycle. If a calls b and b calls a, the path
    // holds a and b, and the message shows a->b->a.
    if (on_path.contains(callee->first)) {
      std::string chain;
      for (const auto& p : path) chain += *p.name + "->";
      return Fail(Errorf("sub-rule error: circular references [{}]", chain + callee->first));
    }
    if (done.contains(callee->first)) continue;
    on_path.insert(callee->first);
    path.push_back({&callee->first});
  }
  return {};
}

}  // namespace

Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw) {
  RuleProviderTable out;
  if (!raw.RuleProvider) return out;
  for (const auto& [name, m] : *raw.RuleProvider) {
    // The first provider that fails to parse ends the whole parse, and no partial table is
    // returned.
    auto p = rules::provider::ParseRuleProvider(name, m, rules::ParseRule);
    if (!p) return Fail(p.error());
    out[name] = std::move(*p);
  }
  return out;
}

Result<std::shared_ptr<SubRuleTable>> ParseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                                    const RuleProviderTable& providers) {
  auto table = std::make_shared<SubRuleTable>();
  if (!raw.SubRules) return table;
  // Every name is entered with an empty list before any line is parsed, so a SUB-RULE may point to
  // a list that is parsed later, or to its own; the latter is then caught as a cycle.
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
  // Cycles can only be judged once all lists are filled in, so this check runs after the parsing
  // loop.
  std::unordered_set<std::string> done;
  for (const auto& [name, lines] : *raw.SubRules)
    if (auto r = VerifySubRuleCircularReferences(name, *table, done); !r) return Fail(r.error());
  return table;
}

// Rules keep the order of their lines, and the first bad line fails the whole list. Errors carry
// the label and the zero-based line index, such as sub-rules[x][0]. `subRules` may be null, in
// which case a SUB-RULE can only pass with a target found in `proxies`.
Result<std::vector<RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                        const RuleProviderTable& providers,
                                        const std::shared_ptr<SubRuleTable>& subRules, std::string_view label) {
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
    auto rule = rules::ParseRule(p.type, p.payload, p.target, p.params, view);
    if (!rule) return Fail(Errorf("{}[{}] [{}] error: {}", label, i, line, rule.error().Text()));
    // The rule sets a rule refers to are asked of the built rule, so this check has to follow
    // ParseRule.
    for (const auto& name : (*rule)->ProviderNames())
      if (!providers.contains(name))
        return Fail(Errorf("{}[{}] [{}] error: rule set [{}] not found", label, i, line, name));
    out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace zentra::config
