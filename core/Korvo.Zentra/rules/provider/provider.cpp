/*
 * Turns configured options into rule providers and answers matches from them. ParseRuleProvider
 * checks an entry, then builds either an inline provider, whose rules are read once from the
 * options, or a rule-set provider, whose fetcher gets bytes from a file or a URL. A load fills a
 * new strategy and on_update swaps it in whole, so Count and Match see the old rules or the new
 * ones, not a half-filled set. SetTunnel installs the link through which providers are found by
 * name and updates are announced.
 */
#include "rules/provider/provider.h"

#include <nlohmann/json.hpp>

#include "common/coro/worker.h"
#include "common/format/format.h"
#include "common/structure/fields.h"
#include "common/structure/structure.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "common/xsync/atomic_shared.h"

namespace zentra::rules::provider {
namespace {

namespace structure = ::zentra::common::structure;
using constant::provider::RuleBehavior;

// Starts as an empty link and is replaced whole, so readers test the link's members but not the
// pointer. A loaded copy keeps its link alive while SetTunnel installs another.
zentra::common::xsync::AtomicShared<const TunnelLink> g_tunnel{std::make_shared<const TunnelLink>()};

// The options of one provider entry.
struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int Interval = 0;
  std::int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  static const structure::FieldTable<RuleProviderSchema>& Fields();
};

const structure::FieldTable<RuleProviderSchema>& RuleProviderSchema::Fields() {
  using S = RuleProviderSchema;
  static const structure::FieldTable<S> t{
      structure::F<&S::Type>("Type", {{"provider", "type"}}),
      structure::F<&S::Behavior>("Behavior", {{"provider", "behavior"}}),
      structure::F<&S::Path>("Path", {{"provider", "path,omitempty"}}),
      structure::F<&S::URL>("URL", {{"provider", "url,omitempty"}}),
      structure::F<&S::Proxy>("Proxy", {{"provider", "proxy,omitempty"}}),
      structure::F<&S::Format>("Format", {{"provider", "format,omitempty"}}),
      structure::F<&S::Interval>("Interval", {{"provider", "interval,omitempty"}}),
      structure::F<&S::SizeLimit>("SizeLimit", {{"provider", "size-limit,omitempty"}}),
      structure::F<&S::Payload>("Payload", {{"provider", "payload,omitempty"}}),
  };
  return t;
}

// RFC 3339 with the fraction trimmed; the zero time for a provider that
// never loaded.
std::string TimeText(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  return ::zentra::common::format::TimeNano(t);
}

// The safe form of a configured path, or the refusal.
Result<std::string> SafePath(const std::string& path) {
  // The check is on the resolved path, and that same string is returned; callers have to open the
  // result and not the configured text.
  const auto& p = constant::GetPath();
  std::string resolved = p.Resolve(path);
  if (!p.IsSafePath(resolved)) return Fail(p.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

void SetTunnel(TunnelLink link) { g_tunnel.store(std::make_shared<const TunnelLink>(std::move(link))); }

// Null stands for three cases alike: no table getter installed, no table, or no such name in it.
RuleProviderPtr FindRuleProvider(const std::string& name) {
  auto link = g_tunnel.load();
  if (!link->RuleProviders) return nullptr;
  auto table = link->RuleProviders();
  if (!table) return nullptr;
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second;
}

// A provider without a strategy counts 0. The strategy's count is signed, so a negative one
// becomes 0 before the cast, which would turn -1 into a huge number. The local pointer keeps the
// strategy alive if an update swaps it meanwhile.
std::size_t BaseRuleProvider::Count() const {
  auto s = strategy_.load();
  return s && s->Count() > 0 ? static_cast<std::size_t>(s->Count()) : 0;
}

bool BaseRuleProvider::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  auto s = strategy_.load();
  return s != nullptr && s->Match(metadata, helper);
}

// Takes a non-null strategy and returns the same one. FinishInsert has to follow the last Insert;
// empty entries are skipped.
StrategyPtr RulesParseInline(const std::vector<std::string>& entries, StrategyPtr strategy) {
  strategy->Reset();
  for (const auto& e : entries)
    if (!e.empty()) strategy->Insert(e);
  strategy->FinishInsert();
  return strategy;
}

RuleSetProvider::RuleSetProvider(RuleBehavior behavior, RuleFormat format)
    : BaseRuleProvider(behavior), format_(format) {}

// fetcher_ is filled by NewRuleSetProvider after construction, hence the test here; Initial,
// Update, SideUpdate and Close expect it to be there. After an explicit Close the fetcher is
// closed a second time.
RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) (void)fetcher_->Close();
}

