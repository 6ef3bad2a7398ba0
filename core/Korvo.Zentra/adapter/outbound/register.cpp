/*
 * Binds each proxy type name of a configuration entry to its option record and to the factory that
 * builds the adapter. The registry receives one lambda per name; the lambda takes the decoded
 * record, calls the factory and passes what it returns through Held, which brings plain pointers
 * and fallible results to one common type. Nothing is built while registering, so a bad entry
 * fails only when its factory runs.
 */
#include "adapter/outbound/register.h"

#include "adapter/outbound/anytls.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/mieru.h"
#include "adapter/outbound/reject.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/vmess.h"
#include "adapter/outbound/snell.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/ssr.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/tuic.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/wireguard.h"
#include "adapter/registry/registry.h"

namespace zentra::adapter::outbound {
namespace {

// A factory's result as the registry holds it.
template <class T>
Result<constant::ProxyAdapterPtr> Held(std::shared_ptr<T> adapter) {
  // Chosen for factories that cannot fail, such as NewRejectWithOption; the pointer is widened to
  // the adapter interface and counts as success.
  return constant::ProxyAdapterPtr(std::move(adapter));
}
// Chosen for factories that return a Result, such as NewShadowSocks. Template deduction looks at
// the exact argument type, so the two overloads do not compete for one call.
template <class T>
Result<constant::ProxyAdapterPtr> Held(Result<std::shared_ptr<T>> adapter) {
  // The factory's error goes on unchanged, so its text must already name the entry or server at
  // fault.
  if (!adapter) return Fail(adapter.error());
  return constant::ProxyAdapterPtr(std::move(*adapter));
}

}  // namespace

// The option type in angle brackets must be the one the factory takes, since the generic lambda is
// only checked against that type. A new type needs its header above and a line here.
void RegisterProxyTypes() {
  registry::RegisterProxyType<DirectOption>("direct", [](const auto& o) { return Held(NewDirectWithOption(o)); });
  registry::RegisterProxyType<DnsOption>("dns", [](const auto& o) { return Held(NewDnsWithOption(o)); });
  registry::RegisterProxyType<RejectOption>("reject", [](const auto& o) { return Held(NewRejectWithOption(o)); });
  registry::RegisterProxyType<HttpOption>("http", [](const auto& o) { return Held(NewHttp(o)); });
  registry::RegisterProxyType<Socks5Option>("socks5", [](const auto& o) { return Held(NewSocks5(o)); });
  registry::RegisterProxyType<ShadowSocksOption>("ss", [](const auto& o) { return Held(NewShadowSocks(o)); });
  registry::RegisterProxyType<TrojanOption>("trojan", [](const auto& o) { return Held(NewTrojan(o)); });
  registry::RegisterProxyType<VlessOption>("vless", [](const auto& o) { return Held(NewVless(o)); });
  registry::RegisterProxyType<SshOption>("ssh", [](const auto& o) { return Held(NewSsh(o)); });
  registry::RegisterProxyType<AnyTLSOption>("anytls", [](const auto& o) { return Held(NewAnyTLS(o)); });
  registry::RegisterProxyType<MieruOption>("mieru", [](const auto& o) { return Held(NewMieru(o)); });
  registry::RegisterProxyType<SnellOption>("snell", [](const auto& o) { return Held(NewSnell(o)); });
  registry::RegisterProxyType<TuicOption>("tuic", [](const auto& o) { return Held(NewTuic(o)); });
  registry::RegisterProxyType<ShadowSocksROption>("ssr", [](const auto& o) { return Held(NewShadowSocksR(o)); });
  registry::RegisterProxyType<HysteriaOption>("hysteria", [](const auto& o) { return Held(NewHysteria(o)); });
  registry::RegisterProxyType<Hysteria2Option>("hysteria2", [](const auto& o) { return Held(NewHysteria2(o)); });
  registry::RegisterProxyType<WireGuardOption>("wireguard", [](const auto& o) { return Held(NewWireGuard(o)); });
  // The HTTP obfuscation carrier asks with "GET" for "/" unless the entry says otherwise.
  VmessOption vmess_preset;
  // These values are set before the record is handed over, because the registration below moves it
  // away.
  vmess_preset.HTTPOpts.Method = "GET";
  vmess_preset.HTTPOpts.Path = {"/"};
  registry::RegisterProxyType<VmessOption>(
      "vmess", [](const auto& o) { return Held(NewVmess(o)); }, std::move(vmess_preset));
}

}  // namespace zentra::adapter::outbound
