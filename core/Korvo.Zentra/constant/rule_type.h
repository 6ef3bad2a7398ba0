/*
 * Numbers the kinds of routing rule and declares their conversion to text.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace zentra::constant {

/// The kind of a routing rule.
enum class RuleType : std::int64_t {
  // Values count up from 0, so inserting a kind shifts the number of every later one.
  Domain, DomainSuffix, DomainKeyword, DomainRegex, DomainWildcard, GeoSite, GeoIP, SrcGeoIP, IPASN,
  SrcIPASN, IPCIDR, SrcIPCIDR, IPSuffix, SrcIPSuffix, SrcPort, DstPort, InPort, DSCP, InUser, InName,
  InType, ProcessName, ProcessPath, ProcessNameRegex, ProcessPathRegex, RuleSet, Network, Uid, SubRules,
  MATCH, AND, OR, NOT,
};
std::string_view String(RuleType t);

}  // namespace zentra::constant
