#include "listener/stream/stream.h"

#include <cstring>
#include <mutex>

#include "common/http2/session.h"
#include "common/net/buffered_conn.h"
#include "common/net/contract/forward_conn.h"
#include "common/net/read_full.h"
#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "constant/path.h"
#include "listener/inbound/listener.h"
#include "ntp/ntp.h"
#include "transport/carrier/carrier.h"
#include "transport/gun/gun.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::stream {
namespace tls = component::tls;
namespace carrier = transport::carrier;

struct Listeners::State {
  std::atomic<bool> closed{false};
  Setup setup;
  Handle handle;
  std::vector<inbound::TcpListenerPtr> tcp;
};

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How long a closed connection still reads what the client sends.
constexpr auto kLingerGrace = std::chrono::seconds(3);

// Reads and drops what the client still sends until it closes or the grace
// period has passed, then closes.
Task<void> Linger(std::shared_ptr<net::Conn> c) {
  (void)c->SetDeadline(net::Clock::now() + kLingerGrace);
  std::array<std::byte, 4096> sink;
  for (;;) {
    auto r = co_await c->Read(sink);
    if (!r || *r == 0) break;
  }
  (void)c->Close();
}

// The accepted socket, closed the way a web server closes: `Close` has sent
// what was written, half-closes and ends what waits on it; once the carriers
// above have let go, what the client still sends is read and dropped before
// the socket closes (`Linger`). Closing with unread bytes would make the
// kernel reset the connection, and the client would lose the end of the reply
// it had not read yet.
class LingerConn final : public net::ForwardConn<common::buf::ExtendedConn, std::shared_ptr<net::Conn>> {
 public:
  LingerConn(const asio::any_io_executor& ex, net::ConnPtr inner) : ForwardConn(std::move(inner)), ex_(ex) {}
  ~LingerConn() override {
    if (linger_) asio::co_spawn(ex_, Linger(std::move(inner_)), asio::detached);
  }
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::ErrClosed);
    co_return co_await inner_->Read(into);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (closed_) co_return Fail(net::ErrClosed);
    co_return co_await inner_->Write(from);
  }
  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    auto* half = net::FindCapability<net::HalfCloser>(inner_.get());
    if (half == nullptr || !half->CloseWrite()) return inner_->Close();
    // A read or wait still pending on the socket ends now.
    (void)inner_->SetReadDeadline(net::Clock::now());
    linger_ = true;
    return {};
  }

 private:
  asio::any_io_executor ex_;
  bool closed_ = false;
  bool linger_ = false;
};

Task<void> ServeGrpc(std::shared_ptr<Listeners::State> st, net::ConnPtr c, net::Conn* socket,
                     std::optional<transport::gun::H2cUpgrade> upgrade = std::nullopt) {
  auto handle = st->handle;
  // The call's task holds what it needs: a call may outlive the session.
  // Other requests go to the WebSocket router; a WebSocket stream cannot be
  // taken over from HTTP/2, so its path answers 500.
  transport::gun::Fallback fallback;
  if (!st->setup.ws_path.empty()) {
    fallback = [pattern = st->setup.ws_path](common::http2::StreamPtr s) -> Task<void> {
      const bool ws = carrier::PathMatches(pattern, common::http2::Get(s->PeerHeaders(), ":path"));
      const std::string_view body = ws ? "invalid connection, maybe HTTP/2\n" : "404 page not found\n";
      (void)s->Respond(ws ? 500 : 404, {{"content-type", "text/plain; charset=utf-8"}});
      (void)co_await s->Write(std::as_bytes(std::span(body.data(), body.size())));
      s->CloseWrite();
    };
  }
  // The first request ends the handshake bound of the connection; the
  // session owns the socket for as long as the handler is called.
  auto calls = [handle, socket, bound = true](net::ConnPtr call) mutable {
    if (std::exchange(bound, false)) inbound::EndHandshakeTimer(*socket);
    return handle(std::move(call));
  };
  auto handler = transport::gun::NewServerHandler(st->setup.grpc_service, std::move(calls), std::move(fallback),
                                                  c->RemoteAddr(), c->LocalAddr());
  // Cleartext HTTP/2 connections end once idle.
  std::optional<std::chrono::steady_clock::duration> idle;
  if (st->setup.Plain()) idle = transport::gun::kCleartextIdle;
  auto served = transport::gun::Serve(std::move(c), std::move(handler), idle, std::move(upgrade));
  co_await std::move(served);
}

