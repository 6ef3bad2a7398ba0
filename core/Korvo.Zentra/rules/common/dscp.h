#pragma once
// Rule on the DSCP value of the traffic.

#include <string>

#include "rules/common/base.h"

namespace zentra::rules::common {

class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<std::uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override {
    return {ranges_.Check(m.DSCP), adapter_};
  }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  utils::IntRanges<std::uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

/// Ranges of 0..63; "*" matches everything. A larger bound fails with
/// "DSCP couldn't be negative or exceed 63".
Result<RulePtr> NewDSCP(const std::string& payload, const std::string& adapter);
}  // namespace zentra::rules::common
