// The configuration routes: the live general settings, changes in place, a
// whole new configuration, and the geodata refresh.

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/coro/worker.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "common/structure/json.h"
#include "config/parser.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "hub/route/handlers.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "component/updater/geo.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "listener/tuic/tuic.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace zentra::hub::route {
namespace {

using nlohmann::json;

// A PATCH body decoded and checked whole before anything is applied.
struct Patch {
  // An unset optional means the key was absent and the setting stays as it is. A set but empty
  // list or text is a real value and is applied.
  std::optional<bool> allow_lan, sniffing, tcp_concurrent, ipv6;
  std::optional<std::vector<common::netip::Prefix>> skip_auth, lan_allowed, lan_disallowed;
  std::optional<std::string> bind_address, interface_name, ss_config, vmess_config;
  std::optional<std::int64_t> port, socks_port, redir_port, tproxy_port, mixed_port;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<config::FindProcessMode> find_process_mode;
  std::optional<log::LogLevel> log_level;
  std::optional<config::Tun> tun;  // laid over the last applied TUN settings
  std::optional<config::RawTuicServer> tuic_server;  // laid over the last applied TUIC settings
};

// The "tuic-server" keys over the last applied settings ("enable" false when
// absent); a value of the wrong kind refuses the whole patch.
bool GetTuicServer(const json& body, std::optional<config::RawTuicServer>& out) {
  auto it = body.find("tuic-server");
  // A null counts as absent here and in GetTun; the other getters refuse a null as a value of the
  // wrong kind.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  config::RawTuicServer t = executor::GetGeneral().Inbound.TuicServer;
  t.Enable = false;
  if (!common::structure::DecodeJSON(it->dump(), {.record = "tuicServerSchema"}, t)) return false;
  out = std::move(t);
  return true;
}

// The "tun" keys over the last applied settings; a value that does not
// decode (a stack outside the list, say) refuses the whole patch.
bool GetTun(const json& body, std::optional<config::Tun>& out) {
  auto it = body.find("tun");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  // Decoding starts from a copy of the running settings, so keys missing from the patch keep their
  // present values. The copy reaches `out` only once it has decoded without an error.
  config::Tun t = listener::GetTunConf();
  if (!common::structure::DecodeJSON(it->dump(), {.record = "config.Tun"}, t)) return false;
  out = std::move(t);
  return true;
}

// The getters share one contract: true means that the key is acceptable, not that it was found. An
// absent key returns true and leaves `out` unset; false refuses the whole patch.
bool GetBool(const json& body, const char* key, std::optional<bool>& out) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool GetText(const json& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool GetPort(const json& body, const char* key, std::optional<std::int64_t>& out) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  // Only JSON integers pass: 7890 is taken, while "7890" and 7890.5 are refused. The range check
  // then admits 0 to 65535, so 65536 fails.
  if (!it->is_number_integer()) return false;
  const auto v = it->get<std::int64_t>();
  if (v < 0 || v > 65535) return false;
  out = v;
  return true;
}

bool GetPrefixes(const json& body, const char* key, std::optional<std::vector<common::netip::Prefix>>& out) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  if (!it->is_array()) return false;
  // Built aside so that one bad entry refuses the whole list. An empty array is valid and yields a
  // set but empty list, which PatchConfigs then applies in place of the old one.
  std::vector<common::netip::Prefix> list;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    auto p = common::netip::ParsePrefix(item.get<std::string>());
    if (!p) return false;
    list.push_back(*p);
  }
  out = std::move(list);
  return true;
}

// `parse` returns an empty optional for a word it does not know, which refuses the patch just as a
// value that is not text does.
template <class T, class ParseFn>
bool GetEnum(const json& body, const char* key, std::optional<T>& out, ParseFn parse) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  if (!it->is_string()) return false;
  auto v = parse(it->get<std::string>());
  if (!v) return false;
  out = *v;
  return true;
}

