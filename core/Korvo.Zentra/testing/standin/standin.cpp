/*
 * Fills the function slots that configuration parsing calls to build adapters, proxies, groups,
 * providers and fake-IP pools with makers of objects that do no network work. `InstallStandIns`
 * does the filling, so it has to run before a parse reaches those slots. What a parse then makes
 * keeps the name, type, options and providers it was given, and `AsRecorded` leads from a proxy
 * back through its wrapper to that record. The general settings a parse changes for a while live
 * in one mutex-guarded state, which the update slot writes and the loader and matcher slots read.
 */
#include "testing/standin/standin.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/slots.h"
#include "adapter/registry/registry.h"
#include "adapter/slots.h"
#include "config/parser.h"
#include "constant/adapters.h"
#include "dns/slots.h"
#include "hub/executor/slots.h"

namespace zentra::config {
namespace {

using constant::AdapterType;
using constant::Metadata;
using context::Context;

Error NoSupport() { return Error("no support"); }

// An adapter that only remembers what it was made from.
class StandInAdapter final : public constant::ProxyAdapter, public RecordedAdapter {
 public:
  // The fields are assigned in the body because they are inherited: a constructor's initializer
  // list can't name members of a base class.
  StandInAdapter(AdapterType t, std::string n, ValueMap o, std::vector<ProxyProviderPtr> p = {}) {
    type = t;
    name = std::move(n);
    options = std::move(o);
    providers = std::move(p);
  }
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  // The refusal comes as the failed `Result` of the awaited task, not as an exception, so callers
  // take their ordinary error path. The other dialing and listening methods do the same.
  Task<Result<constant::ConnPtr>> DialContext(const Context&, const Metadata&) override {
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
  // Only the type and the name go into the JSON. The options and providers are reached through
  // `AsRecorded`.
  Result<nlohmann::json> MarshalJSON() const override {
    return nlohmann::json{{"type", std::string(constant::String(type))}, {"name", name}};
  }
  std::string Name() const override { return name; }
  constant::ProxyInfo GetProxyInfo() const override { return {}; }
  Task<Result<common::net::ConnPtr>> StreamConnContext(const Context&, common::net::ConnPtr,
                                                       const Metadata&) override {
    co_return Fail(NoSupport());
  }
  // Says yes although opening a packet connection fails: code that only asks about the capability
  // goes on, and the error comes when it listens.
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::InvalidNet; }
  AdapterType Type() const override { return type; }
  // Null for group types as well: a group made here records its providers but never picks a
  // member.
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
};

// A proxy wrapper without health state: every test fails.
class StandInProxy final : public constant::Proxy {
 public:
  // Shares ownership of the adapter, which must not be null: the forwarding methods dereference it
  // without a check.
  explicit StandInProxy(ProxyAdapterPtr a) : a_(std::move(a)) {}
  std::string Addr() const override { return a_->Addr(); }
  Result<void> Close() override { return a_->Close(); }
  // Hands back the adapter's own task instead of awaiting it in a second coroutine. The context
  // and metadata pass through as references, so the caller keeps them alive until the task is
  // done.
  Task<Result<constant::ConnPtr>> DialContext(const Context& c, const Metadata& m) override {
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
  constant::ProxyAdapter& Adapter() override { return *a_; }
  // A fixed answer, not tied to `URLTest`: the proxy still counts as alive after a test failed,
  // and its last delay stays `kNoDelay`.
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> GetDelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(std::string_view) const override { return constant::kNoDelay; }
  Task<Result<std::uint16_t>> URLTest(const Context&, std::string, constant::ExpectedStatus) override {
    co_return Fail(NoSupport());
  }

  // Not part of the `Proxy` interface, so a caller needs the concrete type first; `AsRecorded`
  // gets it with a `dynamic_cast`.
  const ProxyAdapterPtr& Inner() const { return a_; }

 private:
  ProxyAdapterPtr a_;
};

// A provider known by its name and kind; it loads nothing and never fails.
class StandInProvider final : public ProxyProvider {
 public:
  StandInProvider(std::string n, constant::provider::VehicleType v, std::vector<ProxyPtr> p)
      : name_(std::move(n)), vehicle_(v), proxies_(std::move(p)) {}
  // Succeeds without touching the proxies: the list given to the constructor is the one `Count`
  // and `Proxies` report before and after this call, and likewise after `Update`.
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return vehicle_; }
  std::size_t Count() const override { return proxies_.size(); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  // The returned vector is a copy, but its pointers share the same proxies, so two calls give
  // identical objects.
  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::ExpectedStatus, std::string, std::uint32_t) override {}
  void Touch() override {}
  // Stays 0, in line with a proxy list that never changes: a caller comparing versions sees no
  // update.
  std::uint32_t Version() const override { return 0; }

