#include "listener/stream/stream.h"

#include <cstring>
#include <mutex>

#include "common/http2/session.h"
#include "common/net/buffered_conn.h"
#include "common/net/read_full.h"
#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "constant/path.h"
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

Task<void> ServeGrpc(std::shared_ptr<Listeners::State> st, net::ConnPtr c) {
  auto ex = co_await asio::this_coro::executor;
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
  auto handler = transport::gun::NewServerHandler(
      st->setup.grpc_service, [handle](net::ConnPtr call) { return handle(std::move(call)); }, std::move(fallback));
  auto s = common::http2::Session::Server(ex, std::move(c), std::move(handler));
  if (!s) co_return;
  co_await (*s)->Wait();
}

// The carriers of one accepted connection, then the protocol's handler.
Task<void> Serve(std::shared_ptr<Listeners::State> st, net::ConnPtr c) {
  const Setup& setup = st->setup;
  const auto ctx = context::Context::Background();
  bool h2 = false;
  if (setup.reality_server) {
    auto handshake = setup.reality_server->Handshake(std::move(c));
    auto t = co_await std::move(handshake);
    if (!t) co_return;
    c = std::move(*t);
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
  }
  if (h2 && !setup.grpc_service.empty()) {
    auto served = ServeGrpc(st, std::move(c));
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
    (void)c->Close();  // only gRPC calls are served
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
