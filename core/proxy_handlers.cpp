// The methods the app uses while the engine runs: proxies and group choices,
// delay tests, connections, geodata updates and country look-ups.

#include <algorithm>
#include <memory>

#include "common/batch/batch.h"
#include "common/coro/worker.h"
#include "common/structure/fields.h"
#include "common/structure/json.h"
#include "constant/path.h"
#include "core/config_handlers.h"
#include "core/dispatcher.h"
#include "core/server.h"
#include "common/format/format.h"
#include "constant/provider/interface.h"
#include "adapter/outboundgroup/groupbase.h"
#include "adapter/provider/slots.h"
#include "component/mmdb/slots.h"
#include "component/resolver/resolver.h"
#include "component/updater/slots.h"
#include "context/context.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "common/xsync/atomic_shared.h"

namespace core {
namespace {

using zentra::Result;
using zentra::Task;
namespace tunnel = zentra::tunnel;
namespace statistic = zentra::tunnel::statistic;
namespace outboundgroup = zentra::adapter::outboundgroup;
namespace provider = zentra::adapter::provider;
namespace batch = zentra::common::batch;
using nlohmann::ordered_json;

// Delay tests run at most this many at a time.
constexpr std::size_t kDelayTestConcurrency = 50;

// The static makes one batch for the whole process, so the limit counts the tests of all requests
// together. It is created at the first call, on that call's executor.
std::shared_ptr<batch::Batch<bool>> DelayTestBatch(Dispatcher& dispatcher) {
  static auto b = batch::Batch<bool>::New(dispatcher.io().get_executor(), zentra::context::Context::Background(),
                                          batch::WithConcurrencyNum(kDelayTestConcurrency),
                                          batch::WithoutResults())  // keyed by request texts from outside
                      .first;
  return b;
}

namespace structure = zentra::common::structure;

// The parameters of these methods are read leniently: a member of the wrong
// type is taken as absent.
template <class T>
Result<T> DecodeParams(const std::string& text, std::string_view record) {
  // A member that is absent or of the wrong type keeps its initial value: an empty text, or 0 for
  // a number. Callers must treat these as "not given"; a failure means that the text as a whole
  // could not be decoded.
  T p;
  if (auto r = structure::DecodeJSON(text, {.record = record, .lenient = true}, p); !r) return zentra::Fail(r.error());
  return p;
}

// The field tables tie members to the app's JSON keys: {"group-name":"G","proxy-name":"A"} gives
// group "G" and member "A". Without "proxy-name" the member stays empty, which is a request of its
// own: it clears the group's choice.
struct ChangeProxyParams {
  std::string group, member;
  static const structure::FieldTable<ChangeProxyParams>& Fields() {
    static const structure::FieldTable<ChangeProxyParams> t{
        structure::F<&ChangeProxyParams::group>("group", {{"json", "group-name"}}),
        structure::F<&ChangeProxyParams::member>("member", {{"json", "proxy-name"}}),
    };
    return t;
  }
};

// The time-out is in milliseconds. Left out, it stays 0 and no test is run; an empty url stands
// for the default test URL.
struct DelayParams {
  std::string name, url;
  std::int64_t timeout = 0;
  static const structure::FieldTable<DelayParams>& Fields() {
    static const structure::FieldTable<DelayParams> t{
        structure::F<&DelayParams::name>("name", {{"json", "proxy-name"}}),
        structure::F<&DelayParams::url>("url", {{"json", "test-url"}}),
        structure::F<&DelayParams::timeout>("timeout", {{"json", "timeout"}}),
    };
    return t;
  }
};

// The name is a path for the downloaded file, resolved against the home directory before use.
struct GeoDataParams {
  std::string type, name;
  static const structure::FieldTable<GeoDataParams>& Fields() {
    static const structure::FieldTable<GeoDataParams> t{
        structure::F<&GeoDataParams::type>("type", {{"json", "geo-type"}}),
        structure::F<&GeoDataParams::name>("name", {{"json", "geo-name"}}),
    };
    return t;
  }
};

// The data is the provider's new content itself, not a path to it.
struct SideLoadParams {
  std::string name, data;
  static const structure::FieldTable<SideLoadParams>& Fields() {
    static const structure::FieldTable<SideLoadParams> t{
        structure::F<&SideLoadParams::name>("name", {{"json", "providerName"}}),
        structure::F<&SideLoadParams::data>("data", {{"json", "data"}}),
    };
    return t;
  }
};

// The reply of "getProxies": every proxy's record under its name, in the
// table's order, written as one text. Each record is written once and
// appended (no look-up of the names already written), so a provider of a
// hundred thousand proxies costs time in proportion. None once the text
// grows past `limit`: nothing longer could be sent.
std::optional<std::string> ProxiesText(const tunnel::ProxyTable& proxies, std::size_t limit) {
  // Names and records can hold bytes that are not valid UTF-8. By default dump() throws on them;
  // with this handler it writes the replacement character, so one odd name does not cost the whole
  // list.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string out = "{";
  bool first = true;
  for (const auto& [name, proxy] : proxies) {
    if (!proxy) continue;
    auto record = proxy->MarshalJSON();
    // A proxy that cannot be written is left out and the rest of the list still goes to the app.
    if (!record) continue;
    // The comma depends on what has been written, not on the position in the table: if the first
    // proxy is skipped, the second still starts the object without a comma.
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(name).dump(-1, ' ', false, kReplace);
    out += ':';
    out += record->dump(-1, ' ', false, kReplace);
    // Checked after each record, so the text outgrows the limit by one entry at most before the
    // work stops.
    if (out.size() > limit) return std::nullopt;
  }
  out += '}';
  return out;
}

// The lock covers taking the table and nothing more. The reply shows the proxies as they were
// then, even if a later action changes them while the text is being written.
Task<void> HandleGetProxies(Dispatcher& dispatcher, Call call) {
  co_await dispatcher.ActionLock().Acquire();
  auto proxies = tunnel::ProxiesWithProviders();
  dispatcher.ActionLock().Release();
  // Written on the worker pool: the engine's I/O threads, and the actions
  // that take no lock, go on meanwhile.
  auto write = [proxies = std::move(proxies)] { return ProxiesText(proxies, kMaxReplyLine); };
  auto text = co_await zentra::common::coro::RunBlocking(std::move(write));
  if (!text) {
    // The shift turns bytes into MiB: 1048576 bytes, for instance, would show as 1.
    call.Refuse(fmt::format("the proxy list is over the {} MiB a line to the app may hold", kMaxReplyLine >> 20));
    co_return;
  }
  // The text is finished JSON already, hence ReplyWritten and not Reply.
  call.ReplyWritten(std::move(*text));
}

// Starts with the action lock already held by HandleChangeProxy. Each outcome has to reach the end
// of the function, where the reply and the release are: an early co_return would leave the lock
// taken and block the actions that wait for it. An empty reply means success.
Task<void> ChangeProxyWork(Dispatcher& dispatcher, Call call, std::string text) {
  std::string reply;
  auto params = DecodeParams<ChangeProxyParams>(text, "ChangeProxyParams");
  if (!params) {
    reply = params.error().Text();
  } else {
    const auto& group = params->group;
    const auto& member = params->member;
    auto proxies = tunnel::ProxiesWithProviders();
    auto it = proxies.find(group);
    // Null for a missing group as well as for one without a choice, so the missing group is tested
    // first below to give its own message.
    auto* selectable = it == proxies.end() || !it->second ? nullptr : outboundgroup::AsSelectAble(*it->second);
    if (it == proxies.end()) {
      reply = "Not found group";
    } else if (selectable == nullptr) {
      reply = "Group is not selectable";
    } else if (member.empty()) {
      // An empty name is no member to look for, so it goes to ForceSet and not to Set, whose
      // failure would become the reply.
      selectable->ForceSet("");
    } else {
      // The lock stays held while this waits, so no other action that takes it can run in the
      // middle of the change.
      if (auto done = co_await selectable->Set(member); !done) reply = done.error().Text();
    }
  }
  call.Reply(std::move(reply));
  // Released after the reply, so an action waiting for the lock cannot answer before this one.
  dispatcher.ActionLock().Release();
}

Task<void> HandleChangeProxy(Dispatcher& dispatcher, Call call) {
  auto text = call.Text();
  if (!text) co_return;
  // Taken here, released by the worker after its reply.
  co_await dispatcher.ActionLock().Acquire();
  // The call and the text are moved into the new coroutine because this handler's frame ends
  // before the work does. The dispatcher goes by reference and must outlive it.
  asio::co_spawn(dispatcher.io(), ChangeProxyWork(dispatcher, std::move(call), std::move(*text)), asio::detached);
}

// The returned value only satisfies the batch and is true on each path. The outcome of the test,
// good or bad, goes to the app in the reply.
Task<Result<bool>> DelayTest(Call call, std::string text) {
  auto params = DecodeParams<DelayParams>(text, "DelayParams");
  if (!params) {
    // Parameters that cannot be decoded get an empty text here, not the decoder's message.
    call.Reply("");
    co_return true;
  }
  const auto& name = params->name;
  auto url = params->url;
  const auto timeout = params->timeout;
  ordered_json delay;
  delay["url"] = "";
  delay["name"] = name;
  // Stays -1 for an unknown proxy, a time-out of 0 or less, a failed test and a measured delay of
  // 0. The app gets a record in each of these cases, not an error.
  delay["value"] = -1;
  auto proxies = tunnel::ProxiesWithProviders();
  if (auto it = proxies.find(name); it != proxies.end()) {
    // The default is filled in once the proxy is known, so the reply for an unknown proxy keeps an
    // empty url.
    if (url.empty()) url = DefaultTestUrl();
    delay["url"] = url;
    if (timeout > 0) {
      // One URL test within the time limit, any status accepted. The clock
      // counts nanoseconds: a time-out of centuries (2^62 ms, say) would wrap
      // into the past and fail at once, so longer than a year is a year.
      const auto limit = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(timeout),
                                                             std::chrono::hours(24 * 366));
      auto executor = co_await asio::this_coro::executor;
      auto [ctx, cancel] = zentra::context::WithTimeout(executor, zentra::context::Context::Background(), limit);
      auto ms = co_await it->second->URLTest(ctx, url, {});
      // The context is ended as soon as the test is over, without waiting for the time limit to
      // run out.
      cancel();
      if (ms && *ms > 0) delay["value"] = static_cast<std::int32_t>(*ms);
    }
  }
  call.Reply(delay.dump());
  co_return true;
}

Task<void> HandleAsyncTestDelay(Dispatcher& dispatcher, Call call) {
  auto text = call.Text();
  if (!text) co_return;
  // Copied before the text is moved into the closure below. The whole request text is the key, so
  // requests that differ in proxy, URL or time-out have different keys.
  const std::string key = *text;
  // Mutable because running it moves the call out: the closure can be run once.
  auto test = [call = std::move(call), t = std::move(*text)]() mutable { return DelayTest(std::move(call), t); };
  DelayTestBatch(dispatcher)->Go(key, std::move(test));
}

// Runs `fn` under the action lock and replies its result.
Dispatcher::Handler Locked(std::function<ordered_json()> fn) {
  // The function runs without a suspension between taking and releasing the lock. It must not wait
  // for the action lock itself, which is already held.
  return [fn = std::move(fn)](Dispatcher& dispatcher, Call call) -> Task<void> {
    co_await dispatcher.ActionLock().Acquire();
    auto data = fn();
    dispatcher.ActionLock().Release();
    call.Reply(std::move(data));
  };
}

// The live connections as a text, written in one pass: with thousands of
// connections the list runs to megabytes.
Task<void> HandleGetConnections(Dispatcher& dispatcher, Call call) {
  // The snapshot and its text are both made under the lock; the sending is not, so other actions
  // need not wait for it.
  co_await dispatcher.ActionLock().Acquire();
  auto text = statistic::SnapshotText(statistic::DefaultManager().GetSnapshot(), true);
  dispatcher.ActionLock().Release();
  call.ReplyWritten(std::move(text));
}

// Closes every live connection; one that fails to close does not keep the
// rest open.
ordered_json CloseConnections() {
  // Collected first and closed afterwards, so that no connection is closed while the manager is
  // still walking its table.
  std::vector<statistic::TrackerPtr> live;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    live.push_back(t);
    // True asks for the next connection; false would end the walk early.
    return true;
  });
  // Each connection lives on its own I/O thread; it is closed there.
  for (auto& t : live) statistic::CloseOnOwner(std::move(t));
  // True also when there was no connection to close: the reply does not count them.
  return true;
}

