#include "listener/listener.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>

#include "component/auth/auth.h"
#include "listener/inbound/inbound.h"
#include "listener/portforward/portforward.h"
#include "listener/redir/redir.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "listener/sing_vmess/sing_vmess.h"
#include "listener/tuic/tuic.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tun/tun.h"
#include "listener/register.h"
#include "listener/registry/registry.h"
#include "listener/socks/socks.h"
#include "log/log.h"

namespace zentra::listener {
namespace {

struct Bind {
  std::mutex mu;
  bool allow_lan = false;
  std::string address = "*";
};
Bind& TheBind() {
  static Bind b;
  return b;
}

struct HttpFamily {
  std::mutex mu;
  inbound::ProxyListenerPtr tcp;
};
struct SocksFamily {
  std::mutex mu;
  inbound::ProxyListenerPtr tcp;
  socks::UDPListenerPtr udp;
};
HttpFamily& Http() {
  static HttpFamily f;
  return f;
}
SocksFamily& Socks() {
  static SocksFamily f;
  return f;
}
SocksFamily& Mixed() {
  static SocksFamily f;
  return f;
}

struct RedirFamily {
  std::mutex mu;
  redir::ListenerPtr tcp;
  tproxy::UDPListenerPtr udp;
};
struct TProxyFamily {
  std::mutex mu;
  tproxy::ListenerPtr tcp;
  tproxy::UDPListenerPtr udp;
};
struct ShadowSocksFamily {
  std::mutex mu;
  std::unique_ptr<constant::MultiAddrListener> server;
};
RedirFamily& Redir() {
  static RedirFamily f;
  return f;
}
TProxyFamily& TProxy() {
  static TProxyFamily f;
  return f;
}
ShadowSocksFamily& ShadowSocks() {
  static ShadowSocksFamily f;
  return f;
}
ShadowSocksFamily& Vmess() {
  static ShadowSocksFamily f;
  return f;
}

struct TunFamily {
  std::mutex mu;
  tun::ListenerPtr listener;
  zentra::config::Tun last;  // the last applied settings
};
TunFamily& Tun() {
  static TunFamily f;
  return f;
}

struct Forwards {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<portforward::Listener>> tcp;
  std::map<std::string, std::unique_ptr<portforward::PacketConn>> udp;
};
Forwards& TheForwards() {
  static Forwards f;
  return f;
}

// The running named inbounds of the "listeners" list.
struct NamedSet {
  std::mutex mu;
  std::map<std::string, constant::InboundListenerPtr> running;
};
NamedSet& Named() {
  static NamedSet s;
  return s;
}

std::string CurrentAddr(std::int64_t port) {
  auto& b = TheBind();
  std::lock_guard lock(b.mu);
  return GenAddr(b.address, port, b.allow_lan);
}

std::int64_t PortOf(const std::string& address) {
  auto split = common::netip::SplitHostPort(address);
  if (!split) return 0;
  std::int64_t port = 0;
  const auto& p = split->second;
  if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc()) return 0;
  return port;
}

inbound::AuthServer Settings(const std::string& addr) {
  inbound::AuthServer s;
  s.Listen = addr;
  s.AuthStore = component::auth::Default();
  return s;
}

// Opens the proxy worker of the inbound kind `keyword` on `addr`.
Result<inbound::ProxyListenerPtr> OpenWorker(std::string_view keyword, const std::string& addr,
                                             constant::Tunnel& tunnel) {
  RegisterInboundKinds();
  auto worker = registry::ProxyWorkerOf(keyword);
  if (!worker) return Fail(Errorf("inbound kind {} has no proxy worker", keyword));
  return (*worker)(Settings(addr), tunnel, {});
}

// A family's start failure: logged, and the caller's result.
Error StartFailed(std::string_view fail, const Error& cause) {
  log::Errorln("{}{}", fail, cause.Text());
  return Errorf("{}{}", fail, cause);
}

// The SOCKS and mixed families: a TCP worker and a SOCKS UDP companion.
Result<void> ReCreateWithUDP(SocksFamily& f, std::int64_t port, constant::Tunnel& tunnel, std::string_view kind,
                             std::string_view ok, std::string_view fail) {
  std::lock_guard lock(f.mu);
  const auto addr = CurrentAddr(port);
  if (f.tcp && f.tcp->RawAddress() != addr) f.tcp.reset();
  if (f.udp && f.udp->RawAddress() != addr) f.udp.reset();
  if (f.tcp && f.udp) return {};
  if (PortIsZero(addr)) return {};
  auto tcp = OpenWorker(kind, addr, tunnel);
  if (!tcp) return Fail(StartFailed(fail, tcp.error()));
  auto udp = socks::NewUDP(addr, tunnel, {});
  if (!udp) {
    (*tcp)->Close();
    return Fail(StartFailed(fail, udp.error()));
  }
  f.tcp = std::move(*tcp);
  f.udp = std::move(*udp);
  log::Infoln("{}{}", ok, f.tcp->Address());
  return {};
}

// The redirect and transparent-proxy families: the TCP worker from `open`,
// then the transparent UDP companion, whose failure only warns.
template <class Family, class Open>
Result<void> ReCreateTransparent(Family& f, std::int64_t port, constant::Tunnel& tunnel, Open open,
                                 std::string_view kind, std::string_view ok, std::string_view fail) {
  std::lock_guard lock(f.mu);
  const auto addr = CurrentAddr(port);
  if (f.tcp) {
    if (f.tcp->RawAddress() == addr) return {};
    f.tcp.reset();
  }
  if (f.udp) {
    if (f.udp->RawAddress() == addr) return {};
    f.udp.reset();
  }
  if (PortIsZero(addr)) return {};
  auto tcp = open(addr, tunnel);
  if (!tcp) return Fail(StartFailed(fail, tcp.error()));
  f.tcp = std::move(*tcp);
  auto udp = tproxy::NewUDP(addr, tunnel, {});
  if (!udp) {
    log::Warnln("Failed to start {} UDP Listener: {}", kind, udp.error().Text());
  } else {
    f.udp = std::move(*udp);
  }
  log::Infoln("{}{}", ok, f.tcp->Address());
  return {};
}

std::string ForwardKey(const std::string& addr, const std::string& target, const std::string& proxy) {
  return addr + "/" + target + "/" + proxy;
}

struct Forward {
  std::string network, addr, target, proxy;
  friend bool operator==(const Forward&, const Forward&) = default;
};

Forward FromKey(std::string network, const std::string& key) {
  auto a = key.find('/');
  auto b = key.find('/', a + 1);
  return {std::move(network), key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
}

}  // namespace

void SetAllowLan(bool allow) {
  std::lock_guard lock(TheBind().mu);
  TheBind().allow_lan = allow;
}
void SetBindAddress(std::string host) {
  std::lock_guard lock(TheBind().mu);
  TheBind().address = std::move(host);
}
bool AllowLan() {
  std::lock_guard lock(TheBind().mu);
  return TheBind().allow_lan;
}
std::string BindAddress() {
  std::lock_guard lock(TheBind().mu);
  return TheBind().address;
}

std::string GenAddr(const std::string& bind, std::int64_t port, bool allow_lan) {
  if (!allow_lan) return "127.0.0.1:" + std::to_string(port);
  if (bind == "*") return ":" + std::to_string(port);
  // An IPv6 literal is bracketed, or its port could not be found again.
  if (bind.find(':') != std::string::npos && !bind.starts_with('[')) return "[" + bind + "]:" + std::to_string(port);
  return bind + ":" + std::to_string(port);
}

bool PortIsZero(const std::string& addr) {
  auto split = common::netip::SplitHostPort(addr);
  return !split || split->second.empty() || split->second == "0";
}

Result<void> ReCreateHTTP(std::int64_t port, constant::Tunnel& tunnel) {
  auto& f = Http();
  std::lock_guard lock(f.mu);
  const auto addr = CurrentAddr(port);
  if (f.tcp) {
    if (f.tcp->RawAddress() == addr) return {};
    f.tcp.reset();
  }
  if (PortIsZero(addr)) return {};
  auto l = OpenWorker("http", addr, tunnel);
  if (!l) return Fail(StartFailed("Start HTTP server error: ", l.error()));
  f.tcp = std::move(*l);
  log::Infoln("HTTP proxy listening at: {}", f.tcp->Address());
  return {};
}

Result<void> ReCreateSocks(std::int64_t port, constant::Tunnel& tunnel) {
  return ReCreateWithUDP(Socks(), port, tunnel, "socks", "SOCKS proxy listening at: ",
                         "Start SOCKS server error: ");
}

Result<void> ReCreateMixed(std::int64_t port, constant::Tunnel& tunnel) {
  return ReCreateWithUDP(Mixed(), port, tunnel, "mixed", "Mixed(http+socks) proxy listening at: ",
                         "Start Mixed(http+socks) server error: ");
}

Result<void> ReCreateRedir(std::int64_t port, constant::Tunnel& tunnel) {
  return ReCreateTransparent(
      Redir(), port, tunnel,
      [](const std::string& addr, constant::Tunnel& t) { return redir::New(addr, t, {}); }, "Redir",
      "Redirect proxy listening at: ", "Start Redir server error: ");
}

Result<void> ReCreateTProxy(std::int64_t port, constant::Tunnel& tunnel) {
  return ReCreateTransparent(
      TProxy(), port, tunnel,
      [](const std::string& addr, constant::Tunnel& t) { return tproxy::New(addr, t, {}); }, "TProxy",
      "TProxy server listening at: ", "Start TProxy server error: ");
}

// A classic protocol server of `family`: kept while its record's text is
// unchanged, else closed and, when the new record is enabled, started anew.
template <class Record, class Start>
Result<void> ReCreateServer(ShadowSocksFamily& f, const Record& record, Start start, std::string_view label,
                            constant::Tunnel& tunnel) {
  std::lock_guard lock(f.mu);
  if (f.server) {
    if (f.server->Config() == record.String()) return {};
    (void)f.server->Close();
    f.server.reset();
  }
  if (!record.Enable) return {};
  auto l = start(record, tunnel, inbound::Additions{});
  if (!l) return Fail(StartFailed(fmt::format("Start {} server error: ", label), l.error()));
  f.server = std::move(*l);
  for (const auto& a : f.server->AddrList()) log::Infoln("{} proxy listening at: {}", label, a.String());
  return {};
}

Result<void> ReCreateShadowSocks(const std::string& ss_config, constant::Tunnel& tunnel) {
  shadowsocks::ShadowsocksServer record;
  if (auto url = sing_shadowsocks::ParseSSURL(ss_config)) {
    record.Enable = !ss_config.empty();
    record.Listen = url->host;
    record.Cipher = url->user;
    record.Password = url->password;
    record.Udp = true;
  }
  return ReCreateServer(ShadowSocks(), record, sing_shadowsocks::New, "ShadowSocks", tunnel);
}

Result<void> ReCreateVmess(const std::string& vmess_config, constant::Tunnel& tunnel) {
  config::VmessServer record;
  if (auto url = sing_vmess::ParseVmessURL(vmess_config); url && !vmess_config.empty()) {
    record.Enable = true;
    record.Listen = url->host;
    record.Users = {{url->user, url->password, 1}};
  }
  return ReCreateServer(Vmess(), record, sing_vmess::New, "Vmess", tunnel);
}

Ports GetPorts() {
  Ports p;
  {
    std::lock_guard lock(Redir().mu);
    if (Redir().tcp) p.RedirPort = PortOf(Redir().tcp->Address());
  }
  {
    std::lock_guard lock(TProxy().mu);
    if (TProxy().tcp) p.TProxyPort = PortOf(TProxy().tcp->Address());
  }
  {
    std::lock_guard lock(ShadowSocks().mu);
    if (ShadowSocks().server) p.ShadowSocksConfig = ShadowSocks().server->Config();
  }
  {
    std::lock_guard lock(Vmess().mu);
    if (Vmess().server) p.VmessConfig = Vmess().server->Config();
  }
  {
    std::lock_guard lock(Http().mu);
    if (Http().tcp) p.Port = PortOf(Http().tcp->Address());
  }
  {
    std::lock_guard lock(Socks().mu);
    if (Socks().tcp) p.SocksPort = PortOf(Socks().tcp->Address());
  }
  {
    std::lock_guard lock(Mixed().mu);
    if (Mixed().tcp) p.MixedPort = PortOf(Mixed().tcp->Address());
  }
  return p;
}

namespace {
std::function<void(std::string_view)>& StopObserver() {
  static std::function<void(std::string_view)> o;
  return o;
}

// Closes and clears one slot of a family, telling the observer which.
template <class Slot>
void CloseSlot(std::string_view what, Slot& slot) {
  if (!slot) return;
  if constexpr (requires { slot->Close(); }) (void)slot->Close();
  slot.reset();
  if (auto& o = StopObserver()) o(what);
}
}  // namespace

void SetStopObserver(std::function<void(std::string_view)> observer) { StopObserver() = std::move(observer); }

void StopListener() {
  {
    std::lock_guard lock(Socks().mu);
    CloseSlot("SOCKS TCP", Socks().tcp);
    CloseSlot("SOCKS UDP", Socks().udp);
  }
  {
    std::lock_guard lock(Http().mu);
    CloseSlot("HTTP", Http().tcp);
  }
  {
    std::lock_guard lock(Redir().mu);
    CloseSlot("Redir TCP", Redir().tcp);
    CloseSlot("Redir UDP", Redir().udp);
  }
  {
    std::lock_guard lock(TProxy().mu);
    CloseSlot("TProxy TCP", TProxy().tcp);
    CloseSlot("TProxy UDP", TProxy().udp);
  }
  {
    std::lock_guard lock(Mixed().mu);
    CloseSlot("Mixed TCP", Mixed().tcp);
    CloseSlot("Mixed UDP", Mixed().udp);
  }
  {
    std::lock_guard lock(Tun().mu);
    CloseSlot("TUN", Tun().listener);
  }
  {
    std::lock_guard lock(ShadowSocks().mu);
    CloseSlot("ShadowSocks", ShadowSocks().server);
  }
  {
    std::lock_guard lock(Vmess().mu);
    CloseSlot("Vmess", Vmess().server);
  }
  const bool tuic_ran = !tuic::ClassicConfig().empty();
  tuic::Stop();
  if (auto& o = StopObserver(); o && tuic_ran) o("Tuic");
}

void PatchTunnel(const std::vector<zentra::config::Tunnel>& tunnels, constant::Tunnel& tunnel) {
  auto& f = TheForwards();
  std::lock_guard lock(f.mu);
  std::vector<Forward> running, wanted;
  for (const auto& [key, _] : f.tcp) running.push_back(FromKey("tcp", key));
  for (const auto& [key, _] : f.udp) running.push_back(FromKey("udp", key));
  for (const auto& t : tunnels) {
    for (const auto& network : t.Network) {
      Forward w{network, t.Address, t.Target, t.Proxy};
      if (std::find(wanted.begin(), wanted.end(), w) == wanted.end()) wanted.push_back(std::move(w));
    }
  }
  for (const auto& r : running) {
    if (std::find(wanted.begin(), wanted.end(), r) != wanted.end()) continue;
    const auto key = ForwardKey(r.addr, r.target, r.proxy);
    if (r.network == "tcp") {
      f.tcp.erase(key);
    } else {
      f.udp.erase(key);
    }
  }
  for (const auto& w : wanted) {
    if (std::find(running.begin(), running.end(), w) != running.end()) continue;
    const auto key = ForwardKey(w.addr, w.target, w.proxy);
    if (w.network == "tcp") {
      auto l = portforward::New(w.addr, w.target, w.proxy, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", w.target, l.error().Text());
        continue;
      }
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", w.target, w.proxy, (*l)->Address());
      f.tcp[key] = std::move(*l);
    } else {
      auto l = portforward::NewUDP(w.addr, w.target, w.proxy, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", w.target, l.error().Text());
        continue;
      }
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", w.target, w.proxy, (*l)->Address());
      f.udp[key] = std::move(*l);
    }
  }
}

void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           constant::Tunnel& tunnel, bool drop_old) {
  auto& set = Named();
  std::lock_guard lock(set.mu);
  for (const auto& [name, fresh] : listeners) {
    if (!fresh) continue;
    if (auto it = set.running.find(name); it != set.running.end()) {
      const auto old_config = it->second->Config();
      const auto new_config = fresh->Config();
      if (old_config && new_config && old_config->Equal(*new_config)) continue;
      (void)it->second->Close();
      set.running.erase(it);
    }
    if (auto r = fresh->Listen(tunnel); !r) {
      log::Errorln("Listener {} listen err: {}", name, r.error().Text());
      continue;
    }
    set.running[name] = fresh;
  }
  if (!drop_old) return;
  for (auto it = set.running.begin(); it != set.running.end();) {
    if (listeners.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = set.running.erase(it);
  }
}

void SetInboundSettings(const InboundSettings& in) {
  SetAllowLan(in.AllowLan);
  inbound::SetSkipAuthPrefixes(in.SkipAuthPrefixes.value_or(inbound::PrefixList{}));
  inbound::SetAllowedIPs(in.LanAllowedIPs.value_or(inbound::PrefixList{}));
  inbound::SetDisAllowedIPs(in.LanDisAllowedIPs.value_or(inbound::PrefixList{}));
  SetBindAddress(in.BindAddress);
}

Result<void> ReCreateTun(zentra::config::Tun settings, constant::Tunnel& tunnel) {
  tun::Sort(settings);
  auto& f = Tun();
  std::lock_guard lock(f.mu);
  Result<void> out;
  if (f.listener && tun::Equal(settings, f.last)) {
    f.listener->OnReload();
  } else {
    if (f.listener) (void)f.listener->Close();
    f.listener.reset();
    if (settings.Options.Enable) {
      auto l = tun::New(settings, tunnel);
      if (l) {
        f.listener = std::move(*l);
        log::Infoln("[TUN] Tun adapter listening at: {}", f.listener->Address());
      } else {
        log::Errorln("Start TUN listening error: {}", l.error().Text());
        settings.Options.Enable = false;
        out = Fail(l.error());
      }
    }
  }
  f.last = std::move(settings);
  return out;
}

zentra::config::Tun GetTunConf() {
  auto& f = Tun();
  std::lock_guard lock(f.mu);
  if (f.listener) return f.listener->Config();
  return f.last;
}

zentra::config::Tun ReportedTunConf(zentra::config::Tun given) {
  auto& f = Tun();
  std::lock_guard lock(f.mu);
  if (f.listener) return f.listener->Config();
  tun::Sort(given);
  if (given.Options.Enable && !f.last.Options.Enable) {
    zentra::config::Tun failed = f.last;
    failed.Options.Enable = true;
    if (tun::Equal(failed, given)) return f.last;
  }
  return given;
}

void Cleanup() {
  auto& f = Tun();
  std::lock_guard lock(f.mu);
  if (f.listener) (void)f.listener->Close();
  f.listener.reset();
}

Result<void> ReCreateListeners(const zentra::config::Inbound& in, constant::Tunnel& tunnel, unsigned report) {
  std::vector<Error> errors;
  const std::pair<Family, Result<void>> results[] = {
      {kHTTP, ReCreateHTTP(in.Port, tunnel)},
      {kSocks, ReCreateSocks(in.SocksPort, tunnel)},
      {kRedir, ReCreateRedir(in.RedirPort, tunnel)},
      {kTProxy, ReCreateTProxy(in.TProxyPort, tunnel)},
      {kMixed, ReCreateMixed(in.MixedPort, tunnel)},
      {kShadowSocks, ReCreateShadowSocks(in.ShadowSocksConfig, tunnel)},
      {kVmess, ReCreateVmess(in.VmessConfig, tunnel)},
      {kTuic, tuic::ReCreate(in.TuicServer, tunnel)},
      {kTun, ReCreateTun(in.Tun, tunnel)},
  };
  for (const auto& [family, r] : results)
    if (!r && (report & family) != 0) errors.push_back(r.error());
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)));
  return {};
}

void SetInboundTfoMPTCP(bool tfo, bool mptcp) {
  inbound::SetTfo(tfo);
  inbound::SetMPTCP(mptcp);
}

}  // namespace zentra::listener
