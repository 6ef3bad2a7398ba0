/*
 * Turns the ShadowTLS options into a TLS configuration and a handshake callback, and runs the
 * client with them. NewShadowTLS prepares the configuration once; the client later calls back into
 * ShadowHandshake with a connection and, for version 3, a session ID generator. The protocol
 * version and fingerprint then decide which kind of TLS client does the handshake.
 */
#include "transport/sing-shadowtls/option.h"

#include "component/ca/ca.h"
#include "component/tls/fingerprint.h"
#include "transport/stream-tls/stream_tls.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::sing_shadowtls {

namespace tls = component::tls;

namespace {

Task<Result<net::ConnPtr>> ShadowHandshake(const context::Context& ctx, net::ConnPtr conn, SessionIDGenerator generator,
                                          std::shared_ptr<const tls::Config> settings, int version,
                                          std::string client_fingerprint) {
  // A copy for this handshake: the shared settings are const, and the generator belongs to this
  // call alone.
  auto u = tls::UConfig(*settings);
  u.session_id_generator = std::move(generator);
  if (version == 1) {
    u.max_version = tls::kVersionTLS12;
    co_return co_await stream_tls::FinishHandshake(ctx, tls::Client(std::move(conn), u));
  }
  auto [hello, found] = tls::GetFingerprint(client_fingerprint);
  if (!found) {
    // Version 3 signs its session ID, which only our own TLS core can put in
    // a hello: its plain hello then, as any other version's plain handshake.
    if (version == 3) co_return co_await stream_tls::FinishHandshake(ctx, tls::StandardUClient(std::move(conn), u));
    co_return co_await stream_tls::FinishHandshake(ctx, tls::Client(std::move(conn), u));
  }
  // Version 2 does not use the Chrome 133 hello; the Chrome 120 one takes its place.
  if (version == 2 && hello == tls::kHelloChrome133) hello = tls::kHelloChrome120;
  auto c = tls::UClient(std::move(conn), u, hello);
  // Only a list of exactly "http/1.1" matches; an empty list or one with "h2" added skips this
  // step. The state has to be built before the handshake starts.
  if (settings->next_protos == std::vector<std::string>{"http/1.1"}) {
    if (auto r = tls::BuildWebsocketHandshakeState(*c); !r) co_return Fail(r.error());
  }
  co_return co_await stream_tls::FinishHandshake(ctx, std::move(c));
}

}  // namespace

Task<Result<net::ConnPtr>> NewShadowTLS(const context::Context& ctx, net::ConnPtr conn, const ShadowTLSOption& option) {
  auto settings = std::make_shared<tls::Config>();
  settings->next_protos = option.ALPN;
  settings->min_version = tls::kVersionTLS12;
  settings->insecure_skip_verify = option.SkipCertVerify;
  settings->server_name = option.Host;
  auto completed = component::ca::GetTLSConfig(
      {.TLSConfig = settings, .Fingerprint = option.Fingerprint, .Certificate = option.Certificate,
       .PrivateKey = option.PrivateKey});
  if (!completed) co_return Fail(completed.error());
  std::shared_ptr<const tls::Config> done = *completed;
  // The cap goes on the completed configuration, the one the handshake uses, and before the
  // callback below shares it.
  if (option.Version == 1) std::const_pointer_cast<tls::Config>(done)->max_version = tls::kVersionTLS12;
  const int version = option.Version;
  const std::string fp = option.ClientFingerprint;
  // The callback captures its values by copy and so does not depend on `option`.
  auto client = NewClient({.version = version,
                           .password = option.Password,
                           .handshake = [done, version, fp](const context::Context& c, net::ConnPtr inner,
                                                            SessionIDGenerator gen) {
                             return ShadowHandshake(c, std::move(inner), std::move(gen), done, version, fp);
                           },
                           .host = option.Host});
  // A version outside 1 to 3 ends here, before anything is sent on `conn`.
  if (!client) co_return Fail(client.error());
  co_return co_await (*client)->DialContext(ctx, std::move(conn));
}

}  // namespace zentra::transport::sing_shadowtls
