#pragma once
// Rules on the destination, source or inbound port against a set of ranges.

#include <string>

#include "rules/common/base.h"

namespace zentra::rules::common {

class Port final : public Base {
 public:
  Port(std::string adapter, std::string port, constant::RuleType ruleType,
       utils::IntRanges<std::uint16_t> ranges)
      : adapter_(std::move(adapter)),
        port_(std::move(port)),
        ruleType_(ruleType),
        portRanges_(std::move(ranges)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType ruleType_;
  utils::IntRanges<std::uint16_t> portRanges_;
};

/// `ruleType` is DstPort, SrcPort or InPort. An unreadable or empty ("*")
/// payload fails with "payloadRule error".
Result<RulePtr> NewPort(const std::string& payload, const std::string& adapter,
                        constant::RuleType ruleType);

}  // namespace zentra::rules::common
