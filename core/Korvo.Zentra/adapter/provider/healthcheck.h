#pragma once
// The health check every proxy provider owns: URL tests of the provider's
// proxies against its own test URL and against the URLs groups register, on a
// timer, on demand and after list changes. Results land in each proxy's
// histories; nothing is returned.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/coro/asio.h"
#include "common/singledo/singledo.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace zentra::adapter::provider {

/// URL tests of one check that run at the same time, at most.
inline constexpr std::size_t kHealthCheckConcurrency = 10;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  using Clock = std::chrono::steady_clock;

  /// An empty URL means no timed checks and any status; a timeout of 0 means
  /// 5000 ms.
  static std::shared_ptr<HealthCheck> New(std::vector<constant::ProxyPtr> proxies, std::string url,
                                          std::int64_t timeout_ms, std::int64_t interval_s, bool lazy,
                                          constant::ExpectedStatus expected);
  ~HealthCheck();

  /// The timer loop: one check at once, then one per tick (skipped while lazy
  /// and untouched for an interval), until `Close`.
  Task<void> Process();
  /// One check of every URL; overlapping calls share one run, and a call
  /// within 1 s after a run ended returns at once.
  Task<void> Check();
  /// Marks the provider in use.
  void Touch() { last_touch_.store(Clock::now().time_since_epoch().count()); }
  /// Adds a group's test URL (and its name filter) to the checks; a provider
  /// without timed checks takes `interval_s`.
  void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expected, const std::string& filter,
                               std::uint32_t interval_s);
  /// Replaces the list to test.
  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  /// Ends the timer loop and every test in flight.
  void Close();

  const std::string& URL() const { return url_; }
  const constant::ExpectedStatus& ExpectedStatus() const { return expected_; }
  /// Seconds between timed checks; 0 for none.
  std::uint32_t Interval() const;
  bool Lazy() const { return lazy_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  /// The URLs groups registered, with the filter patterns of each.
  std::map<std::string, std::set<std::string>> ExtraFilters() const;
  /// The most URL tests that ran at once so far.
  std::size_t PeakConcurrency() const { return peak_.load(); }

 private:
  struct ExtraOption {
    constant::ExpectedStatus expected;
    std::set<std::string> filters;
  };
  HealthCheck() = default;
  Task<Result<bool>> Body();
  Task<void> Execute(std::string url, std::string id, const ExtraOption& option);
  Task<void> TestOne(constant::ProxyPtr proxy, std::string url, std::string id, constant::ExpectedStatus expected);

  context::Context ctx_ = context::Context::Background();
  context::CancelFunc cancel_;
  std::string url_;
  constant::ExpectedStatus expected_;
  std::chrono::milliseconds timeout_{5000};
  bool lazy_ = true;
  mutable std::mutex mu_;  // proxies_, extra_, interval_
  std::vector<constant::ProxyPtr> proxies_;
  std::map<std::string, ExtraOption> extra_;
  std::uint32_t interval_ = 0;
  std::atomic<Clock::rep> last_touch_{0};  // zero until the first touch
  common::singledo::Single<bool> single_{std::chrono::seconds(1)};
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> peak_{0};
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

}  // namespace zentra::adapter::provider
