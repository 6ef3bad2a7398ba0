#pragma once
// Rules on the inbound that accepted the connection: its kind, its name and
// the user it authenticated.

#include <string>
#include <vector>

#include "rules/common/base.h"

namespace zentra::rules::common {

class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

/// A text field of the inbound against a list of exact entries.
template <constant::RuleType Kind, std::string Metadata::*Field>
class InText final : public Base {
 public:
  InText(std::vector<std::string> entries, std::string adapter, std::string payload)
      : entries_(std::move(entries)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override {
    const std::string& v = m.*Field;
    for (const auto& e : entries_)
      if (e == v) return {true, adapter_};
    return {false, adapter_};
  }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return Kind; }

 private:
  std::vector<std::string> entries_;
  std::string adapter_;
  std::string payload_;
};

using InUser = InText<constant::RuleType::InUser, &Metadata::InUser>;
using InName = InText<constant::RuleType::InName, &Metadata::InName>;

/// Kinds joined by "/" ("SOCKS" for both SOCKS kinds), any letter case.
Result<RulePtr> NewInType(const std::string& payload, const std::string& adapter);
/// Users joined by "/", compared exactly.
Result<RulePtr> NewInUser(const std::string& payload, const std::string& adapter);
/// Listener names joined by "/", compared exactly.
Result<RulePtr> NewInName(const std::string& payload, const std::string& adapter);

}  // namespace zentra::rules::common