 private:
  std::string name_;
  constant::provider::VehicleType vehicle_;
  std::vector<ProxyPtr> proxies_;
};

// A rule provider known by its name, vehicle and behaviour; it matches nothing.
class StandInRuleProvider final : public RuleProvider {
 public:
  StandInRuleProvider(std::string n, constant::provider::VehicleType v, constant::provider::RuleBehavior b)
      : name_(std::move(n)), vehicle_(v), behavior_(b) {}
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return vehicle_; }
  constant::provider::RuleBehavior Behavior() const override { return behavior_; }
  // Zero rules, in keeping with `Match`, which is false for any metadata and leaves the metadata
  // as it was.
  std::size_t Count() const override { return 0; }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return false; }
  std::shared_ptr<const constant::provider::RuleStrategy> Strategy() const override { return nullptr; }

 private:
  std::string name_;
  constant::provider::VehicleType vehicle_;
  constant::provider::RuleBehavior behavior_;
};

// Keeps its own copy of the options it was made with, so a test can check what the parser passed
// on. The reference from `Options` is valid as long as the pool lives.
class StandInFakeIPPool final : public FakeIPPool {
 public:
  explicit StandInFakeIPPool(FakeIPPoolOptions o) : o_(std::move(o)) {}
  const FakeIPPoolOptions& Options() const override { return o_; }

 private:
  FakeIPPoolOptions o_;
};

// The string under `key`. A missing key and a value of another type both read as empty, so `name:
// 5` gives the same result as no name at all; callers that must tell them apart look the key up
// themselves.
std::string Text(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v == nullptr) return {};
  if (const auto* s = v->Get<std::string>()) return *s;
  return {};
}

// The settings a parse puts in force for its duration, as far as this
// package keeps them.
struct GeneralState {
  // Guards both strings. The update slot also holds it while it reads and sets the geodata mode,
  // so the three settings change together.
  std::mutex mu;
  std::string loader = "memconservative";
  std::string matcher = "succinct";
};
// Made on first use and deliberately never destroyed, so a restore function that runs during
// static destruction still finds a live mutex and strings.
GeneralState& State() {
  static GeneralState* s = new GeneralState;
  return *s;
}

std::string BuiltinName(AdapterType t) {
  switch (t) {
    case AdapterType::Direct: return "DIRECT";
    case AdapterType::Reject: return "REJECT";
    case AdapterType::RejectDrop: return "REJECT-DROP";
    case AdapterType::Compatible: return "COMPATIBLE";
    case AdapterType::Pass: return "PASS";
    default: return std::string(constant::String(t));
  }
}

// Adapter types of the group kinds by their "type" text.
AdapterType GroupType(std::string_view t) {
  // Any text not listed gives `Selector`, a missing or misspelled type included; no error is
  // raised here.
  if (t == "url-test") return AdapterType::URLTest;
  if (t == "fallback") return AdapterType::Fallback;
  if (t == "load-balance") return AdapterType::LoadBalance;
  if (t == "relay") return AdapterType::Relay;
  return AdapterType::Selector;
}

}  // namespace

