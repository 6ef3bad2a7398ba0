/*
 * Turns one "proxy-providers" entry into a running provider and renders providers as JSON records.
 * ParseProxyProvider decodes the entry, builds the health check and the proxy parser, then picks
 * the provider class by the entry's type. File and HTTP providers get their list from a fetcher,
 * which parses content and hands the result to State::SetProxies; the inline provider parses its
 * payload once and keeps it. State is shared by pointer between the provider and the fetcher's
 * callback, with its mutex guarding the list and the subscription figures. A provider is created
 * with New and then needs Initial, which starts the timed checks and, for fetched lists, does the
 * first load.
 */
#include "adapter/provider/provider.h"

#include "adapter/provider/compatible.h"

#include <yaml-cpp/yaml.h>

#include "common/coro/io_pool.h"
#include "common/format/format.h"
#include "common/structure/fields.h"
#include "common/utils/ranges.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace zentra::adapter::provider {

namespace structure = common::structure;
namespace resource = component::resource;
using common::value::List;
using common::value::Map;
using common::value::Value;
using constant::provider::VehicleType;

namespace {

// The initial values are what an entry gets for keys it leaves out, so Lazy is on unless switched
// off, and an Interval of 0 stands for "not given" until ParseProxyProvider replaces it.
struct HealthCheckSchema {
  bool Enable = false;
  std::string URL;
  std::int64_t Interval = 0;
  std::int64_t Timeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static const structure::FieldTable<HealthCheckSchema>& Fields() {
    static const structure::FieldTable<HealthCheckSchema> t{
        structure::F<&HealthCheckSchema::Enable>("Enable", {{"provider", "enable,omitempty"}}),
        structure::F<&HealthCheckSchema::URL>("URL", {{"provider", "url,omitempty"}}),
        structure::F<&HealthCheckSchema::Interval>("Interval", {{"provider", "interval,omitempty"}}),
        structure::F<&HealthCheckSchema::Timeout>("Timeout", {{"provider", "timeout,omitempty"}}),
        structure::F<&HealthCheckSchema::Lazy>("Lazy", {{"provider", "lazy,omitempty"}}),
        structure::F<&HealthCheckSchema::ExpectedStatus>("ExpectedStatus",
                                                          {{"provider", "expected-status,omitempty"}}),
    };
    return t;
  }
};

struct ProxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  std::int64_t SizeLimit = 0;
  // Kept undecoded because its entries are proxy mappings that the proxies parser understands;
  // ParseProxyProvider only asks whether it is a list.
  Value Payload;
  HealthCheckSchema HealthCheck;
  OverrideSchema Override;
  std::optional<std::map<std::string, std::vector<std::string>>> Header;
  static const structure::FieldTable<ProxyProviderSchema>& Fields() {
    static const structure::FieldTable<ProxyProviderSchema> t{
        structure::F<&ProxyProviderSchema::Type>("Type", {{"provider", "type"}}),
        structure::F<&ProxyProviderSchema::Path>("Path", {{"provider", "path,omitempty"}}),
        structure::F<&ProxyProviderSchema::URL>("URL", {{"provider", "url,omitempty"}}),
        structure::F<&ProxyProviderSchema::Proxy>("Proxy", {{"provider", "proxy,omitempty"}}),
        structure::F<&ProxyProviderSchema::Interval>("Interval", {{"provider", "interval,omitempty"}}),
        structure::F<&ProxyProviderSchema::Filter>("Filter", {{"provider", "filter,omitempty"}}),
        structure::F<&ProxyProviderSchema::ExcludeFilter>("ExcludeFilter",
                                                           {{"provider", "exclude-filter,omitempty"}}),
        structure::F<&ProxyProviderSchema::ExcludeType>("ExcludeType", {{"provider", "exclude-type,omitempty"}}),
        structure::F<&ProxyProviderSchema::DialerProxy>("DialerProxy", {{"provider", "dialer-proxy,omitempty"}}),
        structure::F<&ProxyProviderSchema::SizeLimit>("SizeLimit", {{"provider", "size-limit,omitempty"}}),
        structure::F<&ProxyProviderSchema::Payload>("Payload", {{"provider", "payload,omitempty"}}),
        structure::F<&ProxyProviderSchema::HealthCheck>("HealthCheck", {{"provider", "health-check,omitempty"}}),
        structure::F<&ProxyProviderSchema::Override>("Override", {{"provider", "override,omitempty"}}),
        structure::F<&ProxyProviderSchema::Header>("Header", {{"provider", "header,omitempty"}}),
    };
    return t;
  }
};

