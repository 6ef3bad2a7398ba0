/*
 * Combines rules with AND, OR and NOT, and sends connections through named rule lists. NewLogic
 * splits the payload into parenthesised elements, has the supplied parser turn each into a rule,
 * and checks the count. Match then evaluates those rules in order and stops as soon as the result
 * is known. For a SUB-RULE the single element is a condition, and the adapter names the list to
 * walk if it holds.
 */
#include "rules/logic/logic.h"

#include <algorithm>

#include <fmt/format.h>

namespace zentra::rules::logic {

namespace {

// "(" followed later on the same line by ")".
bool HasGroup(std::string_view text) {
  // The bound is inclusive so that an empty last line ends the loop normally; lineEnd + 1 steps
  // past the newline.
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    auto open = line.find('(');
    if (open != std::string_view::npos && line.find(')', open + 1) != std::string_view::npos)
      return true;
    lineStart = lineEnd + 1;
  }
  return false;
}

}  // namespace

// Returns the outermost groups inside the wrapper, as offsets of their parentheses. In
// "((A,1),(B,2))" the pair 0 to 12 is the wrapper, and the results are 1 to 5 and 7 to 11.
Result<std::vector<Range>> FindElementRanges(std::string_view text) {
  if (!HasGroup(text)) return Fail(Error("payload format error"));

  std::vector<Range> open;
  std::vector<Range> closed;
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      // Elements parse recursively: the nesting is bounded before any of it is.
      if (open.size() >= kMaxNesting)
        return Fail(Errorf("logic rule nested deeper than {} levels at offset {}", kMaxNesting, i));
      // The index records opening order, since groups are closed innermost first.
      open.push_back({i, 0, index++});
    } else if (text[i] == ')') {
      if (open.empty()) return Fail(Error("missing '('"));
      Range r = open.back();
      open.pop_back();
      r.end = i;
      closed.push_back(r);
    }
  }
  if (!open.empty()) return Fail(Error("format error is missing )"));
  // The wrapper closes last but has index 0; sorting puts every group before the groups nested in
  // it.
  std::sort(closed.begin(), closed.end(),
            [](const Range& a, const Range& b) { return a.index < b.index; });

  // Groups come in order of their "(", and picked ones do not overlap: only
  // the last picked one can hold the next group.
  std::vector<Range> picked;
  for (const Range& r : closed) {
    // A group spanning the whole text is always taken as the wrapper, so a lone "(A,1)" yields no
    // elements while "((A,1))" yields one.
    if (r.start == 0 && r.end == text.size() - 1) continue;  // the wrapper
    if (picked.empty() || !r.containRange(picked.back().start, picked.back().end)) picked.push_back(r);
  }
  return picked;
}

Result<void> Logic::parsePayload(const std::string& text, const ParseRuleFunc& parse) {
  auto ranges = FindElementRanges(text);
  if (!ranges) return Fail(ranges.error());
  for (const Range& r : *ranges) {
    // Takes the text between the parentheses: for 1 to 5 that is three characters from offset 2,
    // "A,1".
    std::string inner = text.substr(r.start + 1, r.end - r.start - 1);
    auto pieces = common::ParseRulePayload(inner, false);
    if (pieces.type.empty()) return Fail(Errorf("[{}] format is error", inner));
    // Refusing SUB-RULE here keeps such rules at the top level of a list, which
    // ReleaseSubRuleCycles relies on.
    if (pieces.type == "MATCH" || pieces.type == "SUB-RULE")
      return Fail(Errorf("unsupported rule type [{}] on logic rule", pieces.type));
    // Elements get no adapter and no sub-rule table, because only their match flag is used. A
    // nested logic type comes back through this parser.
    auto rule = parse(pieces.type, pieces.payload, "", pieces.params, nullptr);
    if (!rule) return Fail(rule.error());
    rules_.push_back(std::move(*rule));
  }
  return {};
}

Result<RulePtr> NewLogic(const std::string& payload, const std::string& adapter,
                         constant::RuleType kind, SubRuleMapPtr subRules,
                         const ParseRuleFunc& parse) {
  auto logic = std::make_shared<Logic>(payload, adapter, kind, std::move(subRules));
  const bool sub = kind == constant::RuleType::SubRules;
  // A SUB-RULE condition such as "(A,1)" would be skipped as the wrapper, so it gets an extra pair
  // of parentheses.
  if (auto ok = logic->parsePayload(sub ? fmt::format("({})", payload) : payload, parse); !ok)
    return Fail(ok.error());
  // Match and Payload call rules_.front() without a check, so the count must be settled here.
  if (kind == constant::RuleType::NOT && logic->rules_.size() != 1)
    return Fail(Error("not rule must contain one rule"));
  if (sub && logic->rules_.size() != 1) return Fail(Error("Sub-Rule rule must contain one rule"));
  return logic;
}