std::optional<Patch> DecodePatch(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the same test as a JSON array or number.
  auto body = json::parse(text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  Patch p;
  // The chain stops at the first bad key and may leave `p` half filled. That does no harm because
  // `p` is returned only when every check has passed.
  const bool ok =
      GetBool(body, "allow-lan", p.allow_lan) && GetBool(body, "sniffing", p.sniffing) &&
      GetBool(body, "tcp-concurrent", p.tcp_concurrent) && GetBool(body, "ipv6", p.ipv6) &&
      GetPrefixes(body, "skip-auth-prefixes", p.skip_auth) && GetPrefixes(body, "lan-allowed-ips", p.lan_allowed) &&
      GetPrefixes(body, "lan-disallowed-ips", p.lan_disallowed) && GetText(body, "bind-address", p.bind_address) &&
      GetText(body, "interface-name", p.interface_name) && GetPort(body, "port", p.port) &&
      GetPort(body, "socks-port", p.socks_port) && GetPort(body, "mixed-port", p.mixed_port) &&
      GetPort(body, "redir-port", p.redir_port) && GetPort(body, "tproxy-port", p.tproxy_port) &&
      GetText(body, "ss-config", p.ss_config) && GetText(body, "vmess-config", p.vmess_config) &&
      GetEnum(body, "mode", p.mode,
              [](const std::string& s) -> std::optional<tunnel::TunnelMode> {
                tunnel::TunnelMode m{};
                if (!tunnel::UnmarshalText(s, m)) return std::nullopt;
                return m;
              }) &&
      GetEnum(body, "find-process-mode", p.find_process_mode,
              [](const std::string& s) -> std::optional<config::FindProcessMode> {
                auto m = tunnel::mode::ParseFindProcessMode(s);
                if (!m) return std::nullopt;
                return *m;
              }) &&
      GetEnum(body, "log-level", p.log_level, [](const std::string& s) -> std::optional<log::LogLevel> {
        auto l = log::ParseLevel(s);
        if (!l) return std::nullopt;
        return *l;
      });
  // Settings of kinds this engine does not run yet are still checked.
  for (const char* key : {"redir-port", "tproxy-port"}) {
    std::optional<std::int64_t> unused;
    if (!GetPort(body, key, unused)) return std::nullopt;
  }
  if (!GetTun(body, p.tun) || !GetTuicServer(body, p.tuic_server)) return std::nullopt;
  if (!ok) return std::nullopt;
  return p;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: no such file or directory", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  // Caught before the parser so that the error can name the file.
  if (bytes->empty()) return Fail(Errorf("configuration file {} is empty", path));
  return config::Parse(*bytes);
}

}  // namespace

// Starts from the executor's stored general settings and overwrites the ones that can change while
// running with the values their owners hold. Encoding has to come after these overwrites, or the
// reply would show the settings as last applied. IPv6 is not refreshed here, which is why
// PatchConfigs writes it into the stored settings too.
Task<void> GetConfigs(Ctx& ctx) {
  auto general = executor::GetGeneral();
  // Ports as the running listeners have them (PATCH changes them in place).
  const auto ports = listener::GetPorts();
  general.Inbound.Port = ports.Port;
  general.Inbound.SocksPort = ports.SocksPort;
  general.Inbound.RedirPort = ports.RedirPort;
  general.Inbound.TProxyPort = ports.TProxyPort;
  general.Inbound.MixedPort = ports.MixedPort;
  general.Inbound.AllowLan = listener::AllowLan();
  general.Inbound.BindAddress = listener::BindAddress();
  // The settings PATCH changes in place, as their owners hold them now.
  auto live_list = [](config::Prefixes& field, listener::inbound::PrefixList now) {
    // Keeps an unset list apart from an empty one. If the live list is empty and the field was
    // never set, it stays unset; if the field was set, it becomes an empty list. A live list with
    // entries always replaces the field.
    if (!now.empty() || field) field = std::move(now);
  };
  live_list(general.Inbound.SkipAuthPrefixes, listener::inbound::SkipAuthPrefixes());
  live_list(general.Inbound.LanAllowedIPs, listener::inbound::AllowedIPs());
  live_list(general.Inbound.LanDisAllowedIPs, listener::inbound::DisAllowedIPs());
  general.Mode = tunnel::Mode();
  general.FindProcessMode = tunnel::GetFindProcessMode();
  general.TCPConcurrent = component::dialer::GetTcpConcurrent();
  general.Interface = component::dialer::OutboundInterfaceName.Load();
  general.Sniffing = tunnel::IsSniffing();
  general.LogLevel = log::Level();
  // Encoded only now that the live values are in; the TUIC entry is then replaced in the result.
  auto out = common::structure::Encode(general, "json");
  // The TUIC server settings in the server record's own form.
  out["tuic-server"] = nlohmann::ordered_json::parse(listener::tuic::FromRaw(general.Inbound.TuicServer).String());
  JSON(ctx, http::status::ok, std::move(out));
  co_return;
}