// YAML of a value (for the {"proxies": payload} document).
void EmitValue(YAML::Emitter& out, const Value& v) {
  // Recurses through lists and maps, so the depth of the calls follows the nesting of the value.
  // Each Get matches the kind just tested, which is why its pointer is dereferenced without a
  // check.
  switch (v.kind()) {
    case common::value::Kind::Null: out << YAML::Null; break;
    case common::value::Kind::Bool: out << *v.Get<bool>(); break;
    case common::value::Kind::Int: out << *v.Get<std::int64_t>(); break;
    case common::value::Kind::Uint: out << *v.Get<std::uint64_t>(); break;
    case common::value::Kind::Float: out << *v.Get<double>(); break;
    // The quotes keep the type: a password written as "123" or "true" would otherwise be read back
    // as a number or a bool.
    case common::value::Kind::String: out << YAML::DoubleQuoted << *v.Get<std::string>(); break;
    case common::value::Kind::Number: out << v.Get<common::value::Number>()->text; break;
    case common::value::Kind::List:
      // Flow style nests on one line, as in {"name": "A", "port": 1080}, so no indentation has to
      // be tracked. It applies to the next sequence only and is therefore set again at each level.
      out << YAML::Flow << YAML::BeginSeq;
      for (const auto& item : *v.Get<List>()) EmitValue(out, item);
      out << YAML::EndSeq;
      break;
    case common::value::Kind::Map:
      out << YAML::Flow << YAML::BeginMap;
      for (const auto& [k, item] : *v.Get<Map>()) {
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        EmitValue(out, item);
      }
      out << YAML::EndMap;
      break;
  }
}

// The payload as a list document, parsed like fetched content.
Result<std::vector<constant::ProxyPtr>> ParsePayload(const List& payload, const ProxiesParser& parser) {
  // Going through text lets one parser apply the same filters, overrides and errors to a payload
  // as to a fetched file. An empty list becomes an empty "proxies" sequence and is left for the
  // parser to judge.
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "proxies" << YAML::Value;
  EmitValue(out, Value(payload));
  out << YAML::EndMap;
  // The emitter remembers its first error and ignores later output, so one check at the end covers
  // the whole recursion.
  if (!out.good()) return Fail(Errorf("payload: {}", out.GetLastError()));
  // The view points into the emitter's own buffer, so the parser has to finish before this
  // function returns and destroys it.
  return parser(std::string_view(out.c_str(), out.size()));
}

std::string VehicleName(VehicleType t) {
  switch (t) {
    case VehicleType::File: return "File";
    case VehicleType::HTTP: return "HTTP";
    case VehicleType::Compatible: return "Compatible";
    case VehicleType::Inline: return "Inline";
    default: return "Unknown";
  }
}

// Holds the fields common to all provider kinds; callers append "updatedAt" and the rest. A null
// `hc` means that no status filter is known and is shown as "*".
nlohmann::ordered_json BaseJSON(const constant::provider::ProxyProvider& p, const HealthCheck* hc) {
  nlohmann::ordered_json proxies = nlohmann::ordered_json::array();
  // A proxy that fails to marshal is skipped, so the array can be shorter than Count(). The dump
  // is parsed again to get an ordered value whose keys follow the order of the text.
  for (const auto& proxy : p.Proxies())
    if (auto j = proxy->MarshalJSON()) proxies.push_back(nlohmann::ordered_json::parse(j->dump()));
  nlohmann::ordered_json out;
  out["name"] = p.Name();
  out["type"] = "Proxy";
  out["vehicleType"] = VehicleName(p.VehicleType());
  out["proxies"] = std::move(proxies);
  out["testUrl"] = p.HealthCheckURL();
  out["expectedStatus"] = hc ? hc->ExpectedStatus().String() : std::string("*");
  return out;
}