// The carriers of one accepted connection, then the protocol's handler. The
// handshake bound starts here, for the carriers and the protocol's header
// together; the bridge ends it once the protocol hands the stream on.
Task<void> Serve(std::shared_ptr<Listeners::State> st, net::ConnPtr accepted) {
  const Setup& setup = st->setup;
  const auto ctx = context::Context::Background();
  auto lingering = std::make_unique<LingerConn>(co_await asio::this_coro::executor, std::move(accepted));
  net::Conn* socket = lingering.get();
  net::ConnPtr c = std::move(lingering);
  // REALITY relays a client it does not know to the decoy inside its
  // handshake: the bound starts after it, as on the other REALITY listeners.
  if (!setup.reality_server) inbound::StartHandshakeTimer(*c);
  bool h2 = false;
  if (setup.reality_server) {
    auto handshake = setup.reality_server->Handshake(std::move(c));
    auto t = co_await std::move(handshake);
    if (!t) co_return;
    c = std::move(*t);
    inbound::StartHandshakeTimer(*c);
    if (auto* conn = dynamic_cast<tls::Conn*>(c.get())) h2 = conn->State().negotiated_protocol == "h2";
  } else if (setup.tls) {
    carrier::ServerSettings s;
    s.TLS = setup.tls;
    auto handshake = carrier::Server("tls", ctx, std::move(c), s);
    auto t = co_await std::move(handshake);
    if (!t) co_return;
    c = std::move(*t);
    if (auto* conn = dynamic_cast<tls::Conn*>(c.get())) h2 = conn->State().negotiated_protocol == "h2";
  } else if (!setup.grpc_service.empty()) {
    // Clear-text HTTP/2 by prior knowledge: the preface's first bytes tell.
    std::vector<std::byte> head(3);
    if (auto r = co_await net::ReadFull(*c, head); !r) {
      (void)c->Close();
      co_return;
    }
    h2 = std::memcmp(head.data(), kH2Preface.data(), head.size()) == 0;
    c = std::make_unique<net::CachedConn>(std::move(c), std::move(head));
    if (!h2) {
      // An HTTP/1.1 request may ask to go on in HTTP/2.
      auto up = co_await transport::gun::TakeH2cUpgrade(c);
      if (!up) {
        (void)c->Close();
        co_return;
      }
      if (*up) {
        auto served = ServeGrpc(st, std::move(c), socket, std::move(**up));
        co_await std::move(served);
        co_return;
      }
    }
  }
  if (h2 && !setup.grpc_service.empty()) {
    auto served = ServeGrpc(st, std::move(c), socket);
    co_await std::move(served);
    co_return;
  }
  if (!setup.ws_path.empty()) {
    carrier::ServerSettings s;
    s.Path = setup.ws_path;
    auto upgrade = carrier::Server("ws", ctx, std::move(c), s);
    auto w = co_await std::move(upgrade);
    if (!w) co_return;
    c = std::move(*w);
  } else if (!setup.grpc_service.empty()) {
    // Only gRPC calls are served: any HTTP/1.1 request finds nothing.
    auto answered = transport::gun::AnswerNotFound(std::move(c));
    co_await std::move(answered);
    co_return;
  }
  auto handled = st->handle(std::move(c));
  co_await std::move(handled);
}

void CloseAll(Listeners::State& st) {
  st.closed = true;
  for (auto& l : st.tcp) l->Close();
}

}  // namespace

