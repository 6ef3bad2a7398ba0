#pragma once
// Rules on an address: inside a prefix (leading bits) or ending like a given
// address (trailing bits), of the destination or, with "src", the source.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/netip/addr.h"
#include "rules/common/base.h"

namespace zentra::rules::common {

/// Resolves the destination when the rule may, and picks the tested address.
const netip::Addr& RuleAddr(Metadata& m, const RuleMatchHelper& h, bool source,
                                    bool noResolve);

class IPCIDR final : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }

 private:
  friend Result<RulePtr> NewIPCIDR(const std::string&, const std::string&,
                                   std::initializer_list<std::function<void(IPCIDR&)>>);
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool);

  netip::Prefix ipnet_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool source);
IPCIDROption WithIPCIDRNoResolve(bool noResolve);

/// Fails with "payloadRule error" unless the payload is an IP prefix.
Result<RulePtr> NewIPCIDR(const std::string& payload, const std::string& adapter,
                          std::initializer_list<IPCIDROption> options);

class IPSuffix final : public Base {
 public:
  IPSuffix(const netip::Prefix& prefix, std::string payload, std::string adapter,
           bool source, bool noResolve);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }

 private:
  std::array<std::uint8_t, 16> ipBytes_{};
  std::size_t len_ = 0;
  int bits_ = 0;
  std::string payload_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

/// Fails with "payloadRule error" unless the payload is an IP prefix.
Result<RulePtr> NewIPSuffix(const std::string& payload, const std::string& adapter, bool source,
                            bool noResolve);

}  // namespace zentra::rules::common
