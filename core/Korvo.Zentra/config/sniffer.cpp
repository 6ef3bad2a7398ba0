// Sniffer section and the mixed address and domain matcher lists.

#include "common/strings/strings.h"
#include "config/parser.h"
#include "log/log.h"
#include "rules/provider/rule_set.h"

namespace zentra::config {
namespace {

using constant::provider::RuleBehavior;

using common::strings::Lower;

// A "rule-set:" entry of a list: the named rule provider's matcher.
class RuleSetMatcher final : public IPMatcher, public DomainMatcher {
 public:
  // Only the name goes into the rule, not the provider that the parser looked up, so holding this
  // matcher does not hold that provider pointer.
  explicit RuleSetMatcher(const std::string& name) : name_(name), rule_(name, "", false, true) {}
  bool MatchIp(const common::netip::Addr& ip) const override { return rule_.MatchIp(ip); }
  bool MatchDomain(std::string_view host) const override { return rule_.MatchDomain(host); }
  std::string Describe() const override { return "rule-set:" + name_; }

 private:
  std::string name_;
  rules::provider::RuleSet rule_;
};

// The names after the first ":" of an entry, split at ",".
std::vector<std::string> NamesAfterColon(std::string_view entry) {
  // For "rule-set:a,b" the colon is at index 8, second becomes "a,b" and the result is {"a", "b"}.
  // Both callers check for a prefix that ends in a colon first, so the branch without one is only
  // a guard.
  auto colon = entry.find(':');
  std::string_view second = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
  // Anything from a second colon on is dropped: "geosite:cn:x" yields just "cn".
  second = second.substr(0, second.find(':'));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto c = second.find(',', start);
    // Pieces are neither trimmed nor skipped when empty, so "geoip:cn," yields "cn" and "", and a
    // space after a comma stays part of the name.
    out.emplace_back(second.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// Checks that a named provider exists and can serve the kind of list being parsed. The refused
// behavior is the opposite kind: IP lists refuse Domain providers and domain lists refuse IPCIDR
// ones. The expected text goes into the error and also picks the wording of the warning.
Result<RuleProviderPtr> FindRuleSet(const std::string& name, const RuleProviderTable& providers,
                                    RuleBehavior refused, std::string_view expected) {
  auto it = providers.find(name);
  if (it == providers.end()) return Fail(Errorf("not found rule-set: {}", name));
  RuleBehavior b = it->second->Behavior();
  if (b == refused)
    return Fail(Errorf("rule provider type error, except {},actual {}", expected, constant::provider::String(b)));
  // A classical provider is accepted with a warning, because just the rules of the wanted kind in
  // it can match.
  if (b == RuleBehavior::Classical)
    log::Warnln("{} provider is {}, only matching it contain {} rule", name, constant::provider::String(b),
                expected == "ipcidr" ? "ip" : "domain");
  return it->second;
}

// Upper-cases ASCII letters by hand, independent of the locale, so "tls", "Tls" and "TLS" all find
// the same type. An unlisted name gives nullopt, which ParseSniffer turns into an error.
std::optional<constant::sniffer::Type> SnifferType(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto t : {constant::sniffer::Type::TLS, constant::sniffer::Type::HTTP, constant::sniffer::Type::QUIC})
    if (upper == constant::sniffer::String(t)) return t;
  return std::nullopt;
}

}  // namespace

Result<IPMatcherPtr> ParseIPRuleSet(const std::string& name, std::string_view /*label*/,
                                    const RuleProviderTable& providers) {
  // The provider is looked up just for its checks; the matcher is then built from the name.
  auto p = FindRuleSet(name, providers, RuleBehavior::Domain, "ipcidr");
  if (!p) return Fail(p.error());
  return std::make_shared<RuleSetMatcher>(name);
}

Result<DomainMatcherPtr> ParseDomainRuleSet(const std::string& name, std::string_view /*label*/,
                                            const RuleProviderTable& providers) {
  auto p = FindRuleSet(name, providers, RuleBehavior::IPCIDR, "domain");
  if (!p) return Fail(p.error());
  return std::make_shared<RuleSetMatcher>(name);
}

Result<std::vector<IPMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& entries,
                                              std::shared_ptr<CIDRSet> set, std::string_view label,
                                              const RuleProviderTable& providers) {
  std::vector<IPMatcherPtr> out;
  for (const auto& e : entries) {
    // The lower-case copy serves just the prefix tests; names and networks are taken from the
    // entry as written.
    std::string lower = Lower(e);
    if (lower.find("geoip:") != std::string::npos) {
      for (const auto& code : NamesAfterColon(e)) {
        auto m = GetServices().NewGEOIP(code, std::string(label), false, false);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else if (lower.find("rule-set:") != std::string::npos) {
      for (const auto& name : NamesAfterColon(e)) {
        auto m = ParseIPRuleSet(name, label, providers);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      // Made on the first plain entry, so a list of only geoip or rule-set entries adds no set of
      // its own.
      if (!set) set = std::make_shared<CIDRSet>();
      if (auto r = set->Add(e); !r) return Fail(r.error());
    }
  }
  // A set that the caller had already filled is appended even when this list has no plain entries.
  // Merge runs once here, after the last Add and before the pointer is moved away.
  if (set && !set->Empty()) {
    set->Merge();
    out.push_back(std::move(set));
  }
  return out;
}

// Follows the same pattern as ParseIPCIDR, with geosite in place of geoip: named matchers first in
// entry order, then one set of the plain domains, which needs no merge step.
Result<std::vector<DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& entries,
                                                  std::shared_ptr<DomainSet> set, std::string_view label,
                                                  const RuleProviderTable& providers) {
  std::vector<DomainMatcherPtr> out;
  for (const auto& e : entries) {
    std::string lower = Lower(e);
    if (lower.find("geosite:") != std::string::npos) {
      for (const auto& code : NamesAfterColon(e)) {
        auto m = GetServices().NewGEOSITE(code, std::string(label));
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else if (lower.find("rule-set:") != std::string::npos) {
      for (const auto& name : NamesAfterColon(e)) {
        auto m = ParseDomainRuleSet(name, label, providers);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      if (!set) set = std::make_shared<DomainSet>();
      if (auto r = set->Insert(e); !r) return Fail(r.error());
    }
  }
  if (set && !set->Empty()) out.push_back(std::move(set));
  return out;
}

Result<SnifferConfig> ParseSniffer(const RawSniffer& raw, const RuleProviderTable& providers) {
  using Ranges = common::utils::IntRanges<std::uint16_t>;
  SnifferConfig s;
  s.Enable = raw.Enable;
  s.ForceDnsMapping = raw.ForceDnsMapping;
  s.ParsePureIp = raw.ParsePureIp;
  // A non-empty Sniff map takes over completely; the older Sniffing list and the shared Ports are
  // then not read at all.
  if (!raw.Sniff.empty()) {
    for (const auto& [name, cfg] : raw.Sniff) {
      auto ports = common::utils::NewUnsignedRangesFromList<std::uint16_t>(cfg.Ports);
      if (!ports) return Fail(ports.error());
      auto t = SnifferType(name);
      if (!t) return Fail(Errorf("not find the sniffer[{}]", name));
      // A protocol without its own OverrideDest takes the section-wide value. Names that differ
      // only in case share a key, so the one visited later replaces the earlier.
      s.Sniffers[*t] = SniffingSettings{cfg.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
    }
  } else {
    // value_or returns a copy, and binding it to a const reference keeps that copy alive through
    // the loop below.
    const auto& names = raw.Sniffing.value_or(std::vector<std::string>{});
    if (raw.Enable && !names.empty()) log::Warnln("Deprecated: Use Sniff instead");
    // Parsed once and before the loop, so a bad port list fails the section even when no names are
    // given.
    auto ports = common::utils::NewUnsignedRangesFromList<std::uint16_t>(raw.Ports);
    if (!ports) return Fail(ports.error());
    for (const auto& name : names) {
      auto t = SnifferType(name);
      if (!t) return Fail(Errorf("not find the sniffer[{}]", name));
      // Each sniffer gets its own copy of the ranges, since the parsed value is needed again for
      // the next name.
      s.Sniffers[*t] = SniffingSettings{raw.OverrideDest, Ranges(*ports)};
    }
  }
  static const std::vector<std::string> kNone;
  // The four lists are parsed whether or not sniffing is enabled, so a bad entry is reported in a
  // disabled section too. Each error is prefixed with its key, and the null set makes each list
  // start its own.
  auto force = ParseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", providers);
  if (!force) return Fail(Errorf("error in force-domain, error:{}", force.error()));
  s.ForceDomain = std::move(*force);
  auto src = ParseIPCIDR(raw.SkipSrcAddress.value_or(kNone), nullptr, "sniffer.skip-src-address", providers);
  if (!src) return Fail(Errorf("error in skip-src-address, error:{}", src.error()));
  s.SkipSrcAddress = std::move(*src);
  auto dst = ParseIPCIDR(raw.SkipDstAddress.value_or(kNone), nullptr, "sniffer.skip-dst-address", providers);
  if (!dst) return Fail(Errorf("error in skip-dst-address, error:{}", dst.error()));
  s.SkipDstAddress = std::move(*dst);
  auto skip = ParseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", providers);
  if (!skip) return Fail(Errorf("error in skip-domain, error:{}", skip.error()));
  s.SkipDomain = std::move(*skip);
  return s;
}

}  // namespace zentra::config
