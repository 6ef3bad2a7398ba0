// Proxies, proxy providers, proxy groups and listeners.

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "common/format/format.h"
#include "common/utils/ranges.h"
#include "common/structure/fields.h"
#include "config/group_options.h"
#include "config/parser.h"
#include "adapter/outboundgroup/slots.h"
#include "adapter/provider/slots.h"
#include "adapter/slots.h"
#include "listener/registry/registry.h"

namespace zentra::config {
namespace {

using constant::AdapterType;
using structure::F;

struct GraphNode {
  int indegree = 0;
  int outdegree = 0;
  const ValueMap* data = nullptr;
  std::optional<GroupCommonOption> option;
  std::vector<std::string> from;
};

}  // namespace

const structure::FieldTable<GroupCommonOption>& GroupCommonOption::Fields() {
  using G = GroupCommonOption;
  static const structure::FieldTable<G> t{
      F<&G::Name>("Name", {{"group", "name"}}),
      F<&G::Type>("Type", {{"group", "type"}}),
      F<&G::Proxies>("Proxies", {{"group", "proxies,omitempty"}}),
      F<&G::Use>("Use", {{"group", "use,omitempty"}}),
      F<&G::URL>("URL", {{"group", "url,omitempty"}}),
      F<&G::Interval>("Interval", {{"group", "interval,omitempty"}}),
      F<&G::TestTimeout>("TestTimeout", {{"group", "timeout,omitempty"}}),
      F<&G::MaxFailedTimes>("MaxFailedTimes", {{"group", "max-failed-times,omitempty"}}),
      F<&G::Lazy>("Lazy", {{"group", "lazy,omitempty"}}),
      F<&G::DisableUDP>("DisableUDP", {{"group", "disable-udp,omitempty"}}),
      F<&G::Filter>("Filter", {{"group", "filter,omitempty"}}),
      F<&G::ExcludeFilter>("ExcludeFilter", {{"group", "exclude-filter,omitempty"}}),
      F<&G::ExcludeType>("ExcludeType", {{"group", "exclude-type,omitempty"}}),
      F<&G::ExpectedStatus>("ExpectedStatus", {{"group", "expected-status,omitempty"}}),
      F<&G::IncludeAll>("IncludeAll", {{"group", "include-all,omitempty"}}),
      F<&G::IncludeAllProxies>("IncludeAllProxies", {{"group", "include-all-proxies,omitempty"}}),
      F<&G::IncludeAllProviders>("IncludeAllProviders", {{"group", "include-all-providers,omitempty"}}),
      F<&G::Hidden>("Hidden", {{"group", "hidden,omitempty"}}),
      F<&G::Icon>("Icon", {{"group", "icon,omitempty"}}),
      F<&G::Interface>("Interface", {{"group", "interface-name,omitempty"}}),
      F<&G::RoutingMark>("RoutingMark", {{"group", "routing-mark,omitempty"}}),
  };
  return t;
}

Result<void> ProxyGroupsDagSort(std::vector<ValueMap>& groups) {
  // Insertion order of names, so that the walk over the graph is repeatable.
  std::vector<std::string> order;
  std::unordered_map<std::string, GraphNode> graph;
  auto node = [&](const std::string& name) -> std::pair<GraphNode*, bool> {
    auto [it, added] = graph.try_emplace(name);
    if (added) order.push_back(name);
    return {&it->second, added};
  };
  for (const auto& m : groups) {
    GroupCommonOption opt;
    if (auto r = structure::GroupDecoder().Decode(m, opt); !r)
      return Fail(Errorf("ProxyGroup {}: {}", opt.Name, r.error().Text()));
    auto [n, added] = node(opt.Name);
    if (!added && n->data != nullptr) return Fail(Errorf("ProxyGroup {}: duplicate group name", opt.Name));
    n->data = &m;
    for (const auto& p : opt.Proxies) node(p).first->indegree++;
    n->option = std::move(opt);
  }
  std::vector<ValueMap> sorted(groups.size());
  std::deque<std::string> queue;
  for (const auto& name : order)
    if (graph[name].indegree == 0) queue.push_back(name);
  std::size_t k = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    GraphNode& n = it->second;
    if (n.option) {
      sorted[groups.size() - 1 - k++] = *n.data;
      for (const auto& p : n.option->Proxies)
        if (--graph[p].indegree == 0) queue.push_back(p);
    }
    graph.erase(it);
  }
  if (graph.empty()) {
    groups = std::move(sorted);
    return {};
  }
  // A loop: strip every node from which no loop can be reached, name the rest.
  for (const auto& name : order) {
    auto it = graph.find(name);
    if (it == graph.end() || !it->second.option) continue;
    for (const auto& p : it->second.option->Proxies) {
      it->second.outdegree++;
      graph[p].from.push_back(name);
    }
  }
  for (const auto& name : order) {
    auto it = graph.find(name);
    if (it != graph.end() && it->second.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    for (const auto& f : it->second.from)
      if (--graph[f].outdegree == 0) queue.push_back(f);
    graph.erase(it);
  }
  std::vector<std::string> left;
  for (const auto& name : order)
    if (graph.contains(name)) left.push_back(name);
  return Fail(Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: {}",
                     common::format::List(left)));
}