Task<void> HandleCloseConnection(Dispatcher& dispatcher, Call call) {
  auto id = call.Text();
  if (!id) co_return;
  co_await dispatcher.ActionLock().Acquire();
  auto tracker = statistic::DefaultManager().Get(*id);
  // Noted before the tracker is moved away. The reply tells whether the id was known, not that the
  // connection has finished closing, which happens on its owner's thread.
  const bool found = tracker != nullptr;
  if (tracker) statistic::CloseOnOwner(std::move(tracker));
  dispatcher.ActionLock().Release();
  call.Reply(found);
}

Task<void> HandleGetCountryCode(Dispatcher& dispatcher, Call call) {
  auto ip = call.Text();
  if (!ip) co_return;
  co_await dispatcher.ActionLock().Acquire();
  // The address is copied into the closure, which runs apart from this coroutine.
  auto lookup = [address = *ip]() -> std::string {
    namespace mmdb = zentra::component::mmdb::slots;
    // Without a country database there is no code; the engine keeps running.
    if (auto opened = mmdb::Open(); !opened) {
      zentra::log::Errorln("Can't load MMDB: {}", opened.error().Text());
      return "";
    }
    auto codes = mmdb::LookupCode(address);
    // An address can have several codes: the first one is taken. No code and a failed look-up both
    // give an empty text.
    return codes && !codes->empty() ? codes->front() : "";
  };
  // The look-up runs with the action lock held, and the lock is kept until the reply has been
  // given.
  auto code = co_await dispatcher.RunLocked(std::move(lookup));
  call.Reply(std::move(code));
  dispatcher.ActionLock().Release();
}