void CloseConnectionsThrough(const std::string& name) {
  tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    // A connection matches if the name stands anywhere in its chain, not just at one end. The
    // break closes it once even if the name occurs twice.
    for (const auto& hop : t->Chains())
      if (hop == name) {
        tunnel::statistic::CloseOnOwner(t);
        break;
      }
    // The walk goes on after a match too, since several connections can run through the same name.
    return true;
  });
}

Result<std::string> ProviderPath(const std::string& path) {
  auto& paths = constant::GetPath();
  // Resolved before it is checked, so the rule applies to the place the path really points to:
  // "../x" is refused because it ends up outside the home directory.
  std::string resolved = paths.Resolve(path);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

// ---- file and HTTP ----

void ProxySetProvider::State::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  {
    // The version is read and raised under the same lock that swaps the list, so two loads cannot
    // publish the same number. Readers that already hold the old list keep it unchanged.
    std::lock_guard lock(mu);
    list = std::make_shared<const ProxyList>(ProxyList{proxies, list->version + 1});
  }
  // Done after the lock is released, so the health check is never called with `mu` held. The
  // vector can be moved now because the list above took a copy.
  hc->SetProxies(std::move(proxies));
  // New proxies have no results yet, so they are checked at once when timed checks are on. The
  // coroutine owns a reference to the health check and does not need this State to stay alive.
  if (hc->Interval() != 0)
    asio::co_spawn(executor, [hc = hc]() -> Task<void> { co_await hc->Check(); }, asio::detached);
}

void ProxySetProvider::State::SetSubscription(std::string_view header, bool store) {
  // `store` is true for a header fresh from a response and false for one just read from the cache
  // file, which need not be written back.
  if (store) component::profile::cachefile::Cache().SetSubscriptionInfo(name, header);
  // Parsed outside the lock; only the pointer swap needs it.
  auto info = std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(header));
  std::lock_guard lock(mu);
  subscription = std::move(info);
}

Result<std::shared_ptr<ProxySetProvider>> ProxySetProvider::New(std::string name, std::chrono::seconds interval,
                                                                const List& payload, ProxiesParser parser,
                                                                constant::provider::VehiclePtr vehicle,
                                                                HealthCheckPtr hc, asio::any_io_executor executor) {
  // The constructor is private, so std::make_shared cannot reach it and the object is allocated
  // here.
  std::shared_ptr<ProxySetProvider> p(new ProxySetProvider());
  p->name_ = name;
  p->state_ = std::make_shared<State>();
  p->state_->name = name;
  p->state_->hc = hc;
  p->state_->executor = executor;
  if (!payload.empty()) {
    auto initial = ParsePayload(payload, parser);
    if (!initial) return Fail(initial.error());
    // Copied into the list first and moved to the health check second; the other order would
    // publish an empty list. Version 0 marks the payload, so the first load, which adds one,
    // becomes version 1.
    p->state_->list = std::make_shared<const ProxyList>(ProxyList{*initial, 0});
    hc->SetProxies(std::move(*initial));
  }
  p->vehicle_ = vehicle;
  // Only an HTTP source has response headers to look at; for other vehicles the cast gives null
  // and no hook is set.
  if (auto* http = dynamic_cast<resource::HTTPVehicle*>(vehicle.get())) {
    // A weak reference, so the vehicle does not keep State alive by itself. If the provider is
    // gone when a response arrives, the figures are dropped.
    http->SetInRead([state = std::weak_ptr<State>(p->state_)](const component::http::Response& response) {
      const std::string header = response.Header().Get("subscription-userinfo");
      // A response without the header keeps the figures known so far instead of clearing them.
      if (header.empty()) return;
      if (auto s = state.lock()) s->SetSubscription(header, true);
    });
  }
  // The callback holds State and not the provider, so a load still running never touches a
  // destroyed provider. State has no pointer back to the fetcher, which keeps this free of an
  // ownership cycle. The arguments are moved only here because the name and the vehicle were
  // copied into the provider above.
  p->fetcher_ = std::make_unique<resource::Fetcher<std::vector<constant::ProxyPtr>>>(
      std::move(name), interval, std::move(vehicle), std::move(parser),
      [state = p->state_](const std::vector<constant::ProxyPtr>& proxies) { state->SetProxies(proxies); },
      std::move(executor));
  return p;
}