// Refuses "dialer-proxy" chains that come back to where they started: an
// entry that names itself, a pair that name each other, or an entry reached
// again through a group it dials through. Dialing any of them would start
// one more dial of the same chain for each, without end. The graph holds an
// edge from each entry to its dialer proxy and from each group to its
// members; a loop of groups alone was refused before the groups were built.
// The entries of each loop found are named in configuration order.
Result<void> DialerProxyLoops(const ProxyTable& proxies, const Names& order) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < order.size(); ++i) index.emplace(order[i], i);
  const std::size_t n = order.size();
  std::vector<std::vector<std::size_t>> edges(n);
  std::vector<std::size_t> dialer(n, n);  // the dialer proxy's node, n for none
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    auto it = proxies.find(order[i]);
    if (it == proxies.end() || !it->second) continue;
    const auto& p = *it->second;
    if (auto d = index.find(p.GetProxyInfo().dialer_proxy); d != index.end()) {
      dialer[i] = d->second;
      edges[i].push_back(d->second);
      any = true;
    }
    if (dynamic_cast<const constant::Group*>(&const_cast<constant::Proxy&>(p).Adapter()) == nullptr) continue;
    auto record = p.MarshalJSON();
    if (!record || !record->is_object()) continue;
    auto all = record->find("all");
    if (all == record->end() || !all->is_array()) continue;
    for (const auto& m : *all) {
      if (!m.is_string()) continue;
      if (auto to = index.find(m.get<std::string>()); to != index.end()) edges[i].push_back(to->second);
    }
  }
  if (!any) return {};
  // Strongly connected parts (Tarjan's, walked with a stack of its own).
  constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
  std::vector<std::size_t> seen(n, kUnseen), low(n, 0), part(n, kUnseen);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> walk;  // node, next edge
  std::size_t counter = 0, parts = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (seen[root] != kUnseen) continue;
    walk.push_back({root, 0});
    seen[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!walk.empty()) {
      auto& [v, e] = walk.back();
      if (e < edges[v].size()) {
        const std::size_t w = edges[v][e++];
        if (seen[w] == kUnseen) {
          seen[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          walk.push_back({w, 0});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], seen[w]);
        }
        continue;
      }
      const std::size_t done = v;
      walk.pop_back();
      if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[done]);
      if (low[done] == seen[done]) {
        std::size_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          part[w] = parts;
        } while (w != done);
        ++parts;
      }
    }
  }
  // A part is a loop of dialing when one of its entries dials through an
  // entry of the same part (itself included).
  for (std::size_t i = 0; i < n; ++i) {
    if (dialer[i] == n || part[dialer[i]] != part[i]) continue;
    Names left;
    for (std::size_t j = 0; j < n; ++j)
      if (part[j] == part[i]) left.push_back(order[j]);
    return Fail(Errorf("loop is detected in dialer-proxy, please check following proxies: {}",
                       common::format::List(left)));
  }
  return {};
}

