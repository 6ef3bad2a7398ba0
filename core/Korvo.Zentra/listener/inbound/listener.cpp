/*
 * Opens a proxy port and turns each accepted connection into a run of the caller's handler.
 * Settings are checked once at start: the TLS configuration is built first, then the REALITY
 * server, which cannot be combined with it. The accept callback then judges the peer where the LAN
 * gate applies, wraps the connection and starts a deadline before the handler runs. The handler
 * has to end that deadline itself once its protocol's greeting is done.
 */
#include "listener/inbound/listener.h"

#include <atomic>

#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "constant/path.h"
#include "ntp/ntp.h"

namespace zentra::listener::inbound {
namespace auth = component::auth;
namespace tls = component::tls;
namespace {

std::atomic<std::int64_t> g_handshake_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

// A coroutine because the accept callback must return a task even for a refused peer; taking the
// connection by value keeps it alive until the task runs.
Task<void> Discard(net::ConnPtr c) {
  c->Close();
  co_return;
}

// The REALITY handshake, then the listener's handler; a failed one ends here.
Task<void> ServeReality(std::shared_ptr<const reality::Builder> server, net::ConnPtr c, ConnHandler handler,
                        constant::Tunnel* tunnel, auth::AuthStorePtr store, AdditionsPtr additions) {
  auto done = co_await server->Handshake(std::move(c));
  if (!done) co_return;
  StartHandshakeTimer(**done);
  co_await handler(std::move(*done), *tunnel, std::move(store), std::move(additions));
}

}  // namespace

Result<std::shared_ptr<const tls::Config>> ServerTLSConfig(const AuthServer& s) {
  auto config = std::make_shared<tls::Config>();
  config->time = ntp::Now;
  bool has_cert = false;
  const auto* path = &constant::GetPath();
  if (!s.Certificate.empty() && !s.PrivateKey.empty()) {
    auto pair = component::ca::LoadTLSKeyPair(s.Certificate, s.PrivateKey, path);
    if (!pair) return Fail(pair.error());
    config->certificates = {std::move(*pair)};
    has_cert = true;
    if (auto r = component::ech::LoadECHKey(s.EchKey, *config, *path); !r) return Fail(r.error());
  }
  auto mode = tls::ClientAuthTypeFromString(s.ClientAuthType);
  // Giving a CA without a client certificate mode turns on the strictest one: an empty type with a
  // CA becomes require-and-verify, while an explicit "request" stays as it is.
  if (!s.ClientAuthCert.empty() && mode == tls::ClientAuthType::kNoClientCert) {
    mode = tls::ClientAuthType::kRequireAndVerifyClientCert;
  }
  config->client_auth = mode;
  if (mode == tls::ClientAuthType::kVerifyClientCertIfGiven || mode == tls::ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = component::ca::LoadCertificates(s.ClientAuthCert, path);
    if (!pool) return Fail(pool.error());
    config->client_cas = std::move(*pool);
  }
  // A null configuration is a success that means no TLS, so callers must test the pointer as well
  // as the result. Coming last, it still lets an unreadable CA fail the start.
  if (!has_cert) return std::shared_ptr<const tls::Config>{};
  return std::shared_ptr<const tls::Config>(std::move(config));
}

Result<ProxyListenerPtr> NewProxyListener(const AuthServer& settings, constant::Tunnel& tunnel, Additions additions,
                                          std::string default_name, ConnHandler handler) {
  // Must be read before the next line fills the list, or no listener would count as a default one.
  const bool is_default = additions.empty();
  if (is_default) additions = {WithInName(std::move(default_name)), WithSpecialRules("")};
  // A socket per I/O context: each connection is served by the thread that
  // accepted it.
  auto l = ListenContext("tcp", settings.Listen, true);
  if (!l) return Fail(l.error());
  auto tls_config = ServerTLSConfig(settings);
  if (!tls_config) {
    (*l)->Close();
    return Fail(tls_config.error());
  }
  std::shared_ptr<const reality::Builder> reality_server;
  if (!settings.RealityConfig.PrivateKey.empty()) {
    auto mode = tls::ClientAuthTypeFromString(settings.ClientAuthType);
    // Here a CA counts as a demand for client certificates whatever the type says, so REALITY is
    // refused for it.
    if (!settings.ClientAuthCert.empty()) mode = tls::ClientAuthType::kRequireAndVerifyClientCert;
    std::optional<Error> refused;
    if (*tls_config) refused = reality::ErrRealityCertificate;
    else if (mode != tls::ClientAuthType::kNoClientCert) refused = reality::ErrRealityClientAuth;
    if (!refused) {
      auto built = reality::Builder::Build(settings.RealityConfig, tunnel);
      if (built) reality_server = std::move(*built);
      else refused = built.error();
    }
    if (refused) {
      (*l)->Close();
      return Fail(*refused);
    }
  }
  auto out = std::unique_ptr<ProxyListener>(new ProxyListener());
  out->l_ = *l;
  out->addr_ = settings.Listen;
  auto store = settings.AuthStore ? settings.AuthStore : auth::Default();
  // The lambda captures by copy, and copying a reference would copy the tunnel itself; the pointer
  // avoids that, so the tunnel must outlive the accept loop.
  auto* t = &tunnel;
  // Built once: each connection's handler gets a reference to them.
  AdditionsPtr shared = std::make_shared<const Additions>(std::move(additions));
  StartAcceptLoop(*l, [=, tls = *tls_config, reality_server = std::move(reality_server)](net::ConnPtr c) -> Task<void> {
    auto chosen = store;
    if (is_default || store == auth::Default()) {
      const auto verdict = JudgePeer(c->RemoteAddr());
      if (!verdict.allowed) return Discard(std::move(c));
      // Replaces the store for this connection only; the captured one stays as it was.
      if (verdict.skip_auth) chosen = auth::Nil();
    }
    if (reality_server) return ServeReality(reality_server, std::move(c), handler, t, chosen, shared);
    // The handshake runs at the handler's first read.
    if (tls) c = tls::Server(std::move(c), *tls);
    // A client that never finishes its handshake must not keep its
    // descriptor for ever: the handler ends the timer once it is done.
    StartHandshakeTimer(*c);
    return handler(std::move(c), *t, chosen, shared);
  });
  return out;
}

std::chrono::nanoseconds HandshakeTimeout() { return std::chrono::nanoseconds(g_handshake_timeout_ns.load()); }

void SetHandshakeTimeout(std::chrono::nanoseconds timeout) { g_handshake_timeout_ns.store(timeout.count()); }

// The deadline is a fixed point in time, so a client that sends a byte now and then gains nothing:
// with 30 s it ends 30 s after this call.
void StartHandshakeTimer(common::net::Conn& c) { (void)c.SetDeadline(common::net::Clock::now() + HandshakeTimeout()); }

void EndHandshakeTimer(common::net::Conn& c) { (void)c.SetDeadline(common::net::kNoDeadline); }

}  // namespace zentra::listener::inbound
