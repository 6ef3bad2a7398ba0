#pragma once
// What every rule kind shares: the empty base record, the split of a rule
// line into its pieces, the two parameters and the parse-function type that
// combining rules and rule sets are handed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "common/utils/ranges.h"
#include "constant/rule.h"

namespace zentra::rules::common {

namespace netip = ::zentra::common::netip;
namespace utils = ::zentra::common::utils;
using constant::Metadata;
using constant::Rule;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;

/// Named rule lists of a configuration ("sub-rules").
using SubRuleMap = std::unordered_map<std::string, std::vector<RulePtr>>;
using SubRuleMapPtr = std::shared_ptr<const SubRuleMap>;

/// The base of every rule kind: refers to no rule provider.
class Base : public Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

/// The shared payload failure "payloadRule error".
const Error& ErrPayload();

/// Builds a rule from (type, payload, target, parameters, sub-rule map).
using ParseRuleFunc = std::function<Result<RulePtr>(
    const std::string& type, const std::string& payload, const std::string& target,
    const std::vector<std::string>& params, const SubRuleMapPtr& subRules)>;

/// The pieces of one rule line.
struct RulePayload {
  std::string type;  // upper-cased
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

/// Splits a rule line at ",". With `needTarget` the target is taken from the
/// line (the configuration form); without, it stays empty (logic-rule
/// elements and rule sets). Never fails: an unusable line gives empty pieces.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

/// The "src" and "no-resolve" parameters; "src" implies no resolution.
struct RuleParams {
  bool source = false;
  bool noResolve = false;
};
RuleParams ParseParams(const std::vector<std::string>& params);

/// Splits at `sep` and trims white space from every entry.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep);

}  // namespace zentra::rules::common