// The most bytes the groups' member lists may take in all, written as the
// names the app is sent ("getProxies" lists every group with each member's
// name). A group that includes every proxy is a line of configuration, and
// a thousand of them over a large list would make the engine hold, and the
// app be sent, groups times members names.
constexpr std::size_t kMaxGroupListBytes = std::size_t{32} << 20;

Result<std::pair<ProxyTable, ProviderTable>> ParseProxies(RawConfig& raw) {
  namespace outbound = adapter::slots;
  namespace group = adapter::outboundgroup::slots;
  namespace provider = adapter::provider::slots;
  ProxyTable proxies;
  ProviderTable providers;
  Names nameList{"DIRECT", "REJECT"};
  Names sortedProxyNames, sortedProviderNames;
  for (auto t : {AdapterType::Direct, AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Compatible,
                 AdapterType::Pass}) {
    ProxyAdapterPtr builtin = outbound::NewBuiltin(t);
    ProxyPtr p = builtin ? outbound::NewProxy(std::move(builtin)) : nullptr;
    if (!p) return Fail(Error("adapters are not installed"));
    proxies[NameOf(*p)] = std::move(p);
  }
  for (std::size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto p = outbound::ParseProxy(raw.Proxy[i]);
    if (!p) return Fail(Errorf("proxy {}: {}", i, p.error()));
    std::string name = NameOf(**p);
    if (proxies.contains(name)) return Fail(Errorf("proxy {} is the duplicate name", name));
    proxies[name] = std::move(*p);
    nameList.push_back(name);
    sortedProxyNames.push_back(std::move(name));
  }
  bool hasGlobal = false;
  for (std::size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const Value* n = raw.ProxyGroup[i].Find("name");
    const auto* name = n ? n->Get<std::string>() : nullptr;
    if (name == nullptr) return Fail(Errorf("proxy group {}: missing name", i));
    hasGlobal = hasGlobal || *name == "GLOBAL";
    nameList.push_back(*name);
  }
  if (auto r = ProxyGroupsDagSort(raw.ProxyGroup); !r) return Fail(r.error());
  if (raw.ProxyProvider) {
    for (const auto& [name, m] : *raw.ProxyProvider) {
      if (name == "default") return Fail(Errorf("can not defined a provider called `{}`", name));
      auto p = provider::ParseProxyProvider(name, m);
      if (!p) return Fail(Errorf("parse proxy provider {} error: {}", name, p.error()));
      providers[name] = std::move(*p);
      sortedProviderNames.push_back(name);
    }
  }
  std::sort(sortedProxyNames.begin(), sortedProxyNames.end());
  std::sort(sortedProviderNames.begin(), sortedProviderNames.end());
  std::size_t list_bytes = 0;
  for (std::size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    auto g = group::ParseProxyGroup(raw.ProxyGroup[i], proxies, providers, sortedProxyNames, sortedProviderNames);
    if (!g) return Fail(Errorf("proxy group[{}]: {}", i, g.error()));
    std::string name = NameOf(**g);
    if (proxies.contains(name)) return Fail(Errorf("proxy group {}: the duplicate name", name));
    // The group's own list (its "proxies", "include-all" ones among them);
    // providers it uses are not loaded yet.
    if (auto own = providers.find(name); own != providers.end() && own->second) {
      for (const auto& member : own->second->Proxies()) list_bytes += NameOf(*member).size() + 3;
      if (list_bytes > kMaxGroupListBytes)
        return Fail(Errorf("proxy group[{}]: {}: the groups' member lists take more than {} MiB in all", i, name,
                           kMaxGroupListBytes >> 20));
    }
    proxies[name] = outbound::NewProxy(std::move(*g));
  }
  if (auto r = DialerProxyLoops(proxies, nameList); !r) return Fail(r.error());
  std::vector<ProxyPtr> members;
  for (const auto& name : nameList) {
    const ProxyPtr& p = proxies.at(name);
    if (TypeOf(*p) != AdapterType::Pass) members.push_back(p);
  }
  HealthCheckOptions hc;  // no URL, 5000 ms, no interval, lazy
  // Cannot fail: the list always holds DIRECT and REJECT.
  if (auto d = provider::NewCompatibleProvider("default", std::move(members), hc)) providers["default"] = std::move(*d);
  if (!hasGlobal) {
    std::vector<ProxyProviderPtr> use;
    if (auto it = providers.find("default"); it != providers.end()) use.push_back(it->second);
    ProxyAdapterPtr global = group::NewSelector("GLOBAL", std::move(use));
    if (!global) return Fail(Error("proxy groups are not installed"));
    proxies["GLOBAL"] = outbound::NewProxy(std::move(global));
  }
  return std::make_pair(std::move(proxies), std::move(providers));
}