// Passes on success or failure only; a new strategy arrives through on_update. The provider must
// outlive the coroutine, which reads fetcher_ through `this`.
Task<Result<void>> RuleSetProvider::Initial() {
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> RuleSetProvider::Update() {
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> RuleSetProvider::SideUpdate(std::string bytes) {
  auto r = co_await fetcher_->SideUpdate(std::move(bytes));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Result<void> RuleSetProvider::Close() { return fetcher_->Close(); }

nlohmann::ordered_json RuleSetProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = constant::provider::String(Behavior());
  j["format"] = constant::provider::String(format_);
  j["name"] = Name();
  j["ruleCount"] = Count();
  j["type"] = constant::provider::String(Type());
  j["vehicleType"] = constant::provider::String(VehicleType());
  j["updatedAt"] = TimeText(UpdatedAt());
  return j;
}

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const ParseRuleFunc& parse)
    : BaseRuleProvider(behavior),
      name_(std::move(name)),
      payload_(std::move(payload)),
      updated_at_(std::chrono::system_clock::now().time_since_epoch().count()) {
  // Reads payload_, since the parameter has been moved from. If NewStrategy gives none for the
  // behaviour, the provider matches nothing and counts 0.
  if (auto s = NewStrategy(behavior, parse)) SetStrategy(RulesParseInline(payload_, std::move(s)));
}

// The rules are fixed at construction, so an update only moves the timestamp.
Task<Result<void>> InlineProvider::Update() {
  updated_at_.store(std::chrono::system_clock::now().time_since_epoch().count());
  co_return Result<void>{};
}

WallTime InlineProvider::UpdatedAt() const { return WallTime(WallTime::duration(updated_at_.load())); }

nlohmann::ordered_json InlineProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = constant::provider::String(Behavior());
  j["format"] = "";
  j["name"] = name_;
  j["ruleCount"] = Count();
  j["type"] = constant::provider::String(Type());
  j["vehicleType"] = constant::provider::String(VehicleType());
  j["updatedAt"] = TimeText(UpdatedAt());
  if (!payload_.empty()) j["payload"] = payload_;
  return j;
}

RuleProviderPtr NewRuleSetProvider(const std::string& name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, VehiclePtr vehicle, const ParseRuleFunc& parse,
                                   const std::vector<std::string>& payload, asio::any_io_executor executor) {
  auto p = std::make_shared<RuleSetProvider>(behavior, format);
  // Gives the provider rules to match before the first load; the strategy from that load replaces
  // them and does not add to them.
  if (!payload.empty()) {
    if (auto s = NewStrategy(behavior, parse)) p->SetStrategy(RulesParseInline(payload, std::move(s)));
  }
  if (!executor) executor = ::zentra::common::coro::WorkerPool().get_executor();
  // The fetcher's closures hold the provider weakly: its refresh task never
  // keeps it alive.
  std::weak_ptr<RuleSetProvider> weak = p;
  // Builds a fresh strategy for each parse, so a failed one leaves the rules in use untouched.
  auto parser = [behavior, format, parse](std::string_view bytes) -> Result<StrategyPtr> {
    auto s = NewStrategy(behavior, parse);
    if (!s) return Fail(Error("invalid behavior"));
    return RulesParse(bytes, std::move(s), format);
  };
  auto on_update = [weak](const StrategyPtr& s) {
    auto self = weak.lock();
    if (!self) return;
    // Set before the event goes out, so a listener that asks the provider sees the new rules.
    // `self` holds the provider alive until both are done.
    self->SetStrategy(s);
    auto link = g_tunnel.load();
    if (link->RuleUpdates) link->RuleUpdates->Emit(self);
  };
  p->fetcher_.emplace(name, interval, std::move(vehicle), std::move(parser), std::move(on_update),
                      std::move(executor));
  return p;
}

RuleProviderPtr NewInlineProvider(const std::string& name, RuleBehavior behavior,
                                  const std::vector<std::string>& payload, const ParseRuleFunc& parse) {
  return std::make_shared<InlineProvider>(name, behavior, payload, parse);
}

Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const ::zentra::common::value::Map& options,
                                          const ParseRuleFunc& parse) {
  RuleProviderSchema schema;
  if (auto r = structure::ProviderDecoder().Decode(options, schema); !r) return Fail(r.error());
  auto behavior = constant::provider::ParseBehavior(schema.Behavior);
  if (!behavior) return Fail(behavior.error());
  // Checked before the type, so a bad format fails even an inline entry, which has no use for it.
  auto format = constant::provider::ParseRuleFormat(schema.Format);
  if (!format) return Fail(format.error());

  VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return Fail(path.error());
    vehicle = std::make_shared<component::resource::FileVehicle>(*path);
  } else if (schema.Type == "http") {
    // The path derived from the URL serves when none is configured; a configured one must pass
    // SafePath or the entry fails.
    std::string path = constant::GetPath().GetPathByHash("rules", schema.URL);
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return Fail(safe.error());
      path = *safe;
    }
    vehicle = std::make_shared<component::resource::HTTPVehicle>(schema.URL, path, schema.Proxy, std::nullopt,
                                                                 std::chrono::seconds(20), schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Returns before any vehicle is made, so the path, URL, proxy, interval and size limit play no
    // part.
    return NewInlineProvider(name, *behavior, schema.Payload, parse);
  } else {
    return Fail(Errorf("unsupported vehicle type: {}", schema.Type));
  }
  return NewRuleSetProvider(name, *behavior, *format, std::chrono::seconds(schema.Interval), std::move(vehicle), parse,
                            schema.Payload);
}

// Null for a provider of another class; the pointer form of the cast does not throw.
const BaseRuleProvider* AsRuleProvider(const RuleProvider& p) { return dynamic_cast<const BaseRuleProvider*>(&p); }

}  // namespace zentra::rules::provider
