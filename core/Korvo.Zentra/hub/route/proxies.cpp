// Proxies, groups, proxy providers, rule providers and rules.

#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/slots.h"
#include "common/format/format.h"
#include "common/strings/strings.h"
#include "common/utils/ranges.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/rule_type.h"
#include "context/context.h"
#include "hub/route/handlers.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace zentra::hub::route {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace outboundgroup = adapter::outboundgroup;

// Null when the adapter is not a group. The pointer is borrowed from `p`, which must be non-null
// and outlive its use.
constant::Group* AsGroup(const constant::ProxyPtr& p) { return dynamic_cast<constant::Group*>(&p->Adapter()); }
outboundgroup::SelectAble* AsSelectable(const constant::ProxyPtr& p) { return outboundgroup::AsSelectAble(*p); }

// A proxy that fails to marshal becomes JSON null, so one failure does not spoil a whole listing.
json Record(const constant::ProxyPtr& p) {
  auto r = p->MarshalJSON();
  return r ? std::move(*r) : json(nullptr);
}

template <class T>
std::optional<T> ParseInt(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number. For int16_t, "5000" passes, "5s" stops early, "40000" is
  // out of range, and an empty text is an error. A minus sign is accepted for signed types.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The cache file records a choice while its store-selected switch is on.
void RememberSelection(const std::string& group, const std::string& name) {
  component::profile::cachefile::Cache().SetSelected(group, name);
}

// Clears the choice in the group and hands the cache the same empty name, so that the two do not
// disagree about what is fixed.
void Release(const constant::ProxyPtr& p, outboundgroup::SelectAble& s) {
  s.ForceSet("");
  RememberSelection(p->Name(), "");
}

bool IsSelector(const constant::ProxyPtr& p) { return p->Type() == constant::AdapterType::Selector; }

std::string TimeText(std::chrono::system_clock::time_point t) {
  // A default time point means no update time is known. It is written as the year 1 zero time,
  // since formatting it would show the 1970 clock epoch as if it were real.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return common::format::TimeNano(t);
}

// A provider's record as the provider writes it, keys in its own order.
ordered_json ProviderRecord(const constant::provider::ProxyProviderPtr& p) { return adapter::provider::ProviderJSON(*p); }

// Providers of the rules package write their own record. For others it is assembled here, with an
// empty format and the zero time unless the provider has an external side that knows when it was
// updated.
ordered_json RuleProviderRecord(const constant::provider::RuleProviderPtr& p) {
  if (const auto* own = rules::provider::AsRuleProvider(*p)) return own->MarshalJSON();
  std::chrono::system_clock::time_point updated{};
  if (auto ext = adapter::provider::slots::ToExternal(adapter::provider::ProviderRef{nullptr, p})) updated = ext->UpdatedAt;
  ordered_json r;
  r["behavior"] = constant::provider::String(p->Behavior());
  r["format"] = "";
  r["name"] = p->Name();
  r["ruleCount"] = p->Count();
  r["type"] = "Rule";
  r["vehicleType"] = constant::provider::String(p->VehicleType());
  r["updatedAt"] = TimeText(updated);
  return r;
}

// Name -> record, names in byte order.
template <class Table, class Record>
ordered_json RecordsByName(const Table& table, Record record) {
  // ordered_json keeps insertion order, so names are sorted here first; "B" comes before "a". Null
  // entries are left out.
  std::map<std::string, ordered_json> sorted;
  for (const auto& [name, p] : table)
    if (p) sorted.emplace(name, record(p));
  ordered_json all = ordered_json::object();
  for (auto& [name, r] : sorted) all[name] = std::move(r);
  return all;
}

// The provider named by the request in `table` into `out`; 404 when absent.
template <class Table, class Ptr>
bool FindIn(Ctx& ctx, const Table& table, Ptr& out) {
  auto it = table.find(ctx.provider_name);
  // A null entry counts as absent, so code that runs after a successful lookup can use the pointer
  // unchecked.
  if (it == table.end() || !it->second) {
    ErrorReply(ctx, http::status::not_found, kNotFound);
    return false;
  }
  out = it->second;
  return true;
}

}  // namespace

Task<bool> ParseProxyName(Ctx& ctx) {
  ctx.proxy_name = EscapeParam(ctx, "name");
  co_return true;
}

// Needs ctx.proxy_name, which ParseProxyName fills. On success ctx.proxy is set and non-null for
// the handlers below; false is returned only after the 404 has been written.
Task<bool> FindProxyByName(Ctx& ctx) {
  auto proxies = tunnel::ProxiesWithProviders();
  auto it = proxies.find(ctx.proxy_name);
  if (it == proxies.end() || !it->second) {
    ErrorReply(ctx, http::status::not_found, kNotFound);
    co_return false;
  }
  ctx.proxy = it->second;
  co_return true;
}

