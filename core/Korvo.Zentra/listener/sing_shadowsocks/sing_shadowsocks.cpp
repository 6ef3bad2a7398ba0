/*
 * Serves the Shadowsocks inbound and picks the machinery by method name. NewShadowSocks turns the
 * decoded options into a server record, and New sends "none", the listed AEAD names and the 2022
 * methods to shadowsocks::Serve with its extras, while other names go to the plain
 * shadowsocks::New. The extras are ShadowTLS in front of the streams, a salt filter, per-client
 * UDP flows and kcptun, each prepared before a socket opens, so a bad setting fails with nothing
 * to undo. ParseSSURL stands apart and splits a server URL.
 */
#include "listener/sing_shadowsocks/sing_shadowsocks.h"

#include <set>

#include "common/http/url.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "listener/base/server.h"
#include "transport/kcptun/kcptun.h"
#include "transport/sing-shadowtls/shadowtls.h"
#include "transport/shadowsocks/core/method.h"

namespace zentra::listener::sing_shadowsocks {
namespace structure = common::structure;
namespace ss = transport::shadowsocks;
namespace tls = transport::sing_shadowtls;
namespace net = common::net;
namespace {

// The UDP flow time-out of the AEAD service.
constexpr std::chrono::seconds kUdpFlowTimeout{300};

// The match is exact and case-sensitive: "aes-128-gcm" is found here, while "AEAD_AES_128_GCM" is
// not and goes to the plain listener. A name added here must also be one that New can build a
// cipher for.
const std::set<std::string, std::less<>>& AeadMethods() {
  static const std::set<std::string, std::less<>> m{
      "aes-128-gcm",      "aes-192-gcm",        "aes-256-gcm",         "chacha20-ietf-poly1305",
      "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305",
      "aes-128-ccm",      "aes-192-ccm",        "aes-256-ccm",         "aes-128-gcm-siv",
      "aes-256-gcm-siv",  "aegis-128l",         "aegis-256",           "aez-384",
      "deoxys-ii-256-128", "lea-128-gcm",       "lea-192-gcm",         "lea-256-gcm",
      "ascon128",         "ascon128a",
  };
  return m;
}

bool Is2022(std::string_view m) { return ss::ss2022::Method::Known(m); }

// The ShadowTLS server in front of the service: handshakes go through the
// tunnel, each with its own special proxy.
Task<Result<net::ConnPtr>> DialHandshakeThrough(std::shared_ptr<const bridge::Dialer> dialer, std::string address) {
  // Both arguments are taken by value, so the dialer and the address live in the coroutine until
  // the dial ends.
  co_return co_await dialer->DialContext("tcp", address);
}

Result<std::shared_ptr<tls::Service>> NewShadowTLS(const shadowsocks::ShadowTLS& t) {
  // Makes one dialer per proxy name; the returned function shares it among the handshakes it
  // serves.
  auto through = [](const std::string& proxy) -> tls::HandshakeDialer {
    return [dialer = std::make_shared<const bridge::Dialer>(proxy)](const context::Context&, std::string address) {
      return DialHandshakeThrough(dialer, std::move(address));
    };
  };
  tls::ServiceConfig c;
  c.version = static_cast<int>(t.Version);
  c.password = t.Password;
  if (t.Users) {
    for (const auto& u : *t.Users) c.users.push_back({u.Name, u.Password});
  }
  c.handshake = {t.Handshake.Dest, through(t.Handshake.Proxy)};
  // The default handshake's dialer also serves as the service-wide one.
  c.dialer = c.handshake.dialer;
  // For version 1 the per-name handshakes are left out, even if the settings list some.
  if (t.Version > 1) {
    for (const auto& [name, h] : t.HandshakeForServerName) c.handshake_for_server_name[name] = {h.Dest, through(h.Proxy)};
  }
  c.strict_mode = t.StrictMode;
  // Any other value, including an empty or misspelt one, turns the wildcard off without an error.
  c.wildcard_sni = t.WildcardSNI == "authed" ? tls::WildcardSNI::kAuthed
                   : t.WildcardSNI == "all"  ? tls::WildcardSNI::kAll
                                             : tls::WildcardSNI::kOff;
  return tls::NewService(std::move(c));
}

// Adapts the service to UnwrapFunc. The connection moves into the handshake, so on failure the
// caller has nothing left to close.
Task<Result<shadowsocks::Unwrapped>> UnwrapShadowTLS(std::shared_ptr<tls::Service> service, net::ConnPtr conn) {
  auto got = co_await service->Handle(context::Context::Background(), std::move(conn));
  if (!got) co_return Fail(got.error());
  co_return shadowsocks::Unwrapped{std::move(got->conn), std::move(got->user)};
}

// Passed to NewServerKind as the step from options to record. Enable is set outright, since a
// listed inbound item has no switch of its own.
Result<shadowsocks::ShadowsocksServer> BuildRecord(const ShadowSocksOption& o, const base::Base& b) {
  shadowsocks::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = b.RawAddress();
  r.Password = o.Password;
  r.Cipher = o.Cipher;
  r.Udp = o.UDP;
  r.MuxOption = o.MuxOption;
  r.ShadowTLS = o.ShadowTLS;
  r.KcpTun = o.KcpTun;
  return r;
}

}  // namespace

const structure::FieldTable<ShadowSocksOption>& ShadowSocksOption::Fields() {
  static const structure::FieldTable<ShadowSocksOption> t{
      structure::F<&ShadowSocksOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&ShadowSocksOption::Password>("Password", {{"inbound", "password"}}),
      structure::F<&ShadowSocksOption::Cipher>("Cipher", {{"inbound", "cipher"}}),
      structure::F<&ShadowSocksOption::UDP>("UDP", {{"inbound", "udp,omitempty"}}),
      structure::F<&ShadowSocksOption::MuxOption>("MuxOption", {{"inbound", "mux-option,omitempty"}}),
      structure::F<&ShadowSocksOption::ShadowTLS>("ShadowTLS", {{"inbound", "shadow-tls,omitempty"}}),
      structure::F<&ShadowSocksOption::KcpTun>("KcpTun", {{"inbound", "kcp-tun,omitempty"}}),
  };
  return t;
}

// Supplies the two parts specific to this kind, building the record and opening the server;
// NewServerKind does the rest.
Result<constant::InboundListenerPtr> NewShadowSocks(const ShadowSocksOption& option) {
  return base::NewServerKind<ShadowSocksOption, shadowsocks::ShadowsocksServer>(
      {"shadowsocks", "ShadowSocks"}, option, BuildRecord,
      [](shadowsocks::ShadowsocksServer record, constant::Tunnel& tunnel,
         inbound::Additions additions) -> Result<base::ServerPtr> {
        auto l = sing_shadowsocks::New(record, tunnel, std::move(additions));
        if (!l) return Fail(l.error());
        return base::ServerPtr(std::move(*l));
      });
}

Result<std::unique_ptr<constant::MultiAddrListener>> New(const shadowsocks::ShadowsocksServer& record,
                                                         constant::Tunnel& tunnel, inbound::Additions additions) {
  const std::string& method = record.Cipher;
  const bool own = method == "none" || AeadMethods().contains(method) || Is2022(method);
  if (!own) {
    // Stream ciphers, "dummy" and the other spellings of the AEAD names.
    auto l = shadowsocks::New(record, tunnel, std::move(additions));
    if (!l) return Fail(l.error());
    return std::unique_ptr<constant::MultiAddrListener>(std::move(*l));
  }
  // Stays in place for "none"; the two branches below replace it for the other methods, and at
  // most one of them runs.
  ss::core::CipherPtr cipher = ss::core::Dummy();
  if (Is2022(method)) {
    // The 2022 service keeps its own salt pool and UDP sessions.
    auto c = ss::core::Method::Server2022(method, record.Password);
    if (!c) return Fail(c.error());
    cipher = std::move(*c);
  }
  if (method != "none" && !Is2022(method)) {
    // The method names' own AEADs first, then the registry's.
    auto own = ss::core::MethodOnlyAEAD(method, record.Password);
    // The registry is asked only when the first lookup has no cipher for the name, so that lookup
    // wins where both know it.
    auto c = own ? std::move(*own) : ss::core::PickCipher(method, {}, record.Password);
    if (!c) return Fail(Errorf("method {}: {}", method, c.error()));
    cipher = std::move(*c);
  }
  shadowsocks::ServeOptions options;
  if (record.ShadowTLS.Enable) {
    auto service = NewShadowTLS(record.ShadowTLS);
    if (!service) return Fail(service.error());
    // All streams of this listener share the one service, which the closure keeps alive.
    options.unwrap = [service = std::move(*service)](net::ConnPtr c) { return UnwrapShadowTLS(service, std::move(c)); };
  }
  // One filter covers all addresses of the record, so a salt seen on one is also refused on
  // another. "none" has no salt, and the 2022 ciphers do their own check.
  if (method != "none" && !Is2022(method)) options.salts = std::make_shared<ss::shadowaead::SaltFilter>();
  // Being non-zero, this makes the shared code keep one flow per client for each method served
  // here, "none" included.
  options.udp_session_timeout = kUdpFlowTimeout;
  if (record.KcpTun.Enable) {
    auto kcp = transport::kcptun::Server::New(record.KcpTun.Config);
    if (!kcp) return Fail(kcp.error());
    options.kcptun = std::move(*kcp);
  }
  auto l = shadowsocks::Serve(record, std::move(cipher), std::move(options), tunnel, std::move(additions));
  if (!l) return Fail(l.error());
  return std::unique_ptr<constant::MultiAddrListener>(std::move(*l));
}

Result<SSURL> ParseSSURL(std::string_view text) {
  // An empty text is not an error and gives an empty result.
  if (text.empty()) return SSURL{};
  auto u = common::http::ParseUrl(text);
  if (!u) return Fail(u.error());
  SSURL out;
  const bool v6 = u->host.find(':') != std::string::npos;
  out.host = (v6 ? "[" + u->host + "]" : u->host) + (u->port.empty() ? "" : ":" + u->port);
  out.user = common::http::Unescape(u->user);
  out.password = common::http::Unescape(u->password);
  return out;
}

}  // namespace zentra::listener::sing_shadowsocks
