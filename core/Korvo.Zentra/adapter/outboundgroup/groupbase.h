#pragma once
// What every proxy group shares: its members, collected from its providers
// through its filters and cached by the providers' versions; the URL test of
// all members; and the counting of dial failures that starts a health check
// of the providers when they pile up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adapter/outbound/base.h"
#include "common/coro/semaphore.h"
#include "constant/provider/interface.h"
#include "rules/common/regex.h"

namespace zentra::adapter::outboundgroup {

using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;
/// A member list; never edited once made, so callers may keep it.
using Members = std::shared_ptr<const std::vector<ProxyPtr>>;

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type{};
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::int64_t TestTimeout = 0;     ///< ms; 0 means 5000
  std::int64_t MaxFailedTimes = 0;  ///< 0 means 5
  std::vector<ProxyProviderPtr> Providers;
};

/// The backquote-separated patterns of a filter text, compiled in order; an
/// empty text gives none. A piece that does not compile fails with
/// "invalid filter `%s`: %w".
Result<std::vector<rules::common::Regex>> CompileFilters(const std::string& text);

/// The groups whose choice can be set by name: select, url-test, fallback.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  /// Chooses the member of exactly that name; "proxy not exist" otherwise.
  virtual Task<Result<void>> Set(std::string name) = 0;
  /// Stores the name without any check; "" clears a pin.
  virtual void ForceSet(std::string name) = 0;
};

/// The check a dial failure may start.
using CheckFunc = std::function<Task<void>()>;

class GroupBase : public outbound::Base, public constant::Group {
 public:
  /// Fails only when a filter or exclude-filter piece does not compile.
  static Result<GroupBaseOption> Validate(GroupBaseOption option);
  explicit GroupBase(GroupBaseOption option);

  /// The current members in order; never empty (a group whose filters leave
  /// nothing has the single member COMPATIBLE).
  Members GetProxies(bool touch) const;
  /// Marks every provider in use.
  void Touch() override;
  /// Tests every member (without touching): member name to delay; an empty
  /// result fails with "get delay: all proxies timeout".
  Task<Result<std::map<std::string, std::uint16_t>>> URLTest(const context::Context& ctx, std::string url,
                                                             constant::ExpectedStatus expected) override;
  const std::vector<ProxyProviderPtr>& Providers() const { return providers_; }

  /// The group's own JSON record, keys as each kind gives them.
  Result<nlohmann::json> MarshalJSON() const override;

 protected:
  /// Counts a failed dial of a member of kind `type`; may run `check`. Work
  /// runs on its own task on `executor`; the caller does not wait.
  void OnDialFailed(const asio::any_io_executor& executor, constant::AdapterType type, const Error& err,
                    CheckFunc check);
  /// Ends the failure window early.
  void OnDialSuccess();
  /// Health checks of every provider at once; one at a time per group.
  Task<void> HealthCheck();
  /// Dials through `member` and appends the group to the connection's chain.
  /// With a `check`, a failure is counted and so is a failed first write of
  /// a connection whose handshake is still pending.
  Task<Result<constant::ConnPtr>> DialThrough(ProxyPtr member, const context::Context& ctx,
                                              const constant::Metadata& m, CheckFunc check = {});
  /// The same for a packet connection (only the dial failure is counted).
  Task<Result<constant::PacketConnPtr>> ListenThrough(ProxyPtr member, const context::Context& ctx,
                                                      const constant::Metadata& m, CheckFunc check = {});
  /// The kind's own record keys; "type" is added by `MarshalJSON`.
  virtual void FillJSON(nlohmann::json& j) const = 0;
  /// Member names without touching (the "all" key).
  std::vector<std::string> MemberNames() const;

 private:
  Members Collect() const;
  std::shared_ptr<GroupBase> Self();

  std::vector<rules::common::Regex> filter_regs_;
  std::vector<rules::common::Regex> exclude_filter_regs_;
  std::optional<std::vector<std::string>> exclude_type_array_;
  std::vector<ProxyProviderPtr> providers_;

  common::coro::Semaphore failed_test_mux_{1};
  std::atomic<int> failed_times_{0};
  std::chrono::steady_clock::time_point failed_time_;  // under failed_test_mux_
  std::atomic<bool> failed_testing_{false};
  std::int64_t test_timeout_;
  std::int64_t max_failed_times_;

  mutable std::mutex get_proxies_mu_;
  mutable std::vector<std::uint32_t> provider_versions_;
  mutable Members provider_proxies_;
};

/// The member named `name` exactly, or null.
ProxyPtr FindByName(const std::vector<ProxyPtr>& members, const std::string& name);
/// `adapter` as a selectable group, or null.
SelectAble* AsSelectAble(constant::ProxyAdapter& adapter);

}  // namespace zentra::adapter::outboundgroup