// Loads a whole configuration from the first source given: the payload text, then the file at
// `path`, then the engine's own configuration file. The body must be a JSON object even when
// neither key is used, so "{}" reloads the configured file. Nothing is applied until parsing has
// succeeded, so a bad configuration leaves the running one in place.
Task<void> UpdateConfigs(Ctx& ctx) {
  auto body = json::parse(ctx.req.body(), nullptr, false);
  if (!body.is_object() || (body.contains("path") && !body["path"].is_string()) ||
      (body.contains("payload") && !body["payload"].is_string())) {
    ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
    co_return;
  }
  // Absent and empty mean the same from here on: {"path": ""} falls through to the configured
  // file.
  const std::string path = body.value("path", "");
  const std::string payload = body.value("payload", "");
  // A placeholder: each branch below either replaces it or has already replied and returned.
  Result<std::unique_ptr<config::Config>> cfg = Fail(Error("no configuration"));
  const auto& paths = constant::GetPath();
  if (!payload.empty()) {
    cfg = config::Parse(payload);
  } else if (!path.empty()) {
    // Tested before IsSafePath so that a relative path gets its own message.
    if (!path.starts_with('/')) {
      ErrorReply(ctx, http::status::bad_request, "path is not a absolute path");
      co_return;
    }
    if (!paths.IsSafePath(path)) {
      // The home directory is listed first and skipped in the loop, so it appears once in the
      // message.
      std::vector<std::string> allowed{paths.HomeDir()};
      for (const auto& p : paths.SafePaths())
        if (p != paths.HomeDir()) allowed.push_back(p);
      ErrorReply(ctx, http::status::bad_request,
                 fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", path,
                             fmt::join(allowed, " ")));
      co_return;
    }
    cfg = ParseWithPath(path);
  } else {
    cfg = ParseWithPath(paths.Resolve(paths.Config()));
  }
  if (!cfg) {
    ErrorReply(ctx, http::status::bad_request, cfg.error().Text());
    co_return;
  }
  // Applying may wait on listeners and providers: off the I/O threads.
  std::shared_ptr<config::Config> parsed = std::move(*cfg);
  // The lambda holds its own share of the configuration, so the object lives until ApplyConfig has
  // finished with it.
  auto apply = [parsed] { hub::ApplyConfig(*parsed); };
  // The reply waits for the apply to end. ApplyConfig also asks for the REST server to be
  // re-created, so that happens before this request gets its answer.
  co_await common::coro::RunBlocking(apply);
  NoContent(ctx);
}

Task<void> UpdateGeoDatabases(Ctx& ctx) {
  auto updated = co_await component::updater::UpdateGeoDatabases();
  if (!updated) {
    log::Errorln("[GEO] update GEO databases failed: {}", updated.error().Text());
    ErrorReply(ctx, http::status::internal_server_error, updated.error().Text());
    co_return;
  }
  NoContent(ctx);
}

