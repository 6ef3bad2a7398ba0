// The configuration and listener methods: reading and validating files for
// the app, set-up, update, and opening and closing the listeners.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/coro/worker.h"
#include "config/config.h"
#include "constant/path.h"
#include "core/config_handlers.h"
#include "core/hub.h"
#include "hub/executor/executor.h"
#include "hub/slots/slots.h"

namespace core {
namespace {

using zentra::Errorf;
using zentra::Fail;
using zentra::Result;
using zentra::Task;
namespace fs = std::filesystem;
namespace slots = zentra::hub::slots;
namespace coro = zentra::common::coro;

std::mutex g_state_mu;
std::string g_test_url = std::string(kDefaultTestUrl);
// The general settings of the configuration in force; none before a set-up.
std::optional<zentra::config::General> g_current;

// A file path the app names: it must pass the safe-path check.
Result<std::string> SafeFile(const std::string& path) {
  const auto& home = zentra::constant::GetPath();
  if (!home.IsSafePath(path)) return Fail(home.ErrNotSafePath(home.Resolve(path)));
  return path;
}

struct FileReply {
  nlohmann::ordered_json data;
  int code = 0;
};

FileReply GetConfigFile(const std::string& path) {
  auto safe = SafeFile(path);
  if (!safe) return {safe.error().Text(), -1};
  auto bytes = ReadConfigFile(*safe);
  if (!bytes) return {bytes.error().Text(), -1};
  auto raw = zentra::config::UnmarshalRawConfigYAML(*bytes);
  if (!raw) return {raw.error().Text(), -1};
  return {zentra::config::RawConfigToJSON(*raw), 0};
}

std::string ValidateConfigFile(const std::string& path) {
  auto safe = SafeFile(path);
  if (!safe) return safe.error().Text();
  // A file that cannot be read is reported, not taken as empty.
  auto bytes = ReadConfigFile(*safe);
  if (!bytes) return bytes.error().Text();
  auto raw = zentra::config::UnmarshalRawConfigYAML(*bytes);
  return raw ? "" : raw.error().Text();
}

struct SetupParams {
  std::map<std::string, std::string> selected;
  std::string test_url = std::string(kDefaultTestUrl);
};

Result<SetupParams> DecodeSetupParams(const std::string& text) {
  SetupParams p;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("{}", e.what()));
  }
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into Go value of type SetupParams", j.type_name()));
  if (auto it = j.find("test-url"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Errorf("json: cannot unmarshal {} into test-url of type string", it->type_name()));
    p.test_url = it->get<std::string>();
  }
  if (auto it = j.find("selected-map"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Errorf("json: cannot unmarshal {} into selected-map", it->type_name()));
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail(Errorf("json: cannot unmarshal {} into selected-map of type string", v.type_name()));
      p.selected[k] = v.get<std::string>();
    }
  }
  return p;
}

// Forces the saved choices of the groups in the tunnel's table.
void PatchSelectGroup(const std::map<std::string, std::string>& selected) {
  auto& s = slots::Get();
  for (const auto& [name, proxy] : s.ProxiesWithProviders()) {
    auto it = selected.find(name);
    if (it != selected.end() && s.Selectable(proxy)) s.SelectForceSet(proxy, it->second);
  }
}

// Re-creates the listeners from the configuration in force, while running.
void UpdateListeners(Hub& hub) {
  std::optional<zentra::config::General> general;
  {
    std::lock_guard lock(g_state_mu);
    general = g_current;
  }
  if (!hub.IsRunning() || !general) return;
  auto& s = slots::Get();
  s.PatchInboundListeners({});
  const auto& in = general->Inbound;
  s.SetInboundSettings({in.AllowLan, in.BindAddress, in.SkipAuthPrefixes, in.LanAllowedIPs, in.LanDisAllowedIPs});
  s.ReCreateListeners(in);
}