const RecordedAdapter* AsRecorded(const constant::ProxyAdapter& a) {
  if (const auto* p = dynamic_cast<const StandInProxy*>(&a)) return AsRecorded(*p->Inner());
  return dynamic_cast<const RecordedAdapter*>(&a);
}

// The cast picks the overload for adapters. Without it the call would resolve to this same
// function and never end.
const RecordedAdapter* AsRecorded(const constant::Proxy& p) { return AsRecorded(static_cast<const constant::ProxyAdapter&>(p)); }

ProxyAdapterPtr NewStandInAdapter(AdapterType type, std::string name, ValueMap options,
                                  std::vector<ProxyProviderPtr> providers) {
  return std::make_shared<StandInAdapter>(type, std::move(name), std::move(options), std::move(providers));
}

ProxyPtr NewStandInProxy(ProxyAdapterPtr adapter) { return std::make_shared<StandInProxy>(std::move(adapter)); }

ProxyProviderPtr NewStandInProvider(const std::string& name, constant::provider::VehicleType vehicle,
                                    std::vector<ProxyPtr> proxies) {
  return std::make_shared<StandInProvider>(name, vehicle, std::move(proxies));
}

RuleProviderPtr NewStandInRuleProvider(const std::string& name, constant::provider::VehicleType vehicle,
                                       constant::provider::RuleBehavior behavior) {
  return std::make_shared<StandInRuleProvider>(name, vehicle, behavior);
}

