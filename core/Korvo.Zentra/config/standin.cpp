/*
 * Supplies adapters and proxies that carry their configuration but cannot open a connection. An
 * adapter stores the type, name, options and providers it was given, and a proxy wraps it and
 * forwards the adapter calls to it. Code holding either one can get the stored record back through
 * AsRecorded, which looks through the wrapper. Operations that would need the network finish with
 * the same "no support" error, while plain queries return fixed or recorded values.
 */
#include "config/services.h"

#include <nlohmann/json.hpp>

#include "constant/adapters.h"

namespace zentra::config {
namespace {

using constant::AdapterType;
using constant::Metadata;
using context::Context;

Error NoSupport() { return Error("no support"); }

// An adapter that only remembers what it was made from.
class StandInAdapter final : public constant::ProxyAdapter, public RecordedAdapter {
 public:
  // These fields belong to the RecordedAdapter base, so they are assigned in the body; an
  // initializer list cannot name members of a base class.
  StandInAdapter(AdapterType t, std::string n, ValueMap o, std::vector<ProxyProviderPtr> p = {}) {
    type = t;
    name = std::move(n);
    options = std::move(o);
    providers = std::move(p);
  }
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const Context&, const Metadata&) override {
    // Being a coroutine, this delivers the error as the result of the awaited task, as the other
    // connection calls here do.
    co_return Fail(NoSupport());
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const Context&, constant::Dialer&, const Metadata&) override {
    co_return Fail(NoSupport());
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context&, const Metadata&) override {
    co_return Fail(NoSupport());
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const Context&, constant::Dialer&,
                                                               const Metadata&) override {
    co_return Fail(NoSupport());
  }
  Result<nlohmann::json> MarshalJSON() const override {
    // Just the type and name are reported; the recorded options and providers stay out of the
    // JSON.
    return nlohmann::json{{"type", std::string(constant::String(type))}, {"name", name}};
  }
  std::string Name() const override { return name; }
  constant::ProxyInfo GetProxyInfo() const override { return {}; }
  Task<Result<common::net::ConnPtr>> StreamConnContext(const Context&, common::net::ConnPtr,
                                                       const Metadata&) override {
    co_return Fail(NoSupport());
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::InvalidNet; }
  AdapterType Type() const override { return type; }
  // Null even when the recorded type is a group with providers, since no member is ever chosen
  // here.
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
};

// A proxy wrapper without health state: every test fails.
class StandInProxy final : public constant::Proxy {
 public:
  // The adapter must not be null: the forwarding calls below dereference it without a check.
  explicit StandInProxy(ProxyAdapterPtr a) : a_(std::move(a)) {}
  std::string Addr() const override { return a_->Addr(); }
  Result<void> Close() override { return a_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(const Context& c, const Metadata& m) override {
    // Hands back the adapter's own task instead of awaiting it, so the wrapper adds no coroutine
    // of its own.
    return a_->DialContext(c, m);
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const Context& c, constant::Dialer& d,
                                                        const Metadata& m) override {
    return a_->DialContextWithDialer(c, d, m);
  }
  bool IsL3Protocol(const Metadata& m) const override { return a_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& c, const Metadata& m) override {
    return a_->ListenPacketContext(c, m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const Context& c, constant::Dialer& d,
                                                               const Metadata& m) override {
    return a_->ListenPacketWithDialer(c, d, m);
  }
  Result<nlohmann::json> MarshalJSON() const override { return a_->MarshalJSON(); }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo GetProxyInfo() const override { return a_->GetProxyInfo(); }
  Task<Result<common::net::ConnPtr>> StreamConnContext(const Context& c, common::net::ConnPtr s,
                                                       const Metadata& m) override {
    return a_->StreamConnContext(c, std::move(s), m);
  }
  bool SupportUDP() const override { return a_->SupportUDP(); }
  bool SupportUOT() const override { return a_->SupportUOT(); }
  constant::NetWork SupportWithDialer() const override { return a_->SupportWithDialer(); }
  AdapterType Type() const override { return a_->Type(); }
  ProxyPtr Unwrap(const Metadata& m, bool touch) override { return a_->Unwrap(m, touch); }
  // The reference stays valid while this proxy lives, because the proxy shares ownership of the
  // adapter.
  constant::ProxyAdapter& Adapter() override { return *a_; }
  // Reported alive for any URL, yet with no history and kNoDelay as its last delay. Selection by
  // liveness therefore keeps it, while selection by delay sees 65535, the largest value.
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> GetDelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(std::string_view) const override { return constant::kNoDelay; }
  Task<Result<std::uint16_t>> URLTest(const Context&, std::string, constant::ExpectedStatus) override {
    co_return Fail(NoSupport());
  }

  // Not part of the Proxy interface; AsRecorded uses it after casting to this class.
  const ProxyAdapterPtr& Inner() const { return a_; }

 private:
  ProxyAdapterPtr a_;
};

}  // namespace

// The wrapper has to be tested first, as it is not a RecordedAdapter itself and the second cast
// would give null for it. The recursion peels one layer per call, so a proxy around another proxy
// also leads to the inner record. Any other adapter gives null. The returned pointer is borrowed
// and lasts only as long as the adapter does.
const RecordedAdapter* AsRecorded(const constant::ProxyAdapter& a) {
  if (const auto* p = dynamic_cast<const StandInProxy*>(&a)) return AsRecorded(*p->Inner());
  return dynamic_cast<const RecordedAdapter*>(&a);
}

std::string NameOf(const constant::ProxyAdapter& a) { return a.Name(); }
AdapterType TypeOf(const constant::ProxyAdapter& a) { return a.Type(); }
std::string NameOf(const constant::Proxy& p) { return p.Name(); }
AdapterType TypeOf(const constant::Proxy& p) { return p.Type(); }
// The cast selects the ProxyAdapter overload; without it this function would call itself without
// end.
const RecordedAdapter* AsRecorded(const constant::Proxy& p) { return AsRecorded(static_cast<const constant::ProxyAdapter&>(p)); }

ProxyAdapterPtr NewStandInAdapter(AdapterType type, std::string name, ValueMap options,
                                  std::vector<ProxyProviderPtr> providers) {
  return std::make_shared<StandInAdapter>(type, std::move(name), std::move(options), std::move(providers));
}

// The adapter may itself be a proxy, because Proxy derives from ProxyAdapter.
ProxyPtr NewStandInProxy(ProxyAdapterPtr adapter) { return std::make_shared<StandInProxy>(std::move(adapter)); }

}  // namespace zentra::config
