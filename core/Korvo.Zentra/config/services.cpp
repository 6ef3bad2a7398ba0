#include "config/services.h"

#include <algorithm>
#include <mutex>

#include <ifaddrs.h>
#include <netinet/in.h>

#include "adapter/registry/registry.h"
#include "common/format/format.h"
#include "common/utils/ranges.h"
#include "config/config.h"
#include "listener/registry/registry.h"
#include "rules/parser.h"

namespace zentra::config {
namespace {

namespace netip = common::netip;
using constant::AdapterType;

// A provider known by its name and kind; it loads nothing and never fails.
class StandInProvider final : public ProxyProvider {
 public:
  StandInProvider(std::string n, constant::provider::VehicleType v, std::vector<ProxyPtr> p)
      : name_(std::move(n)), vehicle_(v), proxies_(std::move(p)) {}
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return vehicle_; }
  std::size_t Count() const override { return proxies_.size(); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  // Returns a copy of the list, which is fixed at construction; that is also why `Count` and
  // `Version` do not change.
  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::ExpectedStatus, std::string, std::uint32_t) override {}
  void Touch() override {}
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
  std::size_t Count() const override { return 0; }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return false; }
  // There is no strategy to hand out, so a caller has to expect null.
  std::shared_ptr<const constant::provider::RuleStrategy> Strategy() const override { return nullptr; }

 private:
  std::string name_;
  constant::provider::VehicleType vehicle_;
  constant::provider::RuleBehavior behavior_;
};

// A listener known by its name; it never listens.
class StandInListener final : public InboundListener {
 public:
  explicit StandInListener(std::string n) : name_(std::move(n)) {}
  std::string Address() const override { return {}; }
  Result<void> Close() override { return {}; }
  // Null even for an item that passed the checks, since the listener keeps nothing but its name.
  constant::InboundConfigPtr Config() const override { return nullptr; }
  Result<void> Listen(constant::Tunnel&) override { return {}; }
  std::string Name() const override { return name_; }
  std::string RawAddress() const override { return {}; }

 private:
  std::string name_;
};

// A matcher known by its description only; it matches nothing.
class StandInIPMatcher final : public IPMatcher {
 public:
  explicit StandInIPMatcher(std::string d) : d_(std::move(d)) {}
  bool MatchIp(const netip::Addr&) const override { return false; }
  std::string Describe() const override { return d_; }

 private:
  std::string d_;
};

class StandInDomainMatcher final : public DomainMatcher {
 public:
  explicit StandInDomainMatcher(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view) const override { return false; }
  std::string Describe() const override { return d_; }

 private:
  std::string d_;
};

class StandInFakeIPPool final : public FakeIPPool {
 public:
  // Keeps its own copy of the options, so the reference `Options` returns is valid as long as the
  // pool lives.
  explicit StandInFakeIPPool(FakeIPPoolOptions o) : o_(std::move(o)) {}
  const FakeIPPoolOptions& Options() const override { return o_; }

 private:
  FakeIPPoolOptions o_;
};

// Reads a string option. A missing key and a value of another type both give an empty string, so a
// caller that must tell them apart has to look the key up itself, as CheckListenerBase does.
std::string Text(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v == nullptr) return {};
  if (const auto* s = v->Get<std::string>()) return *s;
  return {};
}

// The inbound kinds the "listeners" list may name.
bool KnownListenerKind(std::string_view type) {
  static constexpr std::string_view kKinds[] = {"http",   "socks",       "mixed", "redir",     "tproxy",
                                                "tunnel", "tun",         "shadowsocks", "vmess", "vless",
                                                "trojan", "tuic",        "hysteria2",   "anytls"};
  // The comparison is exact and case-sensitive: "http" is found, "HTTP" is not.
  return std::find(std::begin(kKinds), std::end(kKinds), type) != std::end(kKinds);
}

