#pragma once
// Rules that combine other rules: AND, OR, NOT, and SUB-RULE, which sends
// connections that meet its condition through a named list of rules. The
// payload is a list of parenthesised rule lines without targets, parsed by
// the rule-parse function handed in, so elements may nest.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rules/common/base.h"

namespace zentra::rules::logic {

using common::Metadata;
using common::ParseRuleFunc;
using common::RuleMatchHelper;
using common::RulePtr;
using common::SubRuleMapPtr;

/// The deepest nesting of parentheses a logic payload may have.
inline constexpr std::size_t kMaxNesting = 1000;

/// One parenthesised group of a payload while it is parsed.
struct Range {
  std::size_t start = 0;  // byte position of "("
  std::size_t end = 0;    // byte position of the matching ")"
  std::size_t index = 0;  // order of the "(" among all opening parentheses

  /// Whether the span (preStart, preEnd) lies strictly around this group.
  bool containRange(std::size_t preStart, std::size_t preEnd) const {
    return preStart < start && preEnd > end;
  }
};

class Logic final : public common::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType ruleType,
        SubRuleMapPtr subRules)
      : payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        ruleType_(ruleType),
        lists_(subRules),
        subRules_(std::move(subRules)) {}

  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper& h) const override;
  /// The canonical form for AND, OR and NOT ("((Domain,a.com) && (Network,tcp))"),
  /// built once; SUB-RULE keeps its payload as written.
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return ruleType_; }

  const std::vector<RulePtr>& Rules() const { return rules_; }

  /// Keeps only a weak reference to the sub-rule lists. A SUB-RULE stored in
  /// the very lists it walks would otherwise keep them alive for ever.
  void ReleaseSubRules() { subRules_.reset(); }

 private:
  friend Result<RulePtr> NewLogic(const std::string&, const std::string&, constant::RuleType,
                                  SubRuleMapPtr, const ParseRuleFunc&);
  Result<void> parsePayload(const std::string& text, const ParseRuleFunc& parse);
  std::pair<bool, std::string> matchSubRules(Metadata& m, const RuleMatchHelper& h,
                                             const std::string& name) const;

  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<RulePtr> rules_;
  std::weak_ptr<const common::SubRuleMap> lists_;
  SubRuleMapPtr subRules_;  // owning, unless released
  mutable std::once_flag payloadOnce_;
};

Result<RulePtr> NewAND(const std::string& payload, const std::string& adapter,
                       const ParseRuleFunc& parse);
Result<RulePtr> NewOR(const std::string& payload, const std::string& adapter,
                      const ParseRuleFunc& parse);
/// Fails with "not rule must contain one rule" unless there is one element.
Result<RulePtr> NewNOT(const std::string& payload, const std::string& adapter,
                       const ParseRuleFunc& parse);
/// `adapter` names the sub-rule list; the condition may be written without
/// the wrapping parentheses.
Result<RulePtr> NewSubRule(const std::string& payload, const std::string& adapter,
                           SubRuleMapPtr subRules, const ParseRuleFunc& parse);

/// Makes every SUB-RULE held in `table` refer to it weakly, so the table and
/// its rules are freed once its owners let go of it.
void ReleaseSubRuleCycles(const common::SubRuleMap& table);

/// The groups of a payload that are its elements, in order of their "(".
Result<std::vector<Range>> FindElementRanges(std::string_view text);

}  // namespace zentra::rules::logic
