#include "transport/stream-tls/stream_tls.h"

#include "common/net/ctxguard/context_conn.h"
#include "component/ca/ca.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::stream_tls {

Task<Result<net::ConnPtr>> FinishHandshake(const context::Context& ctx, std::unique_ptr<tls::Conn> conn) {
  auto guard = co_await net::SetupContextForConn(ctx, *conn);
  auto r = co_await conn->Handshake();
  std::optional<Error> err;
  if (!r) err = r.error();
  co_await guard.Done(&err);
  if (err) {
    (void)conn->Close();
    co_return Fail(*err);
  }
  co_return net::ConnPtr(std::move(conn));
}

Task<Result<net::ConnPtr>> ClientHandshake(const context::Context& ctx, net::ConnPtr conn, tls::Config settings,
                                           const HandshakeOptions& options) {
  auto [hello, found] = tls::GetFingerprint(options.client_fingerprint);
  if (found) {
    auto u = tls::UConfig(settings);
    if (options.ech != nullptr) {
      if (auto r = co_await options.ech->ClientHandle(ctx, u); !r) {
        (void)conn->Close();
        co_return Fail(r.error());
      }
    }
    if (options.reality != nullptr) co_return co_await options.reality->Handshake(ctx, std::move(conn), u, hello);
    auto c = tls::UClient(std::move(conn), u, hello);
    if (options.websocket) {
      if (auto r = tls::BuildWebsocketHandshakeState(*c); !r) {
        (void)c->Close();
        co_return Fail(r.error());
      }
    }
    co_return co_await FinishHandshake(ctx, std::move(c));
  }
  if (options.reality != nullptr) {
    (void)conn->Close();
    co_return Fail(ErrRealityNeedsFingerprint);
  }
  if (options.ech != nullptr) {
    auto u = tls::UConfig(settings);
    if (auto r = co_await options.ech->ClientHandle(ctx, u); !r) {
      (void)conn->Close();
      co_return Fail(r.error());
    }
    co_return co_await FinishHandshake(ctx, tls::StandardUClient(std::move(conn), u));
  }
  co_return co_await FinishHandshake(ctx, tls::Client(std::move(conn), settings));
}

Task<Result<net::ConnPtr>> StreamTLSConn(const context::Context& ctx, net::ConnPtr conn, const TLSConfig& cfg) {
  auto settings = std::make_shared<tls::Config>();
  settings->server_name = cfg.Host;
  settings->insecure_skip_verify = cfg.SkipCertVerify;
  settings->next_protos = cfg.NextProtos;
  auto completed = component::ca::GetTLSConfig(
      {.TLSConfig = settings, .Fingerprint = cfg.FingerPrint, .Certificate = cfg.Certificate,
       .PrivateKey = cfg.PrivateKey});
  if (!completed) {
    (void)conn->Close();
    co_return Fail(completed.error());
  }
  const HandshakeOptions options{.client_fingerprint = cfg.ClientFingerprint,
                                 .ech = cfg.ECH.get(),
                                 .reality = cfg.Reality.get()};
  co_return co_await ClientHandshake(ctx, std::move(conn), **completed, options);
}

std::string NegotiatedProtocol(net::Conn& conn) {
  auto* t = net::FindCapability<tls::Conn>(&conn);
  return t != nullptr ? t->State().negotiated_protocol : std::string();
}

}  // namespace zentra::transport::stream_tls
