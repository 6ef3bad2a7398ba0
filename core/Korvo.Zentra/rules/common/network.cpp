/*
 * Turns a network name into a rule by comparing its upper-cased form, so "Udp" gives the UDP rule,
 * while "all" or an empty payload fails.
 */
#include "rules/common/network.h"

#include "common/strings/strings.h"

namespace zentra::rules::common {

Result<RulePtr> NewNetworkType(const std::string& payload, const std::string& adapter) {
  const std::string up = zentra::common::strings::Upper(payload);
  if (up == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, adapter);
  if (up == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, adapter);
  return Fail(Error("unsupported network type, only TCP/UDP"));
}

}  // namespace zentra::rules::common