Task<void> GetProxies(Ctx& ctx) {
  json all = json::object();
  for (const auto& [name, p] : tunnel::ProxiesWithProviders())
    if (p) all[name] = Record(p);
  JSON(ctx, http::status::ok, json{{"proxies", std::move(all)}});
  co_return;
}

Task<void> GetProxy(Ctx& ctx) {
  JSON(ctx, http::status::ok, Record(ctx.proxy));
  co_return;
}

Task<void> UpdateProxy(Ctx& ctx) {
  // Exceptions are switched off: malformed or empty text gives a discarded value, which is not an
  // object and so ends in the 400 below.
  auto body = json::parse(ctx.req.body(), nullptr, false);
  if (!body.is_object()) {
    ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
    co_return;
  }
  // The key is matched without regard to case; other keys are ignored.
  std::string name;
  // json iterates keys in byte order, so if a body has both "Name" and "name", "Name" is found
  // first and wins. With no such key the name stays empty and is still passed to Set.
  for (const auto& [k, v] : body.items()) {
    if (common::strings::EqualFold(k, "name")) {
      if (!v.is_string()) {
        ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
        co_return;
      }
      name = v.get<std::string>();
      break;
    }
  }
  auto* s = AsSelectable(ctx.proxy);
  if (!s) {
    ErrorReply(ctx, http::status::bad_request, "Must be a Selector");
    co_return;
  }
  // The choice is remembered only after the group has accepted it, so a refused name never reaches
  // the cache.
  if (auto r = co_await s->Set(name); !r) {
    ErrorReply(ctx, http::status::bad_request, fmt::format("Selector update error: {}", r.error().Text()));
    co_return;
  }
  RememberSelection(ctx.proxy->Name(), name);
  NoContent(ctx);
}

// Only selectable groups other than a Selector can be released; a Selector or a plain proxy gets a
// 400.
Task<void> UnfixedProxy(Ctx& ctx) {
  auto* s = AsSelectable(ctx.proxy);
  if (s && !IsSelector(ctx.proxy)) {
    Release(ctx.proxy, *s);
    NoContent(ctx);
    co_return;
  }
  ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
}