// The body is decoded in full first, so a malformed patch changes nothing. After that the settings
// are applied one by one with no way back: a later step that fails does not undo earlier ones.
Task<void> PatchConfigs(Ctx& ctx) {
  auto patch = DecodePatch(ctx.req.body());
  if (!patch) {
    ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
    co_return;
  }
  // Allow-lan and the bind address have to be stored before the ReCreate calls below, which are
  // handed only a port and the tunnel.
  if (patch->allow_lan) listener::SetAllowLan(*patch->allow_lan);
  if (patch->skip_auth) listener::inbound::SetSkipAuthPrefixes(*patch->skip_auth);
  if (patch->lan_allowed) listener::inbound::SetAllowedIPs(*patch->lan_allowed);
  if (patch->lan_disallowed) listener::inbound::SetDisAllowedIPs(*patch->lan_disallowed);
  if (patch->bind_address) listener::SetBindAddress(*patch->bind_address);
  if (patch->sniffing) tunnel::SetSniffing(*patch->sniffing);
  if (patch->tcp_concurrent) component::dialer::SetTcpConcurrent(*patch->tcp_concurrent);
  if (patch->interface_name) component::dialer::OutboundInterfaceName.Store(*patch->interface_name);

  // Ports missing from the patch fall back to the running ones. For {"socks-port": 7891} the SOCKS
  // listener is asked for 7891 and the others for the port they already have. The calls are made
  // even when no port was sent.
  const auto ports = listener::GetPorts();
  auto& tun = tunnel::Instance();
  // A port that cannot open is logged; the patch goes on.
  (void)listener::ReCreateHTTP(patch->port.value_or(ports.Port), tun);
  (void)listener::ReCreateSocks(patch->socks_port.value_or(ports.SocksPort), tun);
  (void)listener::ReCreateRedir(patch->redir_port.value_or(ports.RedirPort), tun);
  (void)listener::ReCreateTProxy(patch->tproxy_port.value_or(ports.TProxyPort), tun);
  (void)listener::ReCreateMixed(patch->mixed_port.value_or(ports.MixedPort), tun);
  (void)listener::ReCreateTun(patch->tun ? *patch->tun : listener::GetTunConf(), tun);
  // The patched TUN settings are the ones given from now on.
  if (patch->tun) executor::PatchGeneral([t = *patch->tun](config::General& g) { g.Inbound.Tun = t; });
  // The running servers report their JSON records, not the URLs they were
  // made from: only a patch that carries "ss-config" or "vmess-config"
  // touches them.
  if (patch->ss_config) (void)listener::ReCreateShadowSocks(*patch->ss_config, tun);
  if (patch->vmess_config) (void)listener::ReCreateVmess(*patch->vmess_config, tun);
  // An equal record keeps the running TUIC server and its connections.
  const auto tuic_server = patch->tuic_server ? *patch->tuic_server : executor::GetGeneral().Inbound.TuicServer;
  (void)listener::tuic::ReCreate(tuic_server, tun);
  // Stored so that GetConfigs reports these settings and the next patch is laid over them. Without
  // a "tuic-server" key this writes back the value just read.
  executor::PatchGeneral([&](config::General& g) { g.Inbound.TuicServer = tuic_server; });

  if (patch->mode) tunnel::SetMode(*patch->mode);
  if (patch->find_process_mode) tunnel::SetFindProcessMode(*patch->find_process_mode);
  if (patch->log_level) log::SetLevel(*patch->log_level);
  if (patch->ipv6) {
    // The resolver's switch is the inverse of the key: "ipv6": true passes false here.
    component::resolver::SetDisableIPv6(!*patch->ipv6);
    // GetConfigs takes IPv6 from the stored general settings, so without this step it would go on
    // reporting the old value.
    executor::PatchGeneral([ipv6 = *patch->ipv6](config::General& g) { g.IPv6 = ipv6; });
  }
  NoContent(ctx);
}

}  // namespace zentra::hub::route
