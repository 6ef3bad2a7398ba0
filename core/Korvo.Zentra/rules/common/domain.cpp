/*
 * Matches a connection's host against a stored name or pattern. Payloads are brought to their
 * comparable form once, in the constructors, while the host is compared as it arrives, so Match
 * does no case folding of its own. The factories at the end wrap each kind in a shared RulePtr.
 */
#include "rules/common/domain.h"

#include "component/wildcard/wildcard.h"
#include "rules/common/idna.h"

namespace zentra::rules::common {

Domain::Domain(const std::string& payload, std::string adapter)
    : domain_(NormalizeDomain(payload)), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> Domain::Match(Metadata& m, const RuleMatchHelper&) const {
  return {RuleHost(m) == domain_, adapter_};
}

DomainSuffix::DomainSuffix(const std::string& payload, std::string adapter)
    : suffix_(NormalizeDomain(payload)), adapter_(std::move(adapter)) {}

// A longer host must have a dot right before the suffix. For "example.com" (11 characters),
// "a.example.com" has '.' at index 13 - 11 - 1 = 1 and matches, while "myexample.com" has 'y'
// there and does not.
std::pair<bool, std::string> DomainSuffix::Match(Metadata& m, const RuleMatchHelper&) const {
  const std::string& h = RuleHost(m);
  bool ok = h == suffix_ || (h.size() > suffix_.size() && h.ends_with(suffix_) &&
                             h[h.size() - suffix_.size() - 1] == '.');
  return {ok, adapter_};
}

DomainKeyword::DomainKeyword(const std::string& payload, std::string adapter)
    : keyword_(NormalizeDomain(payload)), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> DomainKeyword::Match(Metadata& m, const RuleMatchHelper&) const {
  return {RuleHost(m).find(keyword_) != std::string::npos, adapter_};
}

std::pair<bool, std::string> DomainRegex::Match(Metadata& m, const RuleMatchHelper&) const {
  return {regex_.Search(RuleHost(m)), adapter_};
}

// Only lower-cased: "*.Bücher.de" is kept as "*.bücher.de", not in its xn-- form.
DomainWildcard::DomainWildcard(const std::string& payload, std::string adapter)
    : pattern_(ToLowerUnicode(payload)), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> DomainWildcard::Match(Metadata& m, const RuleMatchHelper&) const {
  // Tests m.Host directly, so a sniffed host has no effect here.
  return {component::wildcard::Match(pattern_, m.Host), adapter_};
}

RulePtr NewDomain(const std::string& payload, const std::string& adapter) {
  return std::make_shared<Domain>(payload, adapter);
}
RulePtr NewDomainSuffix(const std::string& payload, const std::string& adapter) {
  return std::make_shared<DomainSuffix>(payload, adapter);
}
RulePtr NewDomainKeyword(const std::string& payload, const std::string& adapter) {
  return std::make_shared<DomainKeyword>(payload, adapter);
}
Result<RulePtr> NewDomainRegex(const std::string& payload, const std::string& adapter) {
  // Compiling here lets a bad pattern be returned as an error before any rule object exists.
  auto re = Regex::Compile(payload, true);
  if (!re) return Fail(re.error());
  return std::make_shared<DomainRegex>(std::move(*re), adapter);
}
RulePtr NewDomainWildcard(const std::string& payload, const std::string& adapter) {
  return std::make_shared<DomainWildcard>(payload, adapter);
}

}  // namespace zentra::rules::common
