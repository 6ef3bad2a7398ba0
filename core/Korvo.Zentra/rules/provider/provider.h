#pragma once
// Rule providers: named rule lists loaded from a file, from an HTTP source
// that is refreshed, or from the configuration itself, holding classical
// rules, a domain set or an IP prefix set by their behaviour. A load always
// fills a fresh strategy and replaces the current one in one atomic swap, so
// a match in progress finishes on the content it started with.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/coro/asio.h"
#include "common/utils/callback_list.h"
#include "common/value/value.h"
#include "component/resource/fetcher.h"
#include "constant/provider/interface.h"
#include "rules/provider/parse.h"
#include "rules/provider/strategy.h"
#include "common/xsync/atomic_shared.h"

namespace zentra::rules::provider {

using constant::provider::RuleProvider;
using constant::provider::RuleProviderPtr;
using constant::provider::VehiclePtr;
using constant::provider::VehicleType;
using RuleProviderTable = std::map<std::string, RuleProviderPtr>;
using WallTime = std::chrono::system_clock::time_point;

/// What rule providers and the RULE-SET rule need of the running tunnel: its
/// current rule providers and the listeners of rule updates.
struct TunnelLink {
  std::function<std::shared_ptr<const RuleProviderTable>()> RuleProviders;
  ::zentra::common::utils::CallbackList<RuleProviderPtr>* RuleUpdates = nullptr;
};
/// Set once at start-up, before any provider is parsed (`hub::executor::Install()`).
void SetTunnel(TunnelLink link);
/// The provider of that name in the tunnel's current table, or null.
RuleProviderPtr FindRuleProvider(const std::string& name);

/// What both provider kinds share: the behaviour and the current strategy.
class BaseRuleProvider : public RuleProvider {
 public:
  constant::provider::RuleBehavior Behavior() const override { return behavior_; }
  std::size_t Count() const override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  std::shared_ptr<const constant::provider::RuleStrategy> Strategy() const override { return strategy_.load(); }
  /// The record the control API and the app show.
  virtual nlohmann::ordered_json MarshalJSON() const = 0;
  virtual WallTime UpdatedAt() const = 0;

 protected:
  explicit BaseRuleProvider(constant::provider::RuleBehavior b) : behavior_(b) {}
  void SetStrategy(std::shared_ptr<const provider::Strategy> s) { strategy_.store(std::move(s)); }

 private:
  constant::provider::RuleBehavior behavior_;
  zentra::common::xsync::AtomicShared<const provider::Strategy> strategy_;
};

/// A provider over a file or an HTTP source.
class RuleSetProvider final : public BaseRuleProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  /// Use `NewRuleSetProvider`.
  RuleSetProvider(constant::provider::RuleBehavior behavior, RuleFormat format);
  ~RuleSetProvider() override;

  Task<Result<void>> Initial() override;
  std::string Name() const override { return fetcher_->Name(); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->Type(); }
  nlohmann::ordered_json MarshalJSON() const override;
  WallTime UpdatedAt() const override { return fetcher_->UpdatedAt(); }
  /// Takes `bytes` as freshly fetched content.
  Task<Result<void>> SideUpdate(std::string bytes);
  /// Stops the refresh task and the file watcher.
  Result<void> Close();

  RuleFormat Format() const { return format_; }
  const VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }

 private:
  friend RuleProviderPtr NewRuleSetProvider(const std::string&, constant::provider::RuleBehavior, RuleFormat,
                                            std::chrono::nanoseconds, VehiclePtr, const ParseRuleFunc&,
                                            const std::vector<std::string>&, asio::any_io_executor);
  RuleFormat format_;
  std::optional<component::resource::Fetcher<StrategyPtr>> fetcher_;
};

/// A provider whose entries are written in the configuration.
class InlineProvider final : public BaseRuleProvider {
 public:
  InlineProvider(std::string name, constant::provider::RuleBehavior behavior, std::vector<std::string> payload,
                 const ParseRuleFunc& parse);

  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  /// Only stamps the time: the content never changes.
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  nlohmann::ordered_json MarshalJSON() const override;
  WallTime UpdatedAt() const override;
  const std::vector<std::string>& Payload() const { return payload_; }

 private:
  std::string name_;
  std::vector<std::string> payload_;
  std::atomic<WallTime::rep> updated_at_;
};

/// `Reset`, `Insert` of every non-empty entry, `FinishInsert`.
StrategyPtr RulesParseInline(const std::vector<std::string>& entries, StrategyPtr strategy);

/// A file or HTTP provider; `payload` (when given) is its content until the
/// first load. Its refresh and watcher run on `executor` (the worker pool
/// when none is given).
RuleProviderPtr NewRuleSetProvider(const std::string& name, constant::provider::RuleBehavior behavior,
                                   RuleFormat format, std::chrono::nanoseconds interval, VehiclePtr vehicle,
                                   const ParseRuleFunc& parse, const std::vector<std::string>& payload,
                                   asio::any_io_executor executor = {});
RuleProviderPtr NewInlineProvider(const std::string& name, constant::provider::RuleBehavior behavior,
                                  const std::vector<std::string>& payload, const ParseRuleFunc& parse);

/// Builds a provider from its configuration map: "type" ("file", "http",
/// "inline"), "behavior", "format", "path", "url", "proxy", "interval",
/// "size-limit", "payload". Paths must lie inside the safe paths.
Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const ::zentra::common::value::Map& options,
                                          const ParseRuleFunc& parse);

/// The provider record of either kind; null for other providers.
const BaseRuleProvider* AsRuleProvider(const RuleProvider& p);

}  // namespace zentra::rules::provider
