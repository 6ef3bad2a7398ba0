/*
 * Fills and queries the three kinds of rule content. A text load calls `Reset`, then `Insert` per
 * entry, then `FinishInsert`, which turns the collected domains into the searchable set or merges
 * the prefixes. A binary load calls `FromVkt` instead, which only the domain and IP kinds
 * implement. `Match` reads the finished content and changes none of it.
 */
#include "rules/provider/strategy.h"

#include "log/log.h"

namespace zentra::rules::provider {

Result<void> Strategy::FromVkt(::zentra::common::bytes::Reader&, std::int64_t) { return Fail(Error("invalid format")); }

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void ClassicalStrategy::Insert(const std::string& entry) {
  auto p = rules::common::ParseRulePayload(entry, false);
  // Refused before `parse_` is called, so a classical list cannot refer to other providers or
  // sub-rules.
  if (p.type == "MATCH" || p.type == "RULE-SET" || p.type == "SUB-RULE") {
    log::Warnln("parse classical rule [{}] error: unsupported rule type on classical rule-set: {}", entry, p.type);
    return;
  }
  // The target is empty because `Match` uses only the yes or no of each rule.
  auto r = parse_(p.type, p.payload, "", p.params, nullptr);
  if (!r) {
    log::Warnln("parse classical rule [{}] error: {}", entry, r.error().Text());
    return;
  }
  rules_.push_back(std::move(*r));
  ++count_;
}

bool ClassicalStrategy::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  for (const auto& r : rules_)
    if (r->Match(metadata, helper).first) return true;
  return false;
}

void DomainStrategy::Reset() {
  trie_ = std::make_unique<component::trie::DomainTrie<component::trie::Empty>>();
  set_.reset();
  count_ = 0;
}

void DomainStrategy::Insert(const std::string& entry) {
  // The trie is gone after `FinishInsert` or `FromVkt`, so a late insert starts a new one.
  if (!trie_) trie_ = std::make_unique<component::trie::DomainTrie<component::trie::Empty>>();
  if (entry.find('/') != std::string::npos || !trie_->Insert(entry, {})) {
    log::Warnln("invalid domain:[{}]", entry);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  // Without a trie there is nothing to build, so a repeated call keeps the existing set.
  if (trie_) set_ = component::trie::NewDomainSet(*trie_);
  trie_.reset();
}

bool DomainStrategy::Match(Metadata& metadata, const RuleMatchHelper&) const {
  if (!set_) return false;
  return set_->Has(metadata.SniffHost.empty() ? metadata.Host : metadata.SniffHost);
}

Result<void> DomainStrategy::FromVkt(::zentra::common::bytes::Reader& r, std::int64_t count) {
  auto set = component::trie::ReadDomainSetBin(r);
  // Returning here leaves the previous set and count untouched.
  if (!set) return Fail(set.error());
  set_ = std::move(*set);
  trie_.reset();
  count_ = count;
  return {};
}

void IpCidrStrategy::Reset() {
  set_ = std::make_shared<component::cidr::IpCidrSet>();
  count_ = 0;
}

void IpCidrStrategy::Insert(const std::string& entry) {
  if (auto r = set_->AddIpCidrForString(entry); !r) {
    log::Warnln("invalid Ipcidr:[{}]", entry);
    return;
  }
  ++count_;
}

void IpCidrStrategy::FinishInsert() {
  if (set_) (void)set_->Merge();
}

bool IpCidrStrategy::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  // Runs before `DstIP` is read, so an address the hook fills in is the one tested.
  if (helper.ResolveIP) helper.ResolveIP();
  return set_ != nullptr && set_->IsContain(metadata.DstIP);
}

Result<void> IpCidrStrategy::FromVkt(::zentra::common::bytes::Reader& r, std::int64_t count) {
  auto set = component::cidr::ReadIpCidrSet(r);
  if (!set) return Fail(set.error());
  set_ = std::move(*set);
  count_ = count;
  return {};
}

std::vector<component::cidr::IpRange> IpCidrStrategy::ToIpCidr() const {
  // Gives an empty list when there is no set.
  return set_ ? set_->ToIpRanges() : std::vector<component::cidr::IpRange>{};
}

StrategyPtr NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::Domain: return std::make_shared<DomainStrategy>();
    case RuleBehavior::IPCIDR: return std::make_shared<IpCidrStrategy>();
    case RuleBehavior::Classical: return std::make_shared<ClassicalStrategy>(parse);
  }
  return nullptr;
}

}  // namespace zentra::rules::provider