Result<Setup> Prepare(const config::Carriers& c, constant::Tunnel* tunnel) {
  Setup out;
  auto settings = std::make_shared<tls::Config>();
  settings->time = ntp::Now;
  const auto* path = &constant::GetPath();
  bool has_cert = false;
  if (!c.Certificate.empty() && !c.PrivateKey.empty()) {
    auto pair = component::ca::LoadTLSKeyPair(c.Certificate, c.PrivateKey, path);
    if (!pair) return Fail(pair.error());
    settings->certificates = {tls::UCertificate(*pair)};
    has_cert = true;
    if (auto r = component::ech::LoadECHKey(c.EchKey, *settings, *path); !r) return Fail(r.error());
  }
  auto mode = tls::ClientAuthTypeFromString(c.ClientAuthType);
  if (!c.ClientAuthCert.empty() && mode == tls::ClientAuthType::kNoClientCert) {
    mode = tls::ClientAuthType::kRequireAndVerifyClientCert;
  }
  settings->client_auth = mode;
  out.client_auth = mode;
  if (mode == tls::ClientAuthType::kVerifyClientCertIfGiven || mode == tls::ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = component::ca::LoadCertificates(c.ClientAuthCert, path);
    if (!pool) return Fail(pool.error());
    settings->client_cas = std::move(*pool);
  }
  if (!c.RealityConfig.PrivateKey.empty()) {
    if (has_cert) return Fail(ErrRealityCertificate);
    if (mode != tls::ClientAuthType::kNoClientCert) return Fail(ErrRealityClientAuth);
    if (tunnel == nullptr) return Fail(Error("reality-config: no tunnel for the decoy"));
  }
  out.ws_path = c.WsPath;
  out.grpc_service = c.GrpcServiceName;
  if (!c.WsPath.empty()) settings->next_protos.push_back("http/1.1");
  if (!c.GrpcServiceName.empty()) settings->next_protos.insert(settings->next_protos.begin(), "h2");
  if (!c.RealityConfig.PrivateKey.empty()) {
    auto built = reality::Builder::Build(config::RealityServerConfig(c.RealityConfig), *tunnel);
    if (!built) return Fail(built.error());
    (*built)->NextProtos = settings->next_protos;
    out.reality = true;
    out.reality_server = std::move(*built);
  }
  if (has_cert) out.tls = std::move(settings);
  return out;
}

Result<bridge::ListenerHandlerPtr> NewHandler(constant::Tunnel& tunnel, constant::Type type,
                                              inbound::Additions additions, std::string default_name,
                                              const bridge::MuxOption& mux) {
  if (additions.empty()) additions = {inbound::WithInName(std::move(default_name)), inbound::WithSpecialRules("")};
  bridge::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = type;
  hc.Additions = std::move(additions);
  hc.Mux = mux;
  return bridge::ListenerHandler::New(std::move(hc));
}

Listeners::~Listeners() { (void)Close(); }

Result<std::unique_ptr<Listeners>> Listeners::Open(const std::string& listen, Setup setup, Handle handle,
                                                   std::optional<Error> refuse_plain) {
  auto st = std::make_shared<State>();
  st->setup = std::move(setup);
  st->handle = std::move(handle);
  std::size_t start = 0;
  while (true) {
    const auto comma = listen.find(',', start);
    const std::string addr = listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto l = inbound::ListenContext("tcp", addr);
    if (!l) {
      CloseAll(*st);
      return Fail(l.error());
    }
    st->tcp.push_back(*l);
    if (refuse_plain && st->setup.Plain()) {
      CloseAll(*st);
      return Fail(*refuse_plain);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Serving starts once every address is open, so a failure leaves nothing behind.
  // Connections go to the contexts in turn, a client's too, so a client that
  // sends its streams from threads of its own is served by as many cores:
  // four streams of such a client kept on one context ran at half to nine
  // tenths of the rate they get here. A client that sends all its streams
  // from one thread gets them a little slower here than on one context, for
  // more CPU per byte (each thread half idle, woken for every record).
  for (const auto& l : st->tcp) {
    inbound::StartAcceptLoop(l, [st](net::ConnPtr c) { return Serve(st, std::move(c)); });
  }
  auto out = std::unique_ptr<Listeners>(new Listeners());
  out->st_ = std::move(st);
  return out;
}

std::vector<net::Addr> Listeners::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& l : st_->tcp) out.push_back(l->Addr());
  return out;
}

Result<void> Listeners::Close() {
  if (!st_ || st_->closed) return {};
  CloseAll(*st_);
  return {};
}

}  // namespace zentra::listener::stream
