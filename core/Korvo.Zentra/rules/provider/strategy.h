#pragma once
// The content of a rule provider, one kind per behaviour: an ordered list of
// classical rules, a succinct domain set, or a merged IP prefix set. A
// strategy is filled by one load and never changed once published.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes/reader.h"
#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "component/trie/domain_trie.h"
#include "constant/provider/interface.h"
#include "rules/common/base.h"

namespace zentra::rules::provider {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::provider::RuleBehavior;
using rules::common::ParseRuleFunc;

class Strategy : public constant::provider::RuleStrategy {
 public:
  virtual RuleBehavior Behavior() const = 0;
  /// Entries accepted (for a binary load: the count its header gives).
  virtual std::int64_t Count() const = 0;
  virtual void Reset() = 0;
  /// Adds one entry; a bad entry is skipped with a warning.
  virtual void Insert(const std::string& entry) = 0;
  virtual void FinishInsert() = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  /// Whether the binary form can fill this kind.
  virtual bool SupportsVkt() const { return false; }
  /// Fills from the binary form's payload; `count` is the header's count.
  virtual Result<void> FromVkt(::zentra::common::bytes::Reader& r, std::int64_t count);
};
using StrategyPtr = std::shared_ptr<Strategy>;

class ClassicalStrategy final : public Strategy {
 public:
  explicit ClassicalStrategy(ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  std::int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& entry) override;
  void FinishInsert() override {}
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  std::vector<constant::RulePtr> rules_;
  std::int64_t count_ = 0;
  ParseRuleFunc parse_;
};

class DomainStrategy final : public Strategy {
 public:
  DomainStrategy() { Reset(); }
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  std::int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& entry) override;
  void FinishInsert() override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  bool SupportsVkt() const override { return true; }
  Result<void> FromVkt(::zentra::common::bytes::Reader& r, std::int64_t count) override;
  /// The set; null before `FinishInsert` or when nothing was accepted.
  const component::trie::DomainSetPtr& Set() const { return set_; }

 private:
  std::int64_t count_ = 0;
  std::unique_ptr<component::trie::DomainTrie<component::trie::Empty>> trie_;
  component::trie::DomainSetPtr set_;
};

class IpCidrStrategy final : public Strategy {
 public:
  IpCidrStrategy() { Reset(); }
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  std::int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& entry) override;
  void FinishInsert() override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  bool SupportsVkt() const override { return true; }
  Result<void> FromVkt(::zentra::common::bytes::Reader& r, std::int64_t count) override;
  /// The merged ranges (for the TUN inbound's routes).
  std::vector<component::cidr::IpRange> ToIpCidr() const;
  const component::cidr::IpCidrSetPtr& Set() const { return set_; }

 private:
  std::int64_t count_ = 0;
  component::cidr::IpCidrSetPtr set_;
};

/// An empty strategy for the behaviour; null for an unknown one.
StrategyPtr NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse);

}  // namespace zentra::rules::provider