ProxySetProvider::~ProxySetProvider() { Close(); }

void ProxySetProvider::Close() {
  // Both an explicit Close and the destructor come here, possibly from different threads; the flag
  // lets one of them do the work while the others wait for it.
  std::call_once(closed_, [this] {
    state_->hc->Close();
    (void)fetcher_->Close();
  });
}

std::shared_ptr<const ProxyList> ProxySetProvider::Current() const {
  // The lock covers only the copy of the pointer. Each call takes its own snapshot, so Count()
  // followed by Version() may describe two different lists if a load falls between them.
  std::lock_guard lock(state_->mu);
  return state_->list;
}

std::optional<SubscriptionInfo> ProxySetProvider::Subscription() const {
  std::lock_guard lock(state_->mu);
  if (!state_->subscription) return std::nullopt;
  return *state_->subscription;
}

Task<Result<void>> ProxySetProvider::Initial() {
  // Started detached and before the load, so Initial does not wait for the checks, and they run
  // even when the load below fails. An interval of 0 means timed checks are off.
  if (state_->hc->Interval() != 0)
    asio::co_spawn(state_->executor, [hc = state_->hc]() -> Task<void> { co_await hc->Process(); }, asio::detached);
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  // Read after the load, when the header of a response has already passed through the hook into
  // this cache. It matters most when the list came from the local file and no response was seen.
  if (auto stored = component::profile::cachefile::Cache().GetSubscriptionInfo(name_); !stored.empty())
    state_->SetSubscription(stored, false);
  // Reached only after a successful load, so a failed start leaves existing connections open.
  CloseConnectionsThrough(name_);
  co_return Result<void>{};
}