// Reads and checks "config.json"; the parsed configuration is applied by the
// executor once parsed.
std::string SetupConfig(Hub& hub, const SetupParams& params) {
  {
    std::lock_guard lock(g_state_mu);
    g_test_url = params.test_url;
  }
  const auto path = (fs::path(zentra::constant::GetPath().HomeDir()) / "config.json").string();
  std::string error;
  auto bytes = ReadConfigFile(path);
  if (!bytes) {
    error = bytes.error().Text();
  } else if (auto raw = zentra::config::UnmarshalRawConfigJSON(*bytes); !raw) {
    error = raw.error().Text();
  }
  PatchSelectGroup(params.selected);
  UpdateListeners(hub);
  ReclaimMemory();
  return error;
}

Task<void> HandleSetupConfig(Hub& hub, Call call) {
  auto text = call.Text();
  if (!text) co_return;
  co_await hub.ActionLock().Acquire();
  auto work = [&hub, t = *text]() -> std::string {
    auto params = DecodeSetupParams(t);
    if (!params) {
      zentra::log::Errorln("unmarshalRawConfig error {}", params.error().Text());
      SetupConfig(hub, SetupParams{});
      return params.error().Text();
    }
    return SetupConfig(hub, *params);
  };
  auto reply = co_await coro::RunBlocking(std::move(work));
  hub.ActionLock().Release();
  call.Reply(std::move(reply));
}

Task<void> HandleGetConfig(Hub&, Call call) {
  auto path = call.Text();
  if (!path) co_return;
  auto work = [p = *path] { return GetConfigFile(p); };
  auto reply = co_await coro::RunBlocking(std::move(work));
  call.Reply(std::move(reply.data), reply.code);
}

Task<void> HandleValidateConfig(Hub&, Call call) {
  auto path = call.Text();
  if (!path) co_return;
  auto work = [p = *path] { return ValidateConfigFile(p); };
  auto reply = co_await coro::RunBlocking(std::move(work));
  call.Reply(std::move(reply));
}

Task<void> HandleUpdateConfig(Hub& hub, Call call) {
  auto text = call.Text();
  if (!text) co_return;
  auto params = nlohmann::json::parse(*text, nullptr, false);
  if (!params.is_object()) {
    call.Reply(params.is_discarded() ? std::string("invalid character in update parameters")
                                     : fmt::format("json: cannot unmarshal {} into UpdateParams", params.type_name()));
    co_return;
  }
  co_await hub.ActionLock().Acquire();
  bool configured;
  {
    std::lock_guard lock(g_state_mu);
    configured = g_current.has_value();
  }
  // Before any set-up there is nothing to update.
  if (configured) UpdateListeners(hub);
  hub.ActionLock().Release();
  call.Reply("");
}

Task<void> HandleListener(Hub& hub, Call call, bool start) {
  co_await hub.ActionLock().Acquire();
  hub.SetRunning(start);
  if (start) {
    UpdateListeners(hub);
  } else {
    StopListeners();
  }
  slots::Get().ResetDNSConnections();
  hub.ActionLock().Release();
  call.Reply(true);
}

Task<void> HandleStartListener(Hub& hub, Call call) { return HandleListener(hub, std::move(call), true); }
Task<void> HandleStopListener(Hub& hub, Call call) { return HandleListener(hub, std::move(call), false); }

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return Fail(Errorf("stat {}: {}", path, zentra::Error::FromCode(ec)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, zentra::Error::FromCode(std::error_code(errno, std::generic_category()))));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: input/output error", path));
  return out.str();
}

std::string DefaultTestUrl() {
  std::lock_guard lock(g_state_mu);
  return g_test_url;
}

void StopListeners() { slots::Get().StopListener(); }

void RegisterConfigHandlers(Hub& hub) {
  hub.Register("getConfig", HandleGetConfig);
  hub.Register("validateConfig", HandleValidateConfig);
  hub.Register("setupConfig", HandleSetupConfig);
  hub.Register("updateConfig", HandleUpdateConfig);
  hub.Register("startListener", HandleStartListener);
  hub.Register("stopListener", HandleStopListener);
}

}  // namespace core
