#pragma once
// Rule on the transport network: tcp or udp.

#include <string>

#include "rules/common/base.h"

namespace zentra::rules::common {

class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter)
      : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override {
    return {m.NetWork == network_, adapter_};
  }
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

/// "tcp" or "udp" in any letter case; anything else fails with
/// "unsupported network type, only TCP/UDP".
Result<RulePtr> NewNetworkType(const std::string& payload, const std::string& adapter);

}  // namespace zentra::rules::common
