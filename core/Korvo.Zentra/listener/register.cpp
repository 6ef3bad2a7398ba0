/*
 * Fills the listener registry, tying each inbound type name to its option struct and to the
 * function that makes its listener, and three of those names to proxy workers as well. It returns
 * nothing: the effect lies in the registry, so it has to run before a type name is looked up
 * there.
 */
#include "listener/register.h"

#include <mutex>

#include "listener/anytls/anytls.h"
#include "listener/http/http.h"
#include "listener/hysteria2/hysteria2.h"
#include "listener/local/local.h"
#include "listener/mixed/mixed.h"
#include "listener/registry/registry.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "listener/sing_vless/sing_vless.h"
#include "listener/sing_vmess/sing_vmess.h"
#include "listener/trojan/trojan.h"
#include "listener/socks/socks.h"
#include "listener/tun/kind.h"
#include "listener/tuic/tuic.h"

namespace zentra::listener {

// May be called repeatedly and from several threads. The first call registers, concurrent ones
// wait for it to finish, and later ones do nothing. If a registration throws, the next call starts
// again from the top.
void RegisterInboundKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One line per inbound kind (listener/registry/registry.h says how to add
    // one); a kind without a line here is parsed into a stand-in that never
    // listens. Kinds that serve a classic port add their proxy worker.
    registry::RegisterInboundKind<local::HTTPOption>("http", local::NewHTTP);
    registry::RegisterInboundKind<local::SocksOption>("socks", local::NewSocks);
    registry::RegisterInboundKind<local::MixedOption>("mixed", local::NewMixed);
    registry::RegisterInboundKind<local::TunnelOption>("tunnel", local::NewTunnel);
    registry::RegisterInboundKind<local::RedirOption>("redir", local::NewRedir);
    registry::RegisterInboundKind<local::TProxyOption>("tproxy", local::NewTProxy);
    // Passes a preset option as a third argument, as tuic does below; the other kinds pass none.
    registry::RegisterInboundKind<tun::TunOption>("tun", tun::NewTun, tun::TunOption::Preset());
    registry::RegisterInboundKind<anytls::AnyTLSOption>("anytls", anytls::NewAnyTLS);
    registry::RegisterInboundKind<sing_shadowsocks::ShadowSocksOption>("shadowsocks",
                                                                       sing_shadowsocks::NewShadowSocks);
    registry::RegisterInboundKind<sing_vmess::VmessOption>("vmess", sing_vmess::NewVmess);
    registry::RegisterInboundKind<trojan::TrojanOption>("trojan", trojan::NewTrojan);
    registry::RegisterInboundKind<sing_vless::VlessOption>("vless", sing_vless::NewVless);
    registry::RegisterInboundKind<tuic::TuicOption>("tuic", tuic::NewTuic, tuic::DefaultTuicOption());
    registry::RegisterInboundKind<hysteria2::Hysteria2Option>("hysteria2", hysteria2::NewHysteria2);
    // These names are already registered above as inbound kinds. The worker is a separate entry
    // under the same name, so renaming a kind means changing both lines.
    registry::RegisterProxyWorker("http", http::NewWithConfig);
    registry::RegisterProxyWorker("socks", socks::NewWithConfig);
    registry::RegisterProxyWorker("mixed", mixed::NewWithConfig);
  });
}

}  // namespace zentra::listener