void InstallStandIns() {
  using VT = constant::provider::VehicleType;
  namespace group = adapter::outboundgroup::slots;
  namespace provider = adapter::provider::slots;
  // Built-ins come back as bare adapters with empty options; wrapping them in a proxy is left to
  // the caller.
  adapter::slots::NewBuiltin.Fill([](AdapterType t) -> ProxyAdapterPtr {
    return NewStandInAdapter(t, BuiltinName(t), ValueMap{});
  });
  adapter::slots::NewProxy.Fill([](ProxyAdapterPtr a) -> ProxyPtr { return NewStandInProxy(std::move(a)); });
  adapter::slots::ParseProxy.Fill([](const ValueMap& m) -> Result<ProxyPtr> {
    const Value* type = m.Find("type");
    if (type == nullptr) return Fail(Error("missing type"));
    if (const auto* keyword = type->Get<std::string>()) {
      // A registered type is built by its real builder, so its option errors reach the caller
      // unchanged.
      if (auto build = adapter::registry::Types().Find(*keyword)) {
        auto a = (*build)(m);
        if (!a) return Fail(a.error());
        // Wraps through the slot rather than by a direct call, so whatever fills `NewProxy` also
        // decides the wrapper here.
        return adapter::slots::NewProxy(std::move(*a));
      }
    }
    // A type that is not registered stands in, keeping its options.
    auto a = NewStandInAdapter(AdapterType::Direct, Text(m, "name"), m);
    // The recorded type is `Direct` whatever the text said; the text itself is still in the
    // options under "type".
    return NewStandInProxy(std::move(a));
  });
  provider::ParseProxyProvider.Fill([](const std::string& name, const ValueMap& m) -> Result<ProxyProviderPtr> {
    std::string t = Text(m, "type");
    // Anything but "http" and "inline" counts as a file, an absent type included. The provider
    // starts with no proxies, as nothing is loaded.
    VT v = t == "http" ? VT::HTTP : t == "inline" ? VT::Inline : VT::File;
    return NewStandInProvider(name, v, {});
  });
  group::ParseProxyGroup.Fill([](const ValueMap& m, const ProxyTable& proxies, ProviderTable& providers,
                                 const Names&, const Names&) -> Result<ProxyAdapterPtr> {
    std::vector<ProxyProviderPtr> use;
    // These names are only checked against the table, not resolved: the group keeps them as text
    // in its options. A missing key, or one that holds no list, is passed over.
    if (const Value* v = m.Find("proxies"); v != nullptr && v->Get<common::value::List>() != nullptr) {
      for (const auto& e : *v->Get<common::value::List>()) {
        const auto* n = e.Get<std::string>();
        // An entry that is not a string fails too, with an empty name: the list `[7]` gives "''
        // not found".
        if (n == nullptr || !proxies.contains(*n))
          return Fail(Errorf("'{}' not found", n ? *n : std::string()));
      }
    }
    if (const Value* v = m.Find("use"); v != nullptr && v->Get<common::value::List>() != nullptr) {
      for (const auto& e : *v->Get<common::value::List>()) {
        const auto* n = e.Get<std::string>();
        // A non-string entry is mapped to `end()`, so it shares the error path of an unknown name.
        auto it = n ? providers.find(*n) : providers.end();
        if (it == providers.end()) return Fail(Errorf("'{}' not found", n ? *n : std::string()));
        // Providers are kept in the order listed, and one named twice is recorded twice.
        use.push_back(it->second);
      }
    }
    return NewStandInAdapter(GroupType(Text(m, "type")), Text(m, "name"), m, std::move(use));
  });
  provider::NewCompatibleProvider.Fill([](const std::string& name, std::vector<ProxyPtr> proxies,
                                          const HealthCheckOptions&) -> Result<ProxyProviderPtr> {
    if (proxies.empty()) return Fail(Error("provider need one proxy at least"));
    return NewStandInProvider(name, VT::Compatible, std::move(proxies));
  });
  group::NewSelector.Fill([](const std::string& name, std::vector<ProxyProviderPtr> providers) -> ProxyAdapterPtr {
    return NewStandInAdapter(AdapterType::Selector, name, ValueMap{}, std::move(providers));
  });
  // For IPv4, with 32 address bits, a /30 leaves 2 host bits and passes, while a /31 leaves 1 and
  // is refused. Validity is tested first, so the bit count is taken only from a valid range.
  dns::slots::NewFakeIPPool.Fill([](const FakeIPPoolOptions& o) -> Result<FakeIPPoolPtr> {
    // A range must leave room for at least one address beside network and broadcast.
    if (!o.Range.IsValid() || o.Range.Addr().BitLen() - o.Range.Bits() < 2)
      return Fail(Error("ipnet don't have valid ip"));
    return std::make_shared<StandInFakeIPPool>(o);
  });
  namespace executor = hub::executor::slots;
  // Saves the settings in force, applies those of `g` and returns the function that puts the old
  // ones back. Nothing restores them unless the caller runs it, and nested updates have to be
  // undone in reverse order, as each puts back its own snapshot. The lock is released on return,
  // so the slots below can read the settings meanwhile.
  executor::TemporaryUpdateGeneral.Fill([](const General& g) -> std::function<void()> {
    auto& st = State();
    std::lock_guard lock(st.mu);
    bool mode = GeodataMode();
    std::string loader = st.loader, matcher = st.matcher;
    SetGeodataMode(g.GeodataMode);
    st.loader = g.GeodataLoader;
    // An empty matcher leaves the current one in force, whereas the loader above is taken as
    // given, even when empty.
    if (!g.GeositeMatcher.empty()) st.matcher = g.GeositeMatcher;
    // Captures copies, since `g` and the locals may be gone by the time it runs.
    return [mode, loader, matcher] {
      auto& st2 = State();
      std::lock_guard l2(st2.mu);
      SetGeodataMode(mode);
      st2.loader = loader;
      st2.matcher = matcher;
    };
  });
  // The string is copied out while the lock is held, so the caller's value is unaffected by a
  // later update or restore.
  executor::GeodataLoader.Fill([] {
    std::lock_guard lock(State().mu);
    return State().loader;
  });
  executor::GeositeMatcher.Fill([] {
    std::lock_guard lock(State().mu);
    return State().matcher;
  });
}

}  // namespace zentra::config