// Takes no action lock: a download can last long, and the other actions go on during it.
Task<void> HandleUpdateGeoData(Dispatcher&, Call call) {
  auto text = call.Text();
  if (!text) co_return;
  auto request = DecodeParams<GeoDataParams>(*text, "GeoDataParams");
  if (!request) {
    call.Reply(request.error().Text());
    co_return;
  }
  auto update = [type = request->type, name = request->name]() -> std::string {
    // An unknown kind has nothing to download: the app learns why nothing
    // happened instead of reading success.
    if (type != "MMDB" && type != "ASN" && type != "GEOIP" && type != "GEOSITE")
      return fmt::format("unknown geo-type: {}", type);
    // The path is checked after it is resolved, since the resolved path is where the file will be
    // written. A path that is not allowed is answered with its error before anything is
    // downloaded.
    const auto& home = zentra::constant::GetPath();
    const auto path = home.Resolve(name);
    if (!home.IsSafePath(path)) return home.ErrNotSafePath(path).Text();
    auto updated = zentra::component::updater::slots::UpdateGeoData(type, path);
    // An empty text means success, as in the other methods that reply with an error text.
    return updated ? "" : updated.error().Text();
  };
  auto reply = co_await zentra::common::coro::RunBlocking(std::move(update));
  call.Reply(std::move(reply));
}