Task<void> GetProxyDelay(Ctx& ctx) {
  // The 16-bit type caps the timeout at 32767 milliseconds; a larger one is answered with 400.
  const auto timeout = ParseInt<std::int16_t>(ctx.Query("timeout"));
  auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(ctx.Query("expected"));
  if (!timeout || !expected) {
    ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The test does not follow the request: a client that leaves does not stop it.
  auto [test_ctx, cancel] =
      context::WithTimeout(ex, context::Context::Background(), std::chrono::milliseconds(*timeout));
  auto delay = co_await ctx.proxy->URLTest(test_ctx, ctx.Query("url"), std::move(*expected));
  // Read before cancel(), so that it reflects the deadline and not the cancellation.
  const bool late = test_ctx.Done();
  cancel();
  // Lateness is checked first: a test that ran past its deadline is a 504 whatever it returned,
  // while one that failed in time, or measured 0, is a 503.
  if (late) {
    ErrorReply(ctx, http::status::gateway_timeout, kTimeout);
  } else if (!delay || *delay == 0) {
    ErrorReply(ctx, http::status::service_unavailable, "An error occurred in the delay test");
  } else {
    JSON(ctx, http::status::ok, ordered_json{{"delay", *delay}});
  }
}

// Sends an array under "proxies", where GetProxies sends an object keyed by name under the same
// key.
Task<void> GetGroups(Ctx& ctx) {
  json list = json::array();
  for (const auto& [name, p] : *tunnel::Proxies())
    if (p && AsGroup(p)) list.push_back(Record(p));
  JSON(ctx, http::status::ok, json{{"proxies", std::move(list)}});
  co_return;
}

Task<void> GetGroup(Ctx& ctx) {
  if (!AsGroup(ctx.proxy)) {
    ErrorReply(ctx, http::status::not_found, kNotFound);
    co_return;
  }
  JSON(ctx, http::status::ok, Record(ctx.proxy));
}

Task<void> GetGroupDelay(Ctx& ctx) {
  auto* group = AsGroup(ctx.proxy);
  if (!group) {
    ErrorReply(ctx, http::status::not_found, kNotFound);
    co_return;
  }
  // A Selector keeps its choice through the test; other selectable groups drop theirs first.
  if (auto* s = AsSelectable(ctx.proxy); s && !IsSelector(ctx.proxy)) Release(ctx.proxy, *s);
  // Wider than in GetProxyDelay: a timeout of 40000 is accepted here.
  const auto timeout = ParseInt<std::int32_t>(ctx.Query("timeout"));
  auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(ctx.Query("expected"));
  if (!timeout || !expected) {
    ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto [test_ctx, cancel] =
      context::WithTimeout(ex, context::Context::Background(), std::chrono::milliseconds(*timeout));
  auto delays = co_await group->URLTest(test_ctx, ctx.Query("url"), std::move(*expected));
  cancel();
  // An error from the group test is answered as 504 with its own text; there is no separate 503
  // case here.
  if (!delays) {
    ErrorReply(ctx, http::status::gateway_timeout, delays.error().Text());
    co_return;
  }
  json out = json::object();
  for (const auto& [name, d] : *delays) out[name] = d;
  JSON(ctx, http::status::ok, out);
}

Task<bool> ParseProviderName(Ctx& ctx) {
  ctx.provider_name = EscapeParam(ctx, "providerName");
  co_return true;
}

Task<bool> FindProviderByName(Ctx& ctx) { co_return FindIn(ctx, *tunnel::Providers(), ctx.provider); }

// Needs both ctx.provider and ctx.proxy_name from earlier steps. The first proxy of that name
// wins, and ctx.proxy is then set just as FindProxyByName would, so the same handlers can follow.
Task<bool> FindProviderProxyByName(Ctx& ctx) {
  for (const auto& p : ctx.provider->Proxies()) {
    if (p && p->Name() == ctx.proxy_name) {
      ctx.proxy = p;
      co_return true;
    }
  }
  ErrorReply(ctx, http::status::not_found, kNotFound);
  co_return false;
}

// Reads another path parameter than ParseProviderName but stores it in the same field, which lets
// FindIn serve both tables.
Task<bool> ParseRuleProviderName(Ctx& ctx) {
  ctx.provider_name = EscapeParam(ctx, "name");
  co_return true;
}

Task<bool> FindRuleProviderByName(Ctx& ctx) { co_return FindIn(ctx, *tunnel::RuleProviders(), ctx.rule_provider); }

Task<void> GetProviders(Ctx& ctx) {
  JSON(ctx, http::status::ok, ordered_json{{"providers", RecordsByName(*tunnel::Providers(), ProviderRecord)}});
  co_return;
}

Task<void> GetProvider(Ctx& ctx) {
  JSON(ctx, http::status::ok, ProviderRecord(ctx.provider));
  co_return;
}

// The reply waits for the update to finish, so a 204 means it succeeded; a failure is a 503 with
// the error text.
Task<void> UpdateProvider(Ctx& ctx) {
  if (auto r = co_await ctx.provider->Update(); !r) {
    ErrorReply(ctx, http::status::service_unavailable, r.error().Text());
    co_return;
  }
  NoContent(ctx);
}

Task<void> HealthCheckProvider(Ctx& ctx) {
  // An empty provider has nothing to test and gets the same 204. The outcome of the check is not
  // part of the reply.
  if (ctx.provider->Count() > 0) co_await ctx.provider->HealthCheck();
  NoContent(ctx);
}

Task<void> GetRuleProviders(Ctx& ctx) {
  JSON(ctx, http::status::ok, ordered_json{{"providers", RecordsByName(*tunnel::RuleProviders(), RuleProviderRecord)}});
  co_return;
}

Task<void> UpdateRuleProvider(Ctx& ctx) {
  if (auto r = co_await ctx.rule_provider->Update(); !r) {
    ErrorReply(ctx, http::status::service_unavailable, r.error().Text());
    co_return;
  }
  NoContent(ctx);
}

Task<void> GetRules(Ctx& ctx) {
  ordered_json list = ordered_json::array();
  if (auto rules = tunnel::GetRulesTable()) {
    for (const auto& rule : *rules) {
      if (!rule) continue;
      const auto type = rule->RuleType();
      // -1 tells clients that the rule has no size to report; only GeoSite and GeoIP rules that
      // are also rule groups replace it.
      std::int64_t size = -1;
      if (type == constant::RuleType::GeoSite || type == constant::RuleType::GeoIP)
        if (auto* g = dynamic_cast<const constant::RuleGroup*>(rule.get())) size = g->GetRecodeSize();
      list.push_back(ordered_json{{"type", constant::String(type)},
                                  {"payload", rule->Payload()},
                                  {"proxy", rule->Adapter()},
                                  {"size", size}});
    }
  }
  JSON(ctx, http::status::ok, ordered_json{{"rules", std::move(list)}});
  co_return;
}

}  // namespace zentra::hub::route