// The keys every listener item shares, checked as the item's kind would:
// a name, an IP to listen on and 16-bit port ranges. A kind that is not
// built yet stands in only for an item that would parse.
Result<void> CheckListenerBase(const ValueMap& m) {
  const Value* name = m.Find("name");
  // A missing name, one that is not a string and an empty one all give the same error.
  if (name == nullptr || name->Get<std::string>() == nullptr || name->Get<std::string>()->empty())
    return Fail(Error("key 'name' missing"));
  // An absent, null or empty `listen` is accepted. A text that is present must parse as a bare IP
  // address, so a host name is refused.
  if (const Value* listen = m.Find("listen"); listen != nullptr && !listen->IsNull()) {
    const auto* text = listen->Get<std::string>();
    if (text == nullptr) return Fail(Errorf("'listen' expected a string, got {}", listen->TypeName()));
    if (!text->empty()) {
      if (auto ip = netip::ParseAddr(*text); !ip) return Fail(Errorf("listen {}: {}", *text, ip.error()));
    }
  }
  // The port may be written as text or as a number. Each numeric form is turned into text first,
  // so 8080 and "8080" pass through the same 16-bit range parser and get the same errors.
  if (const Value* port = m.Find("port"); port != nullptr && !port->IsNull()) {
    std::string text;
    if (const auto* s = port->Get<std::string>()) {
      text = *s;
    } else if (const auto* i = port->Get<std::int64_t>()) {
      text = std::to_string(*i);
    } else if (const auto* u = port->Get<std::uint64_t>()) {
      text = std::to_string(*u);
    } else if (const auto* n = port->Get<common::value::Number>()) {
      text = n->text;
    } else {
      return Fail(Errorf("'port' expected a string or number, got {}", port->TypeName()));
    }
    if (auto ranges = common::utils::NewUnsignedRanges<std::uint16_t>(text); !ranges)
      return Fail(Errorf("invalid port '{}': {}", text, ranges.error()));
  }
  return {};
}

// The settings a parse puts in force for its duration, as far as this
// package keeps them.
struct GeneralState {
  // Guards both strings below, and is also held while the geodata mode is switched, so the three
  // settings change together.
  std::mutex mu;
  std::string loader = "memconservative";
  std::string matcher = "succinct";
};
GeneralState& State() {
  // Created on first use and not destroyed, so the slots can still reach it during static
  // destruction.
  static GeneralState* s = new GeneralState;
  return *s;
}

// Lists the IPv4 and IPv6 addresses of the interfaces with their prefix lengths. Entries without
// an address or of another family are skipped, and an interface with several addresses gives
// several prefixes. The system's list must be released with freeifaddrs once it was obtained.
Result<std::vector<netip::Prefix>> SystemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
  std::vector<netip::Prefix> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    auto bits = [](const std::uint8_t* p, std::size_t n) {
      int b = 0;
      if (p == nullptr) return -1;
      for (std::size_t k = 0; k < n; ++k) b += __builtin_popcount(p[k]);
      return b;
    };
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      auto ip = netip::Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(&a->sin_addr), 4);
      int b = m ? bits(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4) : 32;
      out.emplace_back(ip, b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      auto ip = netip::Addr::FromSlice(a->sin6_addr.s6_addr, 16);
      // An IPv6 mask of ffff:ffff:ffff:ffff:: has eight bytes of eight set bits, which gives 64.
      // Without a mask the address stands for itself alone, as a /128.
      int b = m ? bits(m->sin6_addr.s6_addr, 16) : 128;
      out.emplace_back(ip, b);
    }
  }
  freeifaddrs(list);
  return out;
}

// Gives the names under which the built-in adapters are created; a type not listed falls back to
// its general text form.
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
  if (t == "url-test") return AdapterType::URLTest;
  if (t == "fallback") return AdapterType::Fallback;
  if (t == "load-balance") return AdapterType::LoadBalance;
  if (t == "relay") return AdapterType::Relay;
  // Any other text, an empty one included, becomes a selector, so an unknown group type is not
  // reported here.
  return AdapterType::Selector;
}

}  // namespace

Result<void> CIDRSet::Add(std::string_view text) {
  auto p = common::netip::ParsePrefix(text);
  if (!p) return Fail(p.error());
  if (auto r = set_.AddIpCidr(*p); !r) return r;
  prefixes_.push_back(p->Masked());
  return {};
}

void CIDRSet::Merge() {
  std::sort(prefixes_.begin(), prefixes_.end(), [](const auto& a, const auto& b) {
    if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
    return a.Bits() < b.Bits();
  });
  std::vector<common::netip::Prefix> out;
  for (const auto& p : prefixes_)
    if (out.empty() || !out.back().Contains(p.Addr()) || out.back().Bits() > p.Bits()) out.push_back(p);
  prefixes_ = std::move(out);
  (void)set_.Merge();
}

std::string CIDRSet::Describe() const {
  std::vector<std::string> texts;
  for (const auto& p : prefixes_) texts.push_back(p.String());
  return "cidr:" + common::format::List(texts);
}

Result<void> DomainSet::Insert(std::string_view pattern) {
  // The stored `true` is only a marker, since look-ups test whether a node's value exists. A
  // pattern the tree refuses is not recorded in `patterns_`.
  if (auto r = tree_.Insert(pattern, true); !r) return r;
  patterns_.emplace_back(pattern);
  return {};
}

std::string DomainSet::Describe() const { return "domain-set:" + common::format::List(patterns_); }

