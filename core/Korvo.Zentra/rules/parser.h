#pragma once
// Builds a rule object from the pieces of a rule line, through the table of
// rule keywords.

#include <string>
#include <vector>

#include "rules/common/base.h"

namespace zentra::rules {

/// Builds the rule of `type` (already upper case). `subRules` is needed only
/// by "SUB-RULE". Unknown keywords fail with "unsupported rule type: %s", a
/// missing payload with "missing subsequent parameters: %s"; constructor
/// errors pass through unchanged.
Result<common::RulePtr> ParseRule(const std::string& type, const std::string& payload,
                                  const std::string& target,
                                  const std::vector<std::string>& params,
                                  const common::SubRuleMapPtr& subRules);

}  // namespace zentra::rules
