// The configuration and listener methods: reading and validating files for
// the app, set-up, update, and opening and closing the listeners.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/coro/worker.h"
#include "common/convert/convert.h"
#include "common/structure/fields.h"
#include "common/structure/json.h"
#include "component/safefile/safefile.h"
#include "config/config.h"
#include "config/parser.h"
#include "constant/path.h"
#include "core/config_handlers.h"
#include "core/dispatcher.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "tunnel/mode/mode.h"
#include "adapter/outboundgroup/groupbase.h"
#include "adapter/proxy.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "hub/route/route.h"
#include "listener/listener.h"
#include "listener/tun/config.h"
#include "tunnel/tunnel.h"

namespace core {
namespace {

using zentra::Fail;
using zentra::Result;
using zentra::Task;
namespace fs = std::filesystem;
namespace tunnel = zentra::tunnel;
namespace listener = zentra::listener;
namespace coro = zentra::common::coro;
namespace structure = zentra::common::structure;

std::mutex g_state_mu;
// The configuration in force; none before the first set-up. Replaced only by
// a set-up; an update changes its general settings in place (both under the
// action lock).
std::shared_ptr<zentra::config::Config> g_current;

std::shared_ptr<zentra::config::Config> Current() {
  std::lock_guard lock(g_state_mu);
  return g_current;
}

struct FileReply {
  nlohmann::ordered_json data;
  int code = 0;
};

FileReply GetConfigFile(const std::string& path) {
  auto bytes = ReadConfigFile(path);
  if (!bytes) return {bytes.error().Text(), -1};
  auto raw = zentra::config::UnmarshalRawConfigYAML(*bytes);
  if (!raw) return {raw.error().Text(), -1};
  return {zentra::config::RawConfigToJSON(*raw), 0};
}

std::string ValidateConfigFile(const std::string& path) {
  // A file that cannot be read is reported, not taken as empty.
  auto bytes = ReadConfigFile(path);
  if (!bytes) return bytes.error().Text();
  auto raw = zentra::config::UnmarshalRawConfigYAML(*bytes);
  return raw ? "" : raw.error().Text();
}

// The parameters of a set-up.
struct SetupParams {
  std::map<std::string, std::string> selected;
  std::string test_url = std::string(kDefaultTestUrl);
  static const structure::FieldTable<SetupParams>& Fields() {
    static const structure::FieldTable<SetupParams> t{
        structure::F<&SetupParams::test_url>("test_url", {{"json", "test-url"}}),
        structure::F<&SetupParams::selected>("selected", {{"json", "selected-map"}}),
    };
    return t;
  }
};

Result<SetupParams> DecodeSetupParams(const std::string& text) {
  SetupParams p;
  // Its field texts are the bare form ("test-url of type string").
  if (auto r = structure::DecodeJSON(text, {.record = "SetupParams", .struct_fields = false}, p); !r)
    return Fail(r.error());
  return p;
}

// Forces the saved choices of the groups in the tunnel's table.
void PatchSelectGroup(const std::map<std::string, std::string>& selected) {
  for (const auto& [name, proxy] : tunnel::ProxiesWithProviders()) {
    auto it = selected.find(name);
    if (it == selected.end() || !proxy) continue;
    if (auto* group = zentra::adapter::outboundgroup::AsSelectAble(*proxy)) group->ForceSet(it->second);
  }
}

// Re-creates the listeners from the configuration in force, while running;
// the errors of the families in `report` that could not open ("" when all
// did). The others' failures are only logged.
std::string UpdateListeners(Dispatcher& dispatcher, unsigned report = listener::kAllFamilies) {
  auto current = Current();
  if (!dispatcher.IsRunning() || !current) return "";
  listener::PatchInboundListeners(current->Listeners, tunnel::Instance(), true);
  const auto& in = current->General.Inbound;
  listener::SetInboundSettings({in.AllowLan, in.BindAddress, in.SkipAuthPrefixes, in.LanAllowedIPs, in.LanDisAllowedIPs});
  auto opened = listener::ReCreateListeners(in, tunnel::Instance(), report);
  return opened ? "" : opened.error().Text();
}

// Reads a JSON configuration file and parses it over the defaults.
Result<std::unique_ptr<zentra::config::Config>> ParseWithPath(const std::string& path) {
  auto bytes = ReadConfigFile(path);
  if (!bytes) return Fail(bytes.error());
  auto raw = zentra::config::UnmarshalRawConfigJSON(*bytes);
  if (!raw) return Fail(raw.error());
  return zentra::config::ParseRawConfig(*raw);
}

// Parses "config.json" (the defaults when it is missing or broken and no
// configuration is in force yet), applies it and re-creates the listeners; the read or parse error, else the error of
// a port that could not open, if any.
std::string SetupConfig(Dispatcher& dispatcher, const SetupParams& params) {
  zentra::constant::SetDefaultTestURL(params.test_url);
  const auto path = (fs::path(zentra::constant::GetPath().HomeDir()) / "config.json").string();
  std::string error;
  auto parsed = ParseWithPath(path);
  bool keep = false;
  if (!parsed) {
    error = parsed.error().Text();
    // A configuration that worked stays in force (a geodata file that cannot
    // be had must not take the user's ports away); the defaults apply only
    // when there is none.
    keep = Current() != nullptr;
    if (!keep) parsed = zentra::config::ParseRawConfig(zentra::config::DefaultRawConfig());
  }
  if (keep) {
    zentra::log::Warnln("the configuration in force stays: {}", error);
  } else if (parsed) {
    std::shared_ptr<zentra::config::Config> cfg = std::move(*parsed);
    {
      std::lock_guard lock(g_state_mu);
      g_current = cfg;
    }
    zentra::hub::ApplyConfig(*cfg);
  } else {
    // Only a fault of the built-in defaults lands here; the last
    // configuration stays in force.
    zentra::log::Errorln("parse default configuration: {}", parsed.error().Text());
  }
  PatchSelectGroup(params.selected);
  auto listening = UpdateListeners(dispatcher);
  if (error.empty()) error = std::move(listening);
  ReclaimMemory();
  return error;
}

Task<void> HandleSetupConfig(Dispatcher& dispatcher, Call call) {
  auto text = call.Text();
  if (!text) co_return;
  co_await dispatcher.ActionLock().Acquire();
  auto work = [&dispatcher, t = *text]() -> std::string {
    auto params = DecodeSetupParams(t);
    if (!params) {
      zentra::log::Errorln("unmarshalRawConfig error {}", params.error().Text());
      SetupConfig(dispatcher, SetupParams{});
      return params.error().Text();
    }
    return SetupConfig(dispatcher, *params);
  };
  auto reply = co_await dispatcher.RunLocked(std::move(work));
  dispatcher.ActionLock().Release();
  call.Reply(std::move(reply));
}

Task<void> HandleGetConfig(Dispatcher&, Call call) {
  auto path = call.Text(-1);  // getConfig's failures all carry -1
  if (!path) co_return;
  auto work = [p = *path] { return GetConfigFile(p); };
  auto reply = co_await coro::RunBlocking(std::move(work));
  call.Reply(std::move(reply.data), reply.code);
}

Task<void> HandleValidateConfig(Dispatcher&, Call call) {
  auto path = call.Text();
  if (!path) co_return;
  auto work = [p = *path] { return ValidateConfigFile(p); };
  auto reply = co_await coro::RunBlocking(std::move(work));
  call.Reply(std::move(reply));
}

// The "tun" member of an update.
struct TunUpdate {
  static constexpr std::string_view kJSONName = "tunSchema";
  bool enable = false;
  std::optional<std::string> device;
  std::optional<zentra::constant::TUNStack> stack;
  std::optional<std::vector<std::string>> dns_hijack;
  std::optional<bool> auto_route;
  std::optional<std::vector<zentra::common::netip::Prefix>> route_address;
  static const structure::FieldTable<TunUpdate>& Fields() {
    static const structure::FieldTable<TunUpdate> t{
        structure::F<&TunUpdate::enable>("enable", {{"json", "enable"}}),
        structure::F<&TunUpdate::device>("device", {{"json", "device"}}),
        structure::F<&TunUpdate::stack>("stack", {{"json", "stack"}}),
        structure::F<&TunUpdate::dns_hijack>("dns_hijack", {{"json", "dns-hijack"}}),
        structure::F<&TunUpdate::auto_route>("auto_route", {{"json", "auto-route"}}),
        structure::F<&TunUpdate::route_address>("route_address", {{"json", "route-address"}}),
    };
    return t;
  }
};

// The settings an update changes; absent members stay as they are. The
// table's order is the order in which a wrong member is reported.
struct UpdateParams {
  std::optional<TunUpdate> tun;
  std::optional<bool> allow_lan, ipv6, sniffing, tcp_concurrent, unified_delay;
  // Out of range fails the decode, as in config.json.
  std::optional<std::uint16_t> mixed_port;
  std::optional<zentra::config::FindProcessMode> find_process_mode;
  std::optional<zentra::config::TunnelMode> mode;
  std::optional<zentra::config::LogLevel> log_level;
  std::optional<std::string> external_controller, interface_name;
  static const structure::FieldTable<UpdateParams>& Fields() {
    using U = UpdateParams;
    static const structure::FieldTable<U> t{
        structure::F<&U::allow_lan>("allow_lan", {{"json", "allow-lan"}}),
        structure::F<&U::mixed_port>("mixed_port", {{"json", "mixed-port"}}),
        structure::F<&U::find_process_mode>("find_process_mode", {{"json", "find-process-mode"}}),
        structure::F<&U::mode>("mode", {{"json", "mode"}}),
        structure::F<&U::log_level>("log_level", {{"json", "log-level"}}),
        structure::F<&U::ipv6>("ipv6", {{"json", "ipv6"}}),
        structure::F<&U::sniffing>("sniffing", {{"json", "sniffing"}}),
        structure::F<&U::tcp_concurrent>("tcp_concurrent", {{"json", "tcp-concurrent"}}),
        structure::F<&U::external_controller>("external_controller", {{"json", "external-controller"}}),
        structure::F<&U::interface_name>("interface_name", {{"json", "interface-name"}}),
        structure::F<&U::unified_delay>("unified_delay", {{"json", "unified-delay"}}),
        structure::F<&U::tun>("tun", {{"json", "tun"}}),
    };
    return t;
  }
};

Result<UpdateParams> DecodeUpdateParams(const std::string& text) {
  UpdateParams p;
  if (auto r = structure::DecodeJSON(text, {.record = "UpdateParams"}, p); !r) return Fail(r.error());
  return p;
}

// The listener families whose address or settings differ between two
// inbound settings, as far as an update can change them.
unsigned ChangedFamilies(const zentra::config::Inbound& before, const zentra::config::Inbound& after) {
  unsigned changed = 0;
  // The LAN switch moves every classic port to another address.
  if (before.AllowLan != after.AllowLan)
    changed |= listener::kHTTP | listener::kSocks | listener::kRedir | listener::kTProxy | listener::kMixed;
  if (before.MixedPort != after.MixedPort) changed |= listener::kMixed;
  auto a = before.Tun, b = after.Tun;
  zentra::listener::tun::Sort(a);
  zentra::listener::tun::Sort(b);
  if (!zentra::listener::tun::Equal(a, b)) changed |= listener::kTun;
  return changed;
}

// The listener families whose settings an update names, changed or not: a
// named listener that is not open is opened again and its failure answered,
// so "" always means the ports the update names are open.
unsigned NamedFamilies(const UpdateParams& p) {
  unsigned named = 0;
  if (p.allow_lan) named |= listener::kHTTP | listener::kSocks | listener::kRedir | listener::kTProxy | listener::kMixed;
  if (p.mixed_port) named |= listener::kMixed;
  if (p.tun) named |= listener::kTun;
  return named;
}

// Applies the present members to the configuration in force, in order; the
// errors of the listeners this update changed or named that could not open
// ("" when all did). A listener it did not touch is not its failure: that is
// logged.
std::string UpdateConfig(Dispatcher& dispatcher, const UpdateParams& p) {
  auto current = Current();
  if (!current) return "";  // nothing is in force before the first set-up
  auto& general = current->General;
  const auto before = general.Inbound;
  if (p.mixed_port) general.Inbound.MixedPort = *p.mixed_port;
  if (p.sniffing) {
    general.Sniffing = *p.sniffing;
    tunnel::SetSniffing(*p.sniffing);
  }
  if (p.find_process_mode) {
    general.FindProcessMode = *p.find_process_mode;
    tunnel::SetFindProcessMode(*p.find_process_mode);
  }
  if (p.tcp_concurrent) {
    general.TCPConcurrent = *p.tcp_concurrent;
    zentra::component::dialer::SetTcpConcurrent(*p.tcp_concurrent);
  }
  if (p.interface_name) {
    general.Interface = *p.interface_name;
    zentra::component::dialer::OutboundInterfaceName.Store(*p.interface_name);
  }
  if (p.unified_delay) {
    general.UnifiedDelay = *p.unified_delay;
    zentra::adapter::SetUnifiedDelay(*p.unified_delay);
  }
  if (p.mode) {
    general.Mode = *p.mode;
    tunnel::SetMode(*p.mode);
  }
  if (p.log_level) {
    general.LogLevel = *p.log_level;
    zentra::log::SetLevel(*p.log_level);
  }
  if (p.ipv6) {
    general.IPv6 = *p.ipv6;
    zentra::component::resolver::SetDisableIPv6(!*p.ipv6);
  }
  // The controller moves to the new address with every other setting of the
  // configuration in force (secret, CORS, DoH path, TLS and unix-socket
  // endpoints); the HTTP endpoint keeps its socket when its address is
  // unchanged.
  if (p.external_controller) {
    current->Controller.ExternalController = *p.external_controller;
    const auto route = zentra::hub::RouteSettings(current->Controller, current->TLS, general.LogLevel);
    zentra::hub::route::ReCreateServer(route, /*keep_unchanged_http=*/true);
  }
  if (p.tun) {
    auto& tun = general.Inbound.Tun.Options;
    tun.Enable = p.tun->enable;
    if (p.tun->device) tun.Device = *p.tun->device;
    if (p.tun->stack) tun.Stack = *p.tun->stack;
    if (p.tun->dns_hijack) tun.DNSHijack = *p.tun->dns_hijack;
    if (p.tun->auto_route) tun.AutoRoute = *p.tun->auto_route;
    if (p.tun->route_address) tun.RouteAddress = *p.tun->route_address;
  }
  if (p.allow_lan) general.Inbound.AllowLan = *p.allow_lan;
  // What no live switch holds is reported from the executor's record.
  zentra::hub::executor::PatchGeneral([&general](zentra::config::General& g) {
    g.IPv6 = general.IPv6;
    g.Inbound.Tun = general.Inbound.Tun;
  });
  return UpdateListeners(dispatcher, ChangedFamilies(before, general.Inbound) | NamedFamilies(p));
}

Task<void> HandleUpdateConfig(Dispatcher& dispatcher, Call call) {
  auto text = call.Text();
  if (!text) co_return;
  auto params = DecodeUpdateParams(*text);
  if (!params) {
    call.Reply(params.error().Text());
    co_return;
  }
  co_await dispatcher.ActionLock().Acquire();
  auto work = [&dispatcher, p = std::move(*params)] { return UpdateConfig(dispatcher, p); };
  auto reply = co_await dispatcher.RunLocked(std::move(work));
  dispatcher.ActionLock().Release();
  call.Reply(std::move(reply));
}

Task<void> HandleListener(Dispatcher& dispatcher, Call call, bool start) {
  co_await dispatcher.ActionLock().Acquire();
  dispatcher.SetRunning(start);
  if (start) {
    (void)UpdateListeners(dispatcher);  // logged; the reply is true
  } else {
    StopListeners();
  }
  zentra::component::resolver::ResetConnection();
  dispatcher.ActionLock().Release();
  call.Reply(true);
}

Task<void> HandleStartListener(Dispatcher& dispatcher, Call call) { return HandleListener(dispatcher, std::move(call), true); }
Task<void> HandleStopListener(Dispatcher& dispatcher, Call call) { return HandleListener(dispatcher, std::move(call), false); }

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  auto bytes = zentra::component::safefile::ReadFile(zentra::constant::GetPath(), path);
  if (!bytes) return Fail(bytes.error());
  // Delivered profiles may come enciphered or base64-wrapped.
  return zentra::common::convert::DecryptConfig(*bytes);
}

std::string DefaultTestUrl() { return zentra::constant::DefaultTestURL(); }

void StopListeners() { listener::StopListener(); }

void RegisterConfigHandlers(Dispatcher& dispatcher) {
  dispatcher.Register("getConfig", HandleGetConfig);
  dispatcher.Register("validateConfig", HandleValidateConfig);
  dispatcher.Register("setupConfig", HandleSetupConfig);
  dispatcher.Register("updateConfig", HandleUpdateConfig);
  dispatcher.Register("startListener", HandleStartListener);
  dispatcher.Register("stopListener", HandleStopListener);
}

}  // namespace core