// Builds a fresh table in which each slot assigned here can be replaced on its own. The lambdas
// run only when called, so they may use GetServices although it is this function that fills the
// instance.
Services RecordingServices() {
  using VT = constant::provider::VehicleType;
  Services s;
  s.NewBuiltin = [](AdapterType t) -> ProxyAdapterPtr {
    return NewStandInAdapter(t, BuiltinName(t), ValueMap{});
  };
  s.NewProxy = [](ProxyAdapterPtr a) -> ProxyPtr { return NewStandInProxy(std::move(a)); };
  s.ParseProxy = [](const ValueMap& m) -> Result<ProxyPtr> {
    const Value* type = m.Find("type");
    if (type == nullptr) return Fail(Error("missing type"));
    if (const auto* keyword = type->Get<std::string>()) {
      if (auto build = adapter::registry::Types().Find(*keyword)) {
        auto a = (*build)(m);
        if (!a) return Fail(a.error());
        // Wraps the adapter through the shared table rather than a fixed function, so a replaced
        // `NewProxy` slot takes effect here as well.
        return GetServices().NewProxy(std::move(*a));
      }
    }
    // A type that is not registered stands in, keeping its options.
    auto a = NewStandInAdapter(AdapterType::Direct, Text(m, "name"), m);
    return NewStandInProxy(std::move(a));
  };
  s.ParseProxyProvider = [](const std::string& name, const ValueMap& m) -> Result<ProxyProviderPtr> {
    std::string t = Text(m, "type");
    // Everything except "http" and "inline" counts as a file, a missing type included, and no
    // error is raised. The rule provider slot below is stricter.
    VT v = t == "http" ? VT::HTTP : t == "inline" ? VT::Inline : VT::File;
    return std::make_shared<StandInProvider>(name, v, std::vector<ProxyPtr>{});
  };
  s.ParseProxyGroup = [](const ValueMap& m, const ProxyTable& proxies, ProviderTable& providers,
                         const Names&, const Names&) -> Result<ProxyAdapterPtr> {
    std::vector<ProxyProviderPtr> use;
    if (const Value* v = m.Find("proxies"); v != nullptr && v->Get<common::value::List>() != nullptr) {
      for (const auto& e : *v->Get<common::value::List>()) {
        const auto* n = e.Get<std::string>();
        if (n == nullptr || !proxies.contains(*n))
          return Fail(Errorf("'{}' not found", n ? *n : std::string()));
      }
    }
    if (const Value* v = m.Find("use"); v != nullptr && v->Get<common::value::List>() != nullptr) {
      for (const auto& e : *v->Get<common::value::List>()) {
        const auto* n = e.Get<std::string>();
        // An entry that is not a string is treated like an unknown name and reported with empty
        // quotes.
        auto it = n ? providers.find(*n) : providers.end();
        if (it == providers.end()) return Fail(Errorf("'{}' not found", n ? *n : std::string()));
        use.push_back(it->second);
      }
    }
    return NewStandInAdapter(GroupType(Text(m, "type")), Text(m, "name"), m, std::move(use));
  };
  s.NewCompatibleProvider = [](const std::string& name, std::vector<ProxyPtr> proxies,
                               const HealthCheckOptions&) -> Result<ProxyProviderPtr> {
    // An empty list is refused, so a provider from this slot holds at least one proxy.
    if (proxies.empty()) return Fail(Error("provider need one proxy at least"));
    return std::make_shared<StandInProvider>(name, VT::Compatible, std::move(proxies));
  };
  s.NewSelector = [](const std::string& name, std::vector<ProxyProviderPtr> providers) -> ProxyAdapterPtr {
    return NewStandInAdapter(AdapterType::Selector, name, ValueMap{}, std::move(providers));
  };
  // The order of the checks matters: a registered kind is built by its own parser, a kind that is
  // merely known must pass the shared key checks before it stands in, and anything else is refused
  // by name.
  s.ParseListener = [](const ValueMap& m) -> Result<InboundListenerPtr> {
    const Value* t = m.Find("type");
    if (t == nullptr || t->Get<std::string>() == nullptr) return Fail(Error("missing type"));
    const auto& type = *t->Get<std::string>();
    if (auto build = listener::registry::Kinds().Find(type)) return (*build)(m);
    if (!KnownListenerKind(type)) return Fail(Errorf("unsupport proxy type: {}", type));
    // A kind that is not registered stands in under its name.
    if (auto base = CheckListenerBase(m); !base) return Fail(base.error());
    return std::make_shared<StandInListener>(Text(m, "name"));
  };
  s.ParseRule = rules::ParseRule;
  s.ParseRuleProvider = [](const std::string& name, const ValueMap& m,
                           const RuleParser&) -> Result<RuleProviderPtr> {
    std::string vehicle = Text(m, "type");
    // The vehicle is checked before the behaviour, so when both are wrong the vehicle is the one
    // reported.
    if (vehicle != "file" && vehicle != "http" && vehicle != "inline")
      return Fail(Errorf("unsupported vehicle type: {}", vehicle));
    std::string b = Text(m, "behavior");
    auto behavior = constant::provider::ParseBehavior(b);
    if (!behavior) return Fail(behavior.error());
    VT v = vehicle == "http" ? VT::HTTP : vehicle == "inline" ? VT::Inline : VT::File;
    return std::make_shared<StandInRuleProvider>(name, v, *behavior);
  };
  s.SetRuleProviderTunnel = [] {};
  // One prefix shared by the setter and the getter below. Copies of the table share it as well,
  // because both lambdas hold the same pointer, and access to it is not locked.
  auto range = std::make_shared<netip::Prefix>();
  s.SetFakeIPRange = [range](const netip::Prefix& p) { *range = p; };
  s.FakeIPRange = [range] { return *range; };
  s.NewGEOIP = [](const std::string& code, const std::string&, bool, bool) -> Result<IPMatcherPtr> {
    return std::make_shared<StandInIPMatcher>("geoip:" + code);
  };
  // The description of the inner matcher is nested, so code cn gives "fallback-filter:geoip:cn".
  // `geoip` must not be null, since it is dereferenced.
  s.NewDNSFallbackFilter = [](IPMatcherPtr geoip) -> IPMatcherPtr {
    return std::make_shared<StandInIPMatcher>("fallback-filter:" + geoip->Describe());
  };
  s.NewGEOSITE = [](const std::string& code, const std::string&) -> Result<DomainMatcherPtr> {
    return std::make_shared<StandInDomainMatcher>("geosite:" + code);
  };
  s.NewIPRuleSet = [](const std::string& name, const std::string&, bool, bool) -> IPMatcherPtr {
    return std::make_shared<StandInIPMatcher>("rule-set:" + name);
  };
  s.NewDomainRuleSet = [](const std::string& name, const std::string&, bool, bool) -> DomainMatcherPtr {
    return std::make_shared<StandInDomainMatcher>("rule-set:" + name);
  };
  // For IPv4 a /30 is the smallest range accepted, as 32 - 30 = 2, while a /31 leaves 1 and fails.
  // For IPv6 the limit is /126.
  s.NewFakeIPPool = [](const FakeIPPoolOptions& o) -> Result<FakeIPPoolPtr> {
    // A range must leave room for at least one address beside network and broadcast.
    if (!o.Range.IsValid() || o.Range.Addr().BitLen() - o.Range.Bits() < 2)
      return Fail(Error("ipnet don't have valid ip"));
    return std::make_shared<StandInFakeIPPool>(o);
  };
  // Puts the geodata settings of `g` in force and returns a function that restores the former
  // ones; the caller has to run it, as nothing else does. Nested updates must be undone in
  // reverse: if the loader goes from x to y to z, undoing the second gives y and then the first
  // gives x, while the other order ends with y.
  s.TemporaryUpdateGeneral = [](const General& g) -> std::function<void()> {
    auto& st = State();
    std::lock_guard lock(st.mu);
    bool mode = GeodataMode();
    std::string loader = st.loader, matcher = st.matcher;
    SetGeodataMode(g.GeodataMode);
    st.loader = g.GeodataLoader;
    // An empty matcher name keeps the one in force, whereas the loader above is overwritten even
    // by an empty text.
    if (!g.GeositeMatcher.empty()) st.matcher = g.GeositeMatcher;
    // The old values are captured by copy, so the function does not depend on `g`, and it takes
    // the lock again when it runs.
    return [mode, loader, matcher] {
      auto& st2 = State();
      std::lock_guard l2(st2.mu);
      SetGeodataMode(mode);
      st2.loader = loader;
      st2.matcher = matcher;
    };
  };
  // Returns a copy made while the lock is held, so a later update cannot change the text under the
  // caller.
  s.GeodataLoader = [] {
    std::lock_guard lock(State().mu);
    return State().loader;
  };
  s.GeositeMatcher = [] {
    std::lock_guard lock(State().mu);
    return State().matcher;
  };
  s.InterfaceAddresses = SystemInterfaceAddresses;
  return s;
}

// The table is built once, on the first call, and lives until the process ends. The reference is
// mutable, so a slot replaced through it changes for all callers; nothing here locks such a
// replacement against concurrent use.
Services& GetServices() {
  static Services* s = new Services(RecordingServices());
  return *s;
}

}  // namespace zentra::config