// ---- providers ----

using ProviderSnapshot = std::map<std::string, provider::ProviderRef>;
// The providers of the last "getExternalProviders"; replaced whole.
zentra::common::xsync::AtomicShared<const ProviderSnapshot> g_external{std::make_shared<const ProviderSnapshot>()};

// A reference holds a proxy provider or a rule provider, and the proxy is looked at first. With
// neither set the answer is File, so the caller never follows a null pointer.
zentra::constant::provider::VehicleType VehicleOf(const provider::ProviderRef& ref) {
  if (ref.proxy) return ref.proxy->VehicleType();
  return ref.rule ? ref.rule->VehicleType() : zentra::constant::provider::VehicleType::File;
}

// Every proxy and rule provider but the compatible ones; a rule provider
// replaces a proxy provider of the same name.
ProviderSnapshot ExternalProvidersRaw() {
  ProviderSnapshot out;
  for (auto& [name, p] : *tunnel::Providers()) {
    provider::ProviderRef ref{p, nullptr};
    // Inline providers pass this test and stay in the map. That is how a side load can tell a
    // provider that is not external from a name that does not exist.
    if (VehicleOf(ref) != zentra::constant::provider::VehicleType::Compatible) out[name] = std::move(ref);
  }
  for (auto& [name, p] : *tunnel::RuleProviders()) {
    provider::ProviderRef ref{nullptr, p};
    if (VehicleOf(ref) != zentra::constant::provider::VehicleType::Compatible) out[name] = std::move(ref);
  }
  return out;
}

