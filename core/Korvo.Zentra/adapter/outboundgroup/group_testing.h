/*
 * Lets a test drive group code without a network or timers of its own. A test builds proxies,
 * hands them to a provider and passes that provider to a group; from then on it steers the group
 * by changing the proxies' delays or by replacing the provider's list, whose version number tells
 * the group that its cached members are stale. Calls coming back from the group are counted or
 * recorded, so the test can assert how often checks ran. Proxy health and the counters are
 * atomics, while the provider's list, version and registrations share one mutex.
 */
#pragma once
// Test doubles for groups: a proxy whose health, delay and dial outcome the
// test sets, and a provider over a list the test can replace.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/outbound/base.h"
#include "constant/enums.h"
#include "constant/provider/interface.h"

namespace zentra::adapter::outboundgroup::testing {

// Health is a single number, not one per URL: the URL arguments are ignored and a delay of 0 means
// dead. A new proxy therefore starts dead until SetDelay or a successful URLTest gives it a delay.
class FakeProxy final : public constant::Proxy {
 public:
  // The default type is not among those whose dial failures GroupBase ignores, so a failed dial
  // counts towards a health check unless the test passes another type such as Direct.
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::Socks5)
      : name_(std::move(name)), type_(type) {}

  /// Alive with this delay for every URL; 0 makes it dead.
  void SetDelay(std::uint16_t d) { delay_ = d; }
  // udp_ is a plain bool, unlike the atomics beside it, so set it before another thread can read
  // it.
  void SetUDP(bool on) { udp_ = on; }
  int Tests() const { return tests_.load(); }
  /// The delay the next URL tests report and record.
  void SetTestResult(std::uint16_t d) { test_result_ = d; }

  // Returning itself means AsSelectAble looks for the interface on this object, with no wrapped
  // adapter behind it.
  constant::ProxyAdapter& Adapter() override { return *this; }
  bool AliveForTestUrl(std::string_view) const override { return delay_ != 0; }
  std::vector<constant::DelayHistory> GetDelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  // A dead proxy reports kNoDelay instead of its stored 0, so 0 never reaches a caller as a very
  // fast delay.
  std::uint16_t LastDelayForTestUrl(std::string_view) const override {
    return delay_ == 0 ? constant::kNoDelay : delay_.load();
  }
  // Overwrites whatever SetDelay stored with the value from SetTestResult. With SetDelay(50) and
  // no test result set, one URLTest leaves the proxy dead, since test_result_ starts at 0.
  Task<Result<std::uint16_t>> URLTest(const context::Context&, std::string, constant::ExpectedStatus) override {
    tests_++;
    // A short wait, so that tests of one check overlap.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(kAwait);
    // Read after the wait, so a result set while the test is pending still takes effect.
    delay_ = test_result_.load();
    if (delay_ == 0) co_return Fail(Error("test failed"));
    co_return delay_.load();
  }
  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context&, const constant::Metadata&) override {
    co_return Fail(dial_error_);
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context&, constant::Dialer&,
                                                        const constant::Metadata&) override {
    co_return Fail(outbound::ErrNoSupport);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context&,
                                                            const constant::Metadata&) override {
    co_return Fail(dial_error_);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context&, constant::Dialer&,
                                                               const constant::Metadata&) override {
    co_return Fail(outbound::ErrNoSupport);
  }
  Result<nlohmann::json> MarshalJSON() const override { return nlohmann::json::object(); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo GetProxyInfo() const override { return {}; }
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context&, common::net::ConnPtr,
                                                       const constant::Metadata&) override {
    co_return Fail(outbound::ErrNoSupport);
  }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::InvalidNet; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  // Public so that a test can choose the failure. A text containing "connection refused" makes
  // GroupBase::OnDialFailed run its check at once, while the default text goes through the failure
  // counter.
  Error dial_error_{"dial failed"};

 private:
  std::string name_;
  constant::AdapterType type_;
  std::atomic<std::uint16_t> delay_{0};
  std::atomic<std::uint16_t> test_result_{0};
  std::atomic<int> tests_{0};
  bool udp_ = true;
};

// Health checks here only count; they leave the delays of the listed proxies as they are.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  // The default HTTP vehicle makes a group apply its filters to this list; VehicleType::Compatible
  // makes GroupBase::Collect take the list whole before exclusions.
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
               constant::provider::VehicleType vehicle = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), vehicle_(vehicle), proxies_(std::move(proxies)) {}

  /// Replaces the list and raises the version.
  void Replace(std::vector<constant::ProxyPtr> proxies) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(proxies);
    // Raised under the same lock as the swap. GroupBase compares versions to decide whether its
    // cache holds, so a list changed without this step would go unnoticed.
    version_++;
  }
  int Checks() const { return checks_.load(); }
  int Touches() const { return touches_.load(); }
  std::vector<std::string> Registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }

  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return vehicle_; }
  // Goes through Proxies(), which takes mu_; locking here as well would deadlock, because
  // std::mutex is not recursive.
  std::size_t Count() const override { return Proxies().size(); }
  Task<void> HealthCheck() override {
    checks_++;
    co_return;
  }
  std::string HealthCheckURL() const override { return url_; }
  std::vector<constant::ProxyPtr> Proxies() const override {
    std::lock_guard lock(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus, std::string filter,
                               std::uint32_t interval) override {
    std::lock_guard lock(mu_);
    // The expected status is not recorded. Url "u", filter "f" and interval 300 give "u f 300"; an
    // empty filter leaves two spaces in a row.
    registered_.push_back(url + " " + filter + " " + std::to_string(interval));
  }
  void Touch() override { touches_++; }
  std::uint32_t Version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }

  std::string url_;

 private:
  std::string name_;
  constant::provider::VehicleType vehicle_;
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> proxies_;
  std::vector<std::string> registered_;
  std::uint32_t version_ = 0;
  std::atomic<int> checks_{0};
  std::atomic<int> touches_{0};
};

}  // namespace zentra::adapter::outboundgroup::testing
