#pragma once
// The catch-all rule, normally the last of a list.

#include <string>

#include "rules/common/base.h"

namespace zentra::rules::common {

/// The catch-all: every connection matches.
class MatchAll final : public Base {
 public:
  explicit MatchAll(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata&, const RuleMatchHelper&) const override {
    return {true, adapter_};
  }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::MATCH; }

 private:
  std::string adapter_;
};

RulePtr NewMatch(const std::string& adapter);

}  // namespace zentra::rules::common
