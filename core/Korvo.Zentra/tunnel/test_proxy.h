/*
 * Wraps a bare proxy adapter as a `constant::Proxy`, so that it can stand in the tunnel's proxy
 * table without health checks. Dialing, packet listening and descriptive calls go straight to the
 * adapter, while questions about health get fixed answers: alive, no delay, empty histories. The
 * wrapper has no state of its own besides the shared adapter and an optional name.
 */
#pragma once
// For tests and benchmarks: a proxy with no health state around an adapter.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "constant/adapters.h"
#include "constant/enums.h"

namespace zentra::tunnel {

/// Forwards to the adapter; `name` (when given) replaces its name.
class TestProxy final : public constant::Proxy {
 public:
  // `a` must not be null, since the forwarding methods dereference it unchecked. An empty `name`
  // means the adapter's own name is used.
  TestProxy(constant::ProxyAdapterPtr a, std::string name = {}) : a_(std::move(a)), name_(std::move(name)) {}
  constant::ProxyAdapter& Adapter() override { return *a_; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> GetDelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(std::string_view) const override { return constant::kNoDelay; }
  // Fails without touching the network, so a caller that picks proxies by measured delay gets an
  // error here and not a number.
  Task<Result<std::uint16_t>> URLTest(const context::Context&, std::string, constant::ExpectedStatus) override {
    co_return Fail(Error("no test"));
  }
  std::string Addr() const override { return a_->Addr(); }
  // Leaves the adapter open: it is shared, and closing the wrapper does not close it.
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& c, const constant::Metadata& m) override {
    // Hands back the adapter's task without a coroutine frame in between. `c` and `m` are passed
    // on by reference, so the caller keeps them alive until the task is done.
    return a_->DialContext(c, m);
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& c, constant::Dialer& d,
                                                        const constant::Metadata& m) override {
    return a_->DialContextWithDialer(c, d, m);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return a_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& c,
                                                            const constant::Metadata& m) override {
    return a_->ListenPacketContext(c, m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& c, constant::Dialer& d,
                                                               const constant::Metadata& m) override {
    return a_->ListenPacketWithDialer(c, d, m);
  }
  Result<nlohmann::json> MarshalJSON() const override { return a_->MarshalJSON(); }
  std::string Name() const override { return name_.empty() ? a_->Name() : name_; }
  constant::ProxyInfo GetProxyInfo() const override { return a_->GetProxyInfo(); }
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& c, common::net::ConnPtr s,
                                                       const constant::Metadata& m) override {
    return a_->StreamConnContext(c, std::move(s), m);
  }
  bool SupportUDP() const override { return a_->SupportUDP(); }
  // Fixed to false whatever the adapter supports, unlike `SupportUDP` above.
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return a_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return a_->Type(); }
  // Null tells the caller that there is no inner proxy to go on to, as there would be for a group.
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  constant::ProxyAdapterPtr a_;
  std::string name_;
};

}  // namespace zentra::tunnel
