/*
 * Parses a port list once, when the rule is built, so that matching only selects one port of the
 * connection and checks it.
 */
#include "rules/common/port.h"

namespace zentra::rules::common {

Result<RulePtr> NewPort(const std::string& payload, const std::string& adapter,
                        constant::RuleType ruleType) {
  auto ranges = utils::NewUnsignedRanges<std::uint16_t>(payload);
  if (!ranges) return Fail(Errorf("{}, {}", ErrPayload(), ranges.error()));
  // "*" parses to an empty set, which is refused here.
  if (ranges->empty()) return Fail(ErrPayload());
  return std::make_shared<Port>(adapter, payload, ruleType, std::move(*ranges));
}

std::pair<bool, std::string> Port::Match(Metadata& m, const RuleMatchHelper&) const {
  // Types other than SrcPort and InPort read the destination port.
  std::uint16_t port = ruleType_ == constant::RuleType::SrcPort  ? m.SrcPort
                       : ruleType_ == constant::RuleType::InPort ? m.InPort
                                                                 : m.DstPort;
  return {portRanges_.Check(port), adapter_};
}

}  // namespace zentra::rules::common
