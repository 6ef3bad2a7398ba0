#pragma once
// The proxy wrapper: a `constant::Proxy` over one adapter, adding the alive
// flag, a delay history of the last 10 tests (overall and per test URL), the
// URL test, and the JSON record the app and the control API show.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "constant/adapters.h"

namespace zentra::adapter {

/// Records kept per history.
inline constexpr std::size_t kDelayHistoryLimit = 10;

/// The engine-wide unified-delay switch: URL tests measure a second request.
void SetUnifiedDelay(bool on);
/// Tests: the time-out of each request of a URL test (30 s).
void SetURLTestRequestTimeoutForTest(std::chrono::nanoseconds timeout);
bool UnifiedDelay();

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  constant::ProxyAdapter& Adapter() override { return *adapter_; }
  const constant::ProxyAdapterPtr& Shared() const { return adapter_; }
  bool Alive() const { return alive_.load(); }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> GetDelayHistory() const override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  std::uint16_t LastDelayForTestUrl(std::string_view url) const override;
  /// A HEAD request to `url` through the adapter; every outcome is recorded.
  Task<Result<std::uint16_t>> URLTest(const context::Context& ctx, std::string url,
                                      constant::ExpectedStatus expected) override;
  /// Adds one test result: the hook first, then both histories.
  void Record(const std::string& url, Result<std::uint16_t> delay, bool accepted);
  /// The adapter's record plus "history", "extra", "alive", "name" and the
  /// capability switches, keys in ascending order.
  Result<nlohmann::json> MarshalJSON() const override;

  // Adapter operations, forwarded unchanged.
  std::string Addr() const override { return adapter_->Addr(); }
  Result<void> Close() override { return adapter_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& c, const constant::Metadata& m) override {
    return adapter_->DialContext(c, m);
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& c, constant::Dialer& d,
                                                        const constant::Metadata& m) override {
    return adapter_->DialContextWithDialer(c, d, m);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& c,
                                                            const constant::Metadata& m) override {
    return adapter_->ListenPacketContext(c, m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& c, constant::Dialer& d,
                                                               const constant::Metadata& m) override {
    return adapter_->ListenPacketWithDialer(c, d, m);
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo GetProxyInfo() const override { return adapter_->GetProxyInfo(); }
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& c, common::net::ConnPtr s,
                                                       const constant::Metadata& m) override {
    return adapter_->StreamConnContext(c, std::move(s), m);
  }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::NetWork SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }

 private:
  // Dial, TLS for https, HEAD (twice with unified delay): the delay.
  Task<Result<std::uint16_t>> Exchange(const context::Context& ctx, const std::string& url,
                                       const constant::ExpectedStatus& expected, bool& accepted);

  struct UrlState {
    bool alive = true;
    std::deque<constant::DelayHistory> history;
  };

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  mutable std::mutex mu_;  // guards both histories
  std::deque<constant::DelayHistory> history_;
  std::map<std::string, UrlState, std::less<>> extra_;
};

/// Wraps an adapter: alive, with empty histories.
std::shared_ptr<Proxy> WrapProxyAdapter(constant::ProxyAdapterPtr adapter);

/// The destination of a test URL: host and port (80 for http, 443 for https,
/// else "<url> scheme not Support").
Result<constant::Metadata> URLToMetadata(std::string_view url);

}  // namespace zentra::adapter