ordered_json ExternalProviderJson(const provider::ExternalProvider& p) {
  ordered_json j;
  j["name"] = p.Name;
  j["type"] = zentra::constant::provider::String(p.Type);
  j["vehicle-type"] = zentra::constant::provider::String(p.VehicleType);
  j["count"] = p.Count;
  j["path"] = p.Path;
  // A provider that was never updated shows the zero time, "0001-01-01T00:00:00Z", and not an
  // empty text.
  j["update-at"] = zentra::common::format::TimeNanoOrZero(p.UpdatedAt);
  if (p.Subscription) {
    j["subscription-info"] = {{"Upload", p.Subscription->Upload},
                              {"Download", p.Subscription->Download},
                              {"Total", p.Subscription->Total},
                              {"Expire", p.Subscription->Expire}};
  } else {
    // The key is present without subscription data too, so the app finds the same keys in each
    // record.
    j["subscription-info"] = nullptr;
  }
  return j;
}

// The list goes out as a text holding JSON, which the app parses a second time.
ordered_json GetExternalProviders() {
  // This is where the snapshot is replaced. The methods that take a provider's name search it and
  // not the live tables: before the first listing they find nothing, and a provider added later is
  // unknown to them until the next one.
  auto snapshot = std::make_shared<const ProviderSnapshot>(ExternalProvidersRaw());
  g_external.store(snapshot);
  std::vector<provider::ExternalProvider> records;
  for (const auto& [name, ref] : *snapshot) {
    // No record comes back for a provider that is not external, such as an inline one, so it stays
    // out of the list although it is in the snapshot.
    if (auto record = provider::slots::ToExternal(ref)) records.push_back(std::move(*record));
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  ordered_json list = ordered_json::array();
  for (const auto& r : records) list.push_back(ExternalProviderJson(r));
  return list.dump();
}

// The pointer leads into the snapshot, so the caller must keep its shared pointer for as long as
// it uses the result: a new listing can replace g_external at any time. Null means that the name
// is unknown.
const provider::ProviderRef* FindExternal(const std::shared_ptr<const ProviderSnapshot>& snapshot,
                                       const std::string& name) {
  auto it = snapshot->find(name);
  return it == snapshot->end() ? nullptr : &it->second;
}

Task<void> HandleGetExternalProvider(Dispatcher& dispatcher, Call call) {
  auto name = call.Text();
  if (!name) co_return;
  co_await dispatcher.ActionLock().Acquire();
  // Stays empty for an unknown name and for a provider without an external record; the app cannot
  // tell the two apart here.
  std::string reply;
  auto snapshot = g_external.load();
  if (const auto* ref = FindExternal(snapshot, *name)) {
    if (auto record = provider::slots::ToExternal(*ref)) reply = ExternalProviderJson(*record).dump();
  }
  dispatcher.ActionLock().Release();
  call.Reply(std::move(reply));
}

constexpr std::string_view kProviderNotExist = "external provider is not exist";
// The tests compare this text word for word, so a change of wording has to be made there too.
constexpr std::string_view kNotExternal = "not external provider";

// Runs without the action lock, since the fetch can take long. The snapshot held in this frame
// keeps the provider alive even if a new listing replaces the shared one meanwhile.
Task<void> UpdateExternalProvider(Call call, std::string name) {
  auto snapshot = g_external.load();
  const auto* ref = FindExternal(snapshot, name);
  if (ref == nullptr) {
    call.Reply(std::string(kProviderNotExist));
    co_return;
  }
  // Both kinds are updated through their common base, so one code path serves proxy and rule
  // providers.
  std::shared_ptr<zentra::constant::provider::Provider> provider = ref->proxy;
  if (!provider) provider = ref->rule;
  if (!provider) {
    call.Reply(std::string(kNotExternal));
    co_return;
  }
  auto updated = co_await provider->Update();
  // Replied when the fetch has ended, so the app can read the new count and time straight after
  // the answer.
  call.Reply(updated ? std::string() : updated.error().Text());
}

Task<void> HandleUpdateExternalProvider(Dispatcher& dispatcher, Call call) {
  auto name = call.Text();
  if (!name) co_return;
  // Spawned so that the handler returns at once and does not wait for the fetch.
  asio::co_spawn(dispatcher.io(), UpdateExternalProvider(std::move(call), std::move(*name)), asio::detached);
}

// The lock is held until the new content is in force or refused, so side loads run one after
// another. The name and data are taken by value because the handler that starts this ends first.
Task<void> SideLoadExternalProvider(Dispatcher& dispatcher, Call call, std::string name, std::string data) {
  co_await dispatcher.ActionLock().Acquire();
  auto snapshot = g_external.load();
  std::string reply;
  if (const auto* ref = FindExternal(snapshot, name); ref == nullptr) {
    reply = kProviderNotExist;
  } else {
    auto update = provider::slots::SideUpdate(*ref, std::move(data));
    auto side = co_await std::move(update);
    // The result has two layers. No value at all means that the provider takes no side load; a
    // value holding an error means that the data was refused, and its text is passed on. With
    // neither, the reply stays empty for success.
    if (!side) {
      reply = kNotExternal;
    } else if (!*side) {
      reply = side->error().Text();
    }
  }
  call.Reply(std::move(reply));
  dispatcher.ActionLock().Release();
}

Task<void> HandleSideLoadExternalProvider(Dispatcher& dispatcher, Call call) {
  auto text = call.Text();
  if (!text) co_return;
  // Its parameters are a text map: a document of another type says so.
  auto request = DecodeParams<SideLoadParams>(*text, "map[string]string");
  if (!request) {
    call.Reply(request.error().Text());
    co_return;
  }
  asio::co_spawn(dispatcher.io(),
                 SideLoadExternalProvider(dispatcher, std::move(call), std::move(request->name),
                                          std::move(request->data)),
                 asio::detached);
}

}  // namespace

