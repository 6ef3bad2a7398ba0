/*
 * Builds one proxy group from its configuration map in a fixed order: decode the options, expand
 * the include-all lists, check the expected status, look up the used providers, wrap the group's
 * own proxies in a provider, then construct the group by type. Later steps rely on earlier ones:
 * the test URL may come from a used provider, and the constructors get options whose defaults are
 * filled in by then. The provider table is both read and written, so groups parsed one after
 * another against the same table see each other's entries.
 */
#include "adapter/outboundgroup/parser.h"

#include "adapter/outboundgroup/loadbalance.h"
#include "adapter/outboundgroup/relay.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "adapter/provider/compatible.h"
#include "common/strings/strings.h"
#include "common/structure/structure.h"
#include "common/utils/ranges.h"
#include "config/group_options.h"
#include "constant/test_url.h"
#include "log/log.h"

namespace zentra::adapter::outboundgroup {
namespace {

using config::GroupCommonOption;
using constant::provider::VehicleType;

const Error kErrFormat{"format error"};
const Error kErrMissProxy{"`use` or `proxies` missing"};
const Error kErrDuplicateProvider{"duplicate provider name"};
const Error kErrUnsupportedType{"unsupported type"};

// Keeps the order and the duplicates of `names`; the first unknown name fails the whole lookup.
Result<std::vector<ProxyPtr>> GetProxies(const ProxyTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = table.find(name);
    if (it == table.end()) return Fail(Errorf("'{}' not found", name));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> GetProviders(const ProviderTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& name : names) {
    auto it = table.find(name);
    if (it == table.end()) return Fail(Errorf("'{}' not found", name));
    // A group's own provider has this vehicle type and sits in the same table, so without this
    // check a group could name another group under `use`.
    if (it->second->VehicleType() == VehicleType::Compatible)
      return Fail(Errorf("proxy group {} can't contains in `use`", name));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const common::value::Map& config, const ProxyTable& proxy_table,
                                                  ProviderTable& provider_table,
                                                  const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers) {
  GroupCommonOption o;  // Lazy starts true
  // A decoding failure, an empty type and an empty name give the same bare error, since there may
  // be no name to prefix yet.
  if (auto r = common::structure::GroupDecoder().Decode(config, o); !r || o.Type.empty() || o.Name.empty())
    return Fail(kErrFormat);
  const std::string group_name = o.Name;
  auto named = [&](const Error& e) { return Fail(Errorf("{}: {}", group_name, e)); };

  // Both removed options are only logged; parsing goes on without them.
  if (o.RoutingMark != 0)
    log::Errorln("The group [{}] with routing-mark configuration was removed, please set it directly on the proxy instead",
                 group_name);
  if (!o.Interface.empty())
    log::Errorln("The group [{}] with interface-name configuration was removed, please set it directly on the proxy instead",
                 group_name);

  if (o.IncludeAll) o.IncludeAllProxies = o.IncludeAllProviders = true;
  // Replaces the configured `use` list, whereas proxies are appended to theirs below. With
  // providers "other" and "sub", include-all and `use: [sub]` give both, each once.
  if (o.IncludeAllProviders) o.Use = all_providers;
  if (o.IncludeAllProxies) {
    if (!o.Filter.empty()) {
      auto regs = CompileFilters(o.Filter);
      if (!regs) return named(regs.error());
      // Names are the outer loop, so the result keeps the order of all_proxies, and a name is
      // added once per matching pattern. With p1, p2, q1 and the patterns "p" and "1" this gives
      // p1, p1, p2, q1.
      for (const auto& name : all_proxies)
        for (const auto& reg : *regs)
          if (reg.Search(name)) o.Proxies.push_back(name);
    } else {
      o.Proxies.insert(o.Proxies.end(), all_proxies.begin(), all_proxies.end());
    }
    // Applies only when all proxies were asked for; the name must then exist in the proxy table.
    // Other groups with neither list fail just below.
    if (o.Proxies.empty() && o.Use.empty()) o.Proxies = {"COMPATIBLE"};
  }
  if (o.Proxies.empty() && o.Use.empty()) return named(kErrMissProxy);

  auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(o.ExpectedStatus);
  if (!expected) return named(expected.error());
  // Trimmed after parsing, as the text is kept for display: a value of two spaces becomes empty
  // here and then "*".
  o.ExpectedStatus = std::string(common::strings::Trim(o.ExpectedStatus));
  if (o.ExpectedStatus.empty()) o.ExpectedStatus = "*";

  std::vector<ProxyProviderPtr> providers;
  if (!o.Use.empty()) {
    auto use = GetProviders(provider_table, o.Use);
    if (!use) return named(use.error());
    // With a URL of its own the group registers that check on every used provider, a negative
    // interval counting as 0. Without one it takes the first non-empty provider URL, then the
    // default.
    if (!o.URL.empty() && !use->empty()) {
      for (const auto& p : *use)
        p->RegisterHealthCheckTask(o.URL, *expected, o.Filter, static_cast<std::uint32_t>(std::max<std::int64_t>(o.Interval, 0)));
    } else if (o.URL.empty()) {
      for (const auto& p : *use) {
        if (auto url = p->HealthCheckURL(); !url.empty()) {
          o.URL = std::move(url);
          break;
        }
      }
      if (o.URL.empty()) o.URL = constant::DefaultTestURL();
    }
    providers = std::move(*use);
  }

  if (!o.Proxies.empty()) {
    auto members = GetProxies(proxy_table, o.Proxies);
    if (!members) return named(members.error());
    // The own provider is stored under the group's name, so that name must be free. Groups that
    // only have `use` add no entry and skip this check.
    if (provider_table.contains(group_name)) return named(kErrDuplicateProvider);
    // Still empty only when there is no `use`, because that branch has already settled the URL.
    if (o.URL.empty()) o.URL = constant::DefaultTestURL();
    // An interval of 0 becomes 300 for the other types; select and relay keep 0.
    if (o.Type != "select" && o.Type != "relay" && o.Interval == 0) o.Interval = 300;
    // The check is built from the member list first, because the next line moves that list away.
    auto hc = provider::HealthCheck::New(*members, o.URL, o.TestTimeout, o.Interval, o.Lazy, *expected);
    auto own = provider::NewCompatibleProvider(group_name, std::move(*members), std::move(hc));
    if (!own) return named(own.error());
    // Goes to the front so that the group's own proxies are listed before those of used providers.
    providers.insert(providers.begin(), *own);
    provider_table[group_name] = std::move(*own);
  }

  // Turns the typed result of each constructor into the common adapter pointer and puts the group
  // name before an error.
  auto built = [&](auto r) -> Result<constant::ProxyAdapterPtr> {
    if (!r) return named(r.error());
    return constant::ProxyAdapterPtr(std::move(*r));
  };
  if (o.Type == "select") return built(NewSelector(o, std::move(providers)));
  if (o.Type == "url-test") {
    std::uint16_t tolerance = 0;
    // Only integers are taken; any other value, such as the quoted '100', leaves the tolerance at
    // 0.
    if (const auto* v = config.Find("tolerance")) {
      if (const auto* i = v->Get<std::int64_t>()) tolerance = static_cast<std::uint16_t>(*i);
      if (const auto* u = v->Get<std::uint64_t>()) tolerance = static_cast<std::uint16_t>(*u);
    }
    return built(NewURLTest(o, std::move(providers), tolerance));
  }
  if (o.Type == "fallback") return built(NewFallback(o, std::move(providers)));
  if (o.Type == "load-balance") {
    std::string strategy = "consistent-hashing";
    if (const auto* v = config.Find("strategy"))
      if (const auto* text = v->Get<std::string>()) strategy = *text;
    // An unknown strategy is reported by its text alone, without the group.
    if (!IsLoadBalanceStrategy(strategy)) return Fail(NewLoadBalance(o, {}, strategy).error());
    return built(NewLoadBalance(o, std::move(providers), strategy));
  }
  if (o.Type == "relay") return built(NewRelay(o, std::move(providers)));
  // Type names are compared exactly, so "Select" ends here.
  return Fail(Errorf("{}: {}", kErrUnsupportedType, o.Type));
}

}  // namespace zentra::adapter::outboundgroup
