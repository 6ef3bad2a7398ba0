#include "listener/inbound/listener.h"

namespace zentra::listener::inbound {
namespace auth = component::auth;

Result<ProxyListenerPtr> NewProxyListener(const AuthServer& settings, constant::Tunnel& tunnel, Additions additions,
                                          std::string default_name, ConnHandler handler) {
  const bool is_default = additions.empty();
  if (is_default) additions = {WithInName(std::move(default_name)), WithSpecialRules("")};
  auto l = ListenContext("tcp", settings.Listen);
  if (!l) return Fail(l.error());
  auto out = std::unique_ptr<ProxyListener>(new ProxyListener());
  out->l_ = *l;
  out->addr_ = settings.Listen;
  auto store = settings.AuthStore ? settings.AuthStore : auth::Default();
  auto* t = &tunnel;
  StartAcceptLoop(*l, [=](net::ConnPtr c) -> Task<void> {
    auto chosen = store;
    if (is_default || store == auth::Default()) {
      const auto peer = c->RemoteAddr();
      if (!IsRemoteAddrDisAllowed(peer)) {
        c->Close();
        return [](net::ConnPtr) -> Task<void> { co_return; }(std::move(c));
      }
      if (SkipAuthRemoteAddr(peer)) chosen = auth::Nil();
    }
    return handler(std::move(c), *t, chosen, additions);
  });
  return out;
}

}  // namespace zentra::listener::inbound
