/*
 * Declares five rule kinds that test a connection's host name and name the adapter to use. Each is
 * built through its factory, holds its prepared payload and adapter name, and does not change
 * afterwards. Match returns the adapter name next to the verdict even when the verdict is false,
 * so callers must check the bool first.
 */
#pragma once
// Rules on the connection's host name: exact, suffix, keyword, pattern and
// wildcard.

#include <string>

#include "rules/common/base.h"
#include "rules/common/regex.h"

namespace zentra::rules::common {

/// The host the domain kinds test: the sniffed host when there is one.
inline const std::string& RuleHost(const Metadata& m) {
  // The result refers into `m` and is valid only as long as `m` lives unchanged.
  return m.SniffHost.empty() ? m.Host : m.SniffHost;
}

// Matches when the whole host equals the payload; subdomains do not count.
class Domain final : public Base {
 public:
  Domain(const std::string& payload, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return domain_; }
  // The return type is qualified because inside the class the plain name RuleType means this
  // method.
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  // The normalized form, so Payload() may differ from the configured text: "BÜCHER.de" reads back
  // as "xn--bcher-kva.de".
  std::string domain_;
  std::string adapter_;
};

// Matches the domain itself and its subdomains, at label borders only.
class DomainSuffix final : public Base {
 public:
  DomainSuffix(const std::string& payload, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

// Matches when the keyword occurs anywhere in the host, across dots as well.
class DomainKeyword final : public Base {
 public:
  DomainKeyword(const std::string& payload, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

// Searches rather than matching in full: "^sniffed" accepts "sniffed.example.com", so a pattern
// needs its own ^ and $ to cover the whole host.
class DomainRegex final : public Base {
 public:
  // Takes a compiled expression, which leaves the failing step to NewDomainRegex.
  DomainRegex(Regex regex, std::string adapter)
      : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return regex_.Pattern(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  Regex regex_;
  std::string adapter_;
};

// Unlike its siblings, it looks at Metadata's Host and not at RuleHost.
class DomainWildcard final : public Base {
 public:
  DomainWildcard(const std::string& payload, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

RulePtr NewDomain(const std::string& payload, const std::string& adapter);
RulePtr NewDomainSuffix(const std::string& payload, const std::string& adapter);
RulePtr NewDomainKeyword(const std::string& payload, const std::string& adapter);
/// Compiled case-insensitively; a bad pattern fails with the engine's text.
Result<RulePtr> NewDomainRegex(const std::string& payload, const std::string& adapter);
// Returns a plain RulePtr, as no pattern is rejected at this point; only the regex factory reports
// errors.
RulePtr NewDomainWildcard(const std::string& payload, const std::string& adapter);

}  // namespace zentra::rules::common
