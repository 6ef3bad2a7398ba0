/*
 * Turns a raw connection into a TLS one on the client side. StreamTLSConn builds settings from the
 * carrier's configuration, has the certificate component complete them, and passes them to
 * ClientHandshake, which picks one of several TLS clients from the options. Apart from REALITY,
 * which runs its own guarded handshake, the branches end in FinishHandshake. Ownership of the
 * connection moves along this path, so whichever step holds it when something fails has to deal
 * with it. A context guard spans each handshake and must be finished before the result is used.
 */
#include "transport/stream-tls/stream_tls.h"

#include "common/net/ctxguard/context_conn.h"
#include "component/ca/ca.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::stream_tls {

namespace {

// Shares the raw connection with the handshake guard, which must outlive
// whatever becomes of the REALITY connection built over it.
class SharedRawConn final : public net::Conn, public net::Wrapper {
 public:
  // Closing or setting a deadline through this wrapper acts on the shared connection, while
  // destroying the wrapper only drops one reference.
  explicit SharedRawConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  std::shared_ptr<net::Conn> inner_;
};

class OurRealityClient final : public RealityClient {
 public:
  explicit OurRealityClient(const tls::RealityConfig& cfg) : cfg_(cfg) {}
  Task<Result<net::ConnPtr>> Handshake(const context::Context& ctx, net::ConnPtr conn, const tls::Config& settings,
                                       const tls::ClientHelloID& hello) const override {
    // Turned into shared ownership because the guard keeps working on this connection while the
    // TLS layer owns a wrapper of it.
    std::shared_ptr<net::Conn> raw(std::move(conn));
    auto guard = co_await net::SetupContextForConn(ctx, *raw);
    // The pointer is copied into the wrapper, not moved: if the handshake fails and its wrapper is
    // destroyed, raw still keeps the connection alive for guard.Done.
    auto r = co_await tls::GetRealityConn(std::make_unique<SharedRawConn>(raw), hello, settings, cfg_);
    std::optional<Error> err;
    if (!r) err = r.error();
    // Done gets the error by pointer and may change it, so success is decided from err afterwards
    // and not from r.
    co_await guard.Done(&err);
    if (err) co_return Fail(*err);
    co_return std::move(*r);
  }

 private:
  tls::RealityConfig cfg_;
};

}  // namespace

RealityClientPtr NewRealityClient(const tls::RealityConfig& cfg) { return std::make_shared<OurRealityClient>(cfg); }

Task<Result<net::ConnPtr>> FinishHandshake(const context::Context& ctx, std::unique_ptr<tls::Conn> conn) {
  // The guard works on *conn, so conn may not be moved or destroyed before Done has completed.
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
  // An unmatched name, such as "none" in the tests, skips this whole branch.
  if (found) {
    auto u = tls::UConfig(settings);
    // ECH has to go into the settings before a client is built from them. conn has not been moved
    // yet, so a failure here closes it directly.
    if (options.ech != nullptr) {
      if (auto r = co_await options.ech->ClientHandle(ctx, u); !r) {
        (void)conn->Close();
        co_return Fail(r.error());
      }
    }
    // Returns without FinishHandshake because the REALITY client runs its own handshake and takes
    // over conn.
    if (options.reality != nullptr) co_return co_await options.reality->Handshake(ctx, std::move(conn), u, hello);
    auto c = tls::UClient(std::move(conn), u, hello);
    // The WebSocket hello state must be built before FinishHandshake sends it. By now c owns the
    // connection, so the failure path closes c and not conn.
    if (options.websocket) {
      if (auto r = tls::BuildWebsocketHandshakeState(*c); !r) {
        (void)c->Close();
        co_return Fail(r.error());
      }
    }
    co_return co_await FinishHandshake(ctx, std::move(c));
  }
  // Refused before a byte is sent, since REALITY has no hello to work with here.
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
  // These options only borrow from cfg: a string view and two raw pointers. cfg must therefore
  // stay alive until the handshake has finished, which awaiting it below ensures within this
  // function.
  const HandshakeOptions options{.client_fingerprint = cfg.ClientFingerprint,
                                 .ech = cfg.ECH.get(),
                                 .reality = cfg.Reality.get()};
  co_return co_await ClientHandshake(ctx, std::move(conn), **completed, options);
}

std::string NegotiatedProtocol(net::Conn& conn) {
  // The lookup accepts a connection of any kind, so a null result has to be handled before the
  // state is read.
  auto* t = net::FindCapability<tls::Conn>(&conn);
  return t != nullptr ? t->State().negotiated_protocol : std::string();
}

}  // namespace zentra::transport::stream_tls