Result<RulePtr> NewAND(const std::string& payload, const std::string& adapter,
                       const ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, constant::RuleType::AND, nullptr, parse);
}

Result<RulePtr> NewOR(const std::string& payload, const std::string& adapter,
                      const ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, constant::RuleType::OR, nullptr, parse);
}

Result<RulePtr> NewNOT(const std::string& payload, const std::string& adapter,
                       const ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, constant::RuleType::NOT, nullptr, parse);
}

Result<RulePtr> NewSubRule(const std::string& payload, const std::string& adapter,
                           SubRuleMapPtr subRules, const ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, constant::RuleType::SubRules, std::move(subRules), parse);
}

// AND stops at the first failure and OR at the first success, so later rules, and any lookups they
// would trigger, may not run. With no rules, AND matches and OR does not.
std::pair<bool, std::string> Logic::Match(Metadata& m, const RuleMatchHelper& h) const {
  switch (ruleType_) {
    case constant::RuleType::AND:
      for (const auto& r : rules_)
        if (!r->Match(m, h).first) return {false, adapter_};
      return {true, adapter_};
    case constant::RuleType::OR:
      for (const auto& r : rules_)
        if (r->Match(m, h).first) return {true, adapter_};
      return {false, adapter_};
    case constant::RuleType::NOT:
      if (!rules_.front()->Match(m, h).first) return {true, adapter_};
      return {false, adapter_};
    case constant::RuleType::SubRules:
      // The list is walked only if the condition holds, and the adapter then comes from the rule
      // that matched in the list.
      if (!rules_.front()->Match(m, h).first) return {false, adapter_};
      return matchSubRules(m, h, adapter_);
    default:
      return {false, adapter_};
  }
}

// Looking at the direct entries of each list is enough, since a SUB-RULE cannot sit inside another
// logic rule.
void ReleaseSubRuleCycles(const common::SubRuleMap& table) {
  for (const auto& [_, list] : table)
    for (const auto& r : list)
      if (r->RuleType() == constant::RuleType::SubRules)
        if (auto* logic = dynamic_cast<Logic*>(r.get())) logic->ReleaseSubRules();
}

std::pair<bool, std::string> Logic::matchSubRules(Metadata& m, const RuleMatchHelper& h,
                                                  const std::string& name) const {
  // The locked pointer keeps the table alive during the walk. A table that is gone or an unknown
  // name counts as no match.
  auto lists = lists_.lock();
  if (!lists) return {false, ""};
  auto it = lists->find(name);
  if (it == lists->end()) return {false, ""};
  for (const auto& r : it->second) {
    auto [ok, adapter] = r->Match(m, h);
    // A nested SUB-RULE whose list finds nothing also lands here, so the walk goes on with the
    // next rule.
    if (!ok) continue;
    if (r->RuleType() == constant::RuleType::SubRules) return matchSubRules(m, h, r->Adapter());
    return {true, std::move(adapter)};
  }
  return {false, ""};
}

std::string Logic::Payload() const {
  // Built on first use and kept; concurrent callers wait for the one build.
  std::call_once(payloadOnce_, [this] {
    auto element = [](const RulePtr& r) {
      // Elements are written as (type,payload), and nested logic rules expand through their own
      // Payload. Two elements a and b under AND give "(a && b)".
      return fmt::format("({},{})", constant::String(r->RuleType()), r->Payload());
    };
    switch (ruleType_) {
      case constant::RuleType::AND:
      case constant::RuleType::OR: {
        const char* sep = ruleType_ == constant::RuleType::AND ? " && " : " || ";
        std::string out = "(";
        for (std::size_t i = 0; i < rules_.size(); ++i) {
          if (i > 0) out += sep;
          out += element(rules_[i]);
        }
        payload_ = out + ")";
        break;
      }
      case constant::RuleType::NOT:
        payload_ = fmt::format("(!{})", element(rules_.front()));
        break;
      // A SUB-RULE leaves payload_ as it was.
      default:
        break;
    }
  });
  return payload_;
}

// Collects names in rule order, nested ones included, and keeps duplicates.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& r : rules_) {
    auto n = r->ProviderNames();
    names.insert(names.end(), n.begin(), n.end());
  }
  return names;
}

}  // namespace zentra::rules::logic