Task<Result<void>> ProxySetProvider::Update() {
  // A new list arrives through the fetcher's callback into State::SetProxies; only the error is
  // taken from the result.
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> ProxySetProvider::SideUpdate(std::string bytes) {
  // The bytes take the fetcher's route, parser included, so content that fails to parse leaves the
  // current list in place.
  auto r = co_await fetcher_->SideUpdate(std::move(bytes));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

nlohmann::ordered_json ProxySetProvider::MarshalJSON() const {
  auto out = BaseJSON(*this, state_->hc.get());
  out["updatedAt"] = common::format::TimeNanoOrZero(UpdatedAt());
  // The key is absent, not null, until a subscription header has been seen.
  if (auto s = Subscription()) out["subscriptionInfo"] = s->ToJSON();
  return out;
}

// ---- inline ----

Result<std::shared_ptr<InlineProvider>> InlineProvider::New(std::string name, const List& payload,
                                                            const ProxiesParser& parser, HealthCheckPtr hc) {
  // Parsed before the object exists, because the destructor calls hc_->Close() and `hc_` is set
  // only further down.
  auto proxies = ParsePayload(payload, parser);
  if (!proxies) return Fail(proxies.error());
  std::shared_ptr<InlineProvider> p(new InlineProvider());
  p->name_ = std::move(name);
  p->proxies_ = std::move(*proxies);
  hc->SetProxies(p->proxies_);
  p->hc_ = std::move(hc);
  p->updated_at_ = std::chrono::system_clock::now();
  return p;
}

Task<Result<void>> InlineProvider::Initial() {
  if (hc_->Interval() != 0) {
    // This provider stores no executor, so the checks run on the one that runs Initial.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, [hc = hc_]() -> Task<void> { co_await hc->Process(); }, asio::detached);
  }
  co_return Result<void>{};
}

Task<Result<void>> InlineProvider::Update() {
  // The mutex guards only the time. The list never changes after New, which is why it is read
  // without a lock and Version() stays 0. Nothing is awaited while the lock is held.
  std::lock_guard lock(mu_);
  updated_at_ = std::chrono::system_clock::now();
  co_return Result<void>{};
}

WallTime InlineProvider::UpdatedAt() const {
  std::lock_guard lock(mu_);
  return updated_at_;
}

nlohmann::ordered_json InlineProvider::MarshalJSON() const {
  auto out = BaseJSON(*this, hc_.get());
  out["updatedAt"] = common::format::TimeNanoOrZero(UpdatedAt());
  return out;
}

nlohmann::ordered_json ProviderJSON(const constant::provider::ProxyProvider& provider) {
  // The provider interface offers no JSON method, so the concrete class decides which record is
  // built.
  if (const auto* set = dynamic_cast<const ProxySetProvider*>(&provider)) return set->MarshalJSON();
  if (const auto* in = dynamic_cast<const InlineProvider*>(&provider)) return in->MarshalJSON();
  // A compatible provider's expected statuses are its health check's.
  const auto* compatible = dynamic_cast<const CompatibleProvider*>(&provider);
  // A provider of any other class gives a null pointer here, and its expected status is then shown
  // as "*".
  auto out = BaseJSON(provider, compatible != nullptr ? compatible->Checker().get() : nullptr);
  out["updatedAt"] = common::format::TimeNanoOrZero({});
  return out;
}

// ---- the configuration entry ----

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name, const Map& mapping) {
  ProxyProviderSchema schema;
  if (auto r = structure::ProviderDecoder().Decode(mapping, schema); !r) return Fail(r.error());
  // Checked before the type is looked at, so a bad expected-status such as "x" fails the entry
  // whatever its type.
  auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return Fail(expected.error());
  const auto& h = schema.HealthCheck;
  // Enabled without an interval gives 300, enabled with 60 gives 60, and disabled gives 0 even if
  // an interval is written. The providers read 0 as "no timed checks"; the URL is passed on
  // regardless and still appears as "testUrl".
  const std::int64_t hc_interval = h.Enable ? (h.Interval == 0 ? 300 : h.Interval) : 0;
  auto hc = HealthCheck::New({}, h.URL, h.Timeout, hc_interval, h.Lazy, std::move(*expected));

  auto parser = NewProxiesParser(schema.Filter, schema.ExcludeFilter, schema.ExcludeType, schema.DialerProxy,
                                 schema.Override);
  if (!parser) return Fail(parser.error());
  const List empty;
  // Null when the payload is missing or is not a list; both cases then count as an empty list. The
  // pointer refers to `schema` or `empty`, which live until the function returns.
  const List* payload = schema.Payload.Get<List>();
  if (!payload) payload = &empty;
  auto executor = common::coro::IoPool::Get().Next().get_executor();
  const auto interval = std::chrono::seconds(schema.Interval);

  // Type names are compared exactly, so "HTTP" matches no branch and ends in the error at the
  // bottom.
  if (schema.Type == "file") {
    auto path = ProviderPath(schema.Path);
    if (!path) return Fail(path.error());
    auto p = ProxySetProvider::New(name, interval, *payload, std::move(*parser),
                                   std::make_shared<resource::FileVehicle>(std::move(*path)), hc, executor);
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(std::move(*p));
  }
  if (schema.Type == "http") {
    std::string path;
    if (schema.Path.empty()) {
      // The file name is derived from the URL, so the same entry finds its saved list after a
      // restart. Two entries with one URL and no path share that file.
      path = constant::GetPath().GetPathByHash("proxies", schema.URL);
    } else {
      auto checked = ProviderPath(schema.Path);
      if (!checked) return Fail(checked.error());
      path = std::move(*checked);
    }
    std::optional<component::http::Header> header;
    if (schema.Header) header = component::http::Header(schema.Header->begin(), schema.Header->end());
    auto vehicle = std::make_shared<resource::HTTPVehicle>(schema.URL, std::move(path), schema.Proxy,
                                                           std::move(header), std::chrono::seconds(20),
                                                           schema.SizeLimit);
    auto p = ProxySetProvider::New(name, interval, *payload, std::move(*parser), std::move(vehicle), hc, executor);
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(std::move(*p));
  }
  if (schema.Type == "inline") {
    // No fetcher is involved, so the parser is only borrowed for this single call, and the
    // interval of the entry has no effect.
    auto p = InlineProvider::New(name, *payload, *parser, hc);
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(std::move(*p));
  }
  static const Error kUnsupportVehicle("unsupport vehicle type");
  return Fail(Errorf("{}: {}", kUnsupportVehicle, schema.Type));
}

}  // namespace zentra::adapter::provider