// The names are what the app sends, so renaming one breaks its caller. Functions wrapped in Locked
// run under the action lock from start to end and must be short; the other handlers take the lock
// themselves where they need it.
void RegisterProxyHandlers(Dispatcher& dispatcher) {
  dispatcher.Register("getProxies", HandleGetProxies);
  dispatcher.Register("changeProxy", HandleChangeProxy);
  dispatcher.Register("asyncTestDelay", HandleAsyncTestDelay);
  dispatcher.Register("getConnections", HandleGetConnections);
  dispatcher.Register("closeConnection", HandleCloseConnection);
  dispatcher.Register("closeConnections", Locked(CloseConnections));
  // The reply is true whatever there was to reset.
  dispatcher.Register("resetConnections", Locked([]() -> ordered_json {
                 zentra::component::resolver::ResetConnection();
                 return true;
               }));
  dispatcher.Register("getCountryCode", HandleGetCountryCode);
  dispatcher.Register("updateGeoData", HandleUpdateGeoData);
  dispatcher.Register("getExternalProviders", Locked(GetExternalProviders));
  dispatcher.Register("getExternalProvider", HandleGetExternalProvider);
  dispatcher.Register("updateExternalProvider", HandleUpdateExternalProvider);
  dispatcher.Register("sideLoadExternalProvider", HandleSideLoadExternalProvider);
}

}  // namespace core
