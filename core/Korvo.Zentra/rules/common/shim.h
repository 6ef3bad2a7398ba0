/*
 * Defines the interface that rules implement and the callbacks a match may request. A rule returns
 * a flag with an adapter name.
 */
#pragma once
// Stand-in for the shared rule contract until it lands on this branch.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "constant/metadata.h"
#include "constant/rule_type.h"

namespace zentra::constant {

// Either callback may be empty, so rules test it before calling.
struct RuleMatchHelper {
  std::function<void()> ResolveIP;
  std::function<void()> FindProcess;
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string Adapter() const = 0;
  // Metadata is mutable because callbacks may fill it during the match.
  virtual std::pair<bool, std::string> Match(Metadata& metadata,
                                             const RuleMatchHelper& helper) const = 0;
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

}  // namespace zentra::constant