namespace {

// A listener known by its name; it never listens.
class StandInListener final : public InboundListener {
 public:
  explicit StandInListener(std::string n) : name_(std::move(n)) {}
  std::string Address() const override { return {}; }
  Result<void> Close() override { return {}; }
  constant::InboundConfigPtr Config() const override { return nullptr; }
  Result<void> Listen(constant::Tunnel&) override { return {}; }
  std::string Name() const override { return name_; }
  std::string RawAddress() const override { return {}; }

 private:
  std::string name_;
};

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
  return std::find(std::begin(kKinds), std::end(kKinds), type) != std::end(kKinds);
}

// The keys every listener item shares, checked as the item's kind would:
// a name (missing is the empty one), an IP to listen on and 16-bit port
// ranges. A kind that is not built yet stands in only for an item that
// would parse.
Result<void> CheckListenerBase(const ValueMap& m) {
  if (const Value* name = m.Find("name"); name != nullptr && !name->IsNull() && name->Get<std::string>() == nullptr)
    return Fail(Errorf("'name' expected a string, got {}", name->TypeName()));
  if (const Value* listen = m.Find("listen"); listen != nullptr && !listen->IsNull()) {
    const auto* text = listen->Get<std::string>();
    if (text == nullptr) return Fail(Errorf("'listen' expected a string, got {}", listen->TypeName()));
    if (!text->empty()) {
      if (auto ip = netip::ParseAddr(*text); !ip) return Fail(Errorf("listen {}: {}", *text, ip.error()));
    }
  }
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

// One entry of "listeners", built by the kind its "type" names.
Result<InboundListenerPtr> ParseListener(const ValueMap& m) {
  const Value* t = m.Find("type");
  if (t == nullptr || t->Get<std::string>() == nullptr) return Fail(Error("missing type"));
  const auto& type = *t->Get<std::string>();
  if (auto build = listener::registry::Kinds().Find(type)) return (*build)(m);
  if (!KnownListenerKind(type)) return Fail(Errorf("unsupport proxy type: {}", type));
  // A kind that is not registered stands in under its name.
  if (auto base = CheckListenerBase(m); !base) return Fail(base.error());
  return std::make_shared<StandInListener>(Text(m, "name"));
}

}  // namespace

Result<std::map<std::string, InboundListenerPtr>> ParseListeners(const RawConfig& raw) {
  std::map<std::string, InboundListenerPtr> out;
  if (!raw.Listeners) return out;
  for (std::size_t i = 0; i < raw.Listeners->size(); ++i) {
    auto l = ParseListener((*raw.Listeners)[i]);
    if (!l) return Fail(Errorf("proxy {}: {}", i, l.error()));
    std::string name = (*l)->Name();
    if (out.contains(name)) return Fail(Errorf("listener {} is the duplicate name", name));
    out[name] = std::move(*l);
  }
  return out;
}

}  // namespace zentra::config
