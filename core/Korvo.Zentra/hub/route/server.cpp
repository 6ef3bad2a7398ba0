// The three servers of the REST API and their connections: HTTP/1.1 on TCP,
// on TLS and on a unix socket, each connection on a context of the engine's
// I/O pool, with live streams as chunked responses or WebSocket frames.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "common/coro/io_pool.h"
#include "common/netip/addr.h"
#include "component/ca/ca.h"
#include "constant/path.h"
#include "hub/route/app.h"
#include "hub/route/route.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"

namespace zentra::hub::route {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

// Request bodies beyond this are refused.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::uint32_t kMaxHead = 64 * 1024;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  /// Closes the connection unless it has become a WebSocket; any thread.
  virtual void Shutdown() = 0;
};

class ServerBase {
 public:
  virtual ~ServerBase() = default;
  /// Stops accepting and closes every HTTP connection it serves. Called on
  /// the listeners' context.
  virtual void Close() = 0;
  std::string address;

  void Track(std::uint64_t id, std::weak_ptr<SessionBase> s) {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (auto live = s.lock()) live->Shutdown();
      return;
    }
    sessions_[id] = std::move(s);
  }
  void Untrack(std::uint64_t id) {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
  }

 protected:
  void CloseSessions() {
    std::map<std::uint64_t, std::weak_ptr<SessionBase>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(sessions_);
    }
    for (auto& [id, w] : all)
      if (auto s = w.lock()) s->Shutdown();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions_;
};

std::atomic<std::uint64_t> next_session{1};

template <class S>
auto& Lowest(S& s) {
  return beast::get_lowest_layer(s);
}
template <class S>
void CloseLowest(S& s) {
  boost::system::error_code ec;
  if constexpr (requires { Lowest(s).socket(); }) {
    Lowest(s).socket().close(ec);
  } else {
    Lowest(s).close(ec);
  }
}

template <class S>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<S>> {
 public:
  Session(S stream, std::shared_ptr<const App> app, std::shared_ptr<ServerBase> server)
      : stream_(std::move(stream)), app_(std::move(app)), server_(std::move(server)), id_(next_session++) {}

  void Start() {
    server_->Track(id_, this->weak_from_this());
    asio::co_spawn(stream_.get_executor(), [self = this->shared_from_this()] { return self->Run(); }, asio::detached);
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->upgraded_) CloseLowest(self->stream_);
    });
  }

 private:
  // What a live stream writes through.
  class Transport final : public Stream {
   public:
    Transport(Session& s, const Request& req) : s_(s), req_(req) {}
    Ctx* ctx = nullptr;
    bool used = false, failed = false, head_sent = false;
    std::optional<websocket::stream<S&>> ws;

    Task<bool> Upgrade() override {
      used = true;
      // A WebSocket outlives the recreation of its server.
      s_.upgraded_ = true;
      ws.emplace(s_.stream_);
      auto [ec] = co_await ws->async_accept(req_, kAwait);
      if (ec) {
        failed = true;
        co_return false;
      }
      ws->text(true);
      co_return true;
    }

    Task<bool> Send(std::string record) override {
      used = true;
      if (failed) co_return false;
      if (ws) {
        auto [ec, n] = co_await ws->async_write(asio::buffer(record), kAwait);
        failed = static_cast<bool>(ec);
        co_return !failed;
      }
      if (!head_sent) {
        head_sent = true;
        http::response<http::empty_body> head{ctx->res.result(), req_.version()};
        for (const auto& f : ctx->res) head.insert(f.name_string(), f.value());
        head.set(http::field::content_type, "application/json");
        head.chunked(true);
        http::response_serializer<http::empty_body> sr{head};
        auto [ec, n] = co_await http::async_write_header(s_.stream_, sr, kAwait);
        if (ec) {
          failed = true;
          co_return false;
        }
      }
      auto [ec, n] = co_await asio::async_write(s_.stream_, http::make_chunk(asio::buffer(record)), kAwait);
      failed = static_cast<bool>(ec);
      co_return !failed;
    }

   private:
    Session& s_;
    const Request& req_;
  };

  Task<void> Run() {
    if constexpr (requires { stream_.async_handshake(ssl::stream_base::server, kAwait); }) {
      auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kAwait);
      if (ec) {
        Finish();
        co_return;
      }
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      parser.header_limit(kMaxHead);
      auto [ec, n] = co_await http::async_read(stream_, buffer, parser, kAwait);
      if (ec == http::error::body_limit) {
        Response res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = "{\"message\":\"request body too large\"}\n";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream_, res, kAwait);
        break;
      }
      if (ec) break;
      Request req = parser.release();
      Transport transport(*this, req);
      Ctx ctx(req, &transport);
      transport.ctx = &ctx;
      try {
        co_await app_->Handle(ctx);
      } catch (const std::exception& e) {
        if (transport.used) break;
        Text(ctx, http::status::internal_server_error, e.what());
      }
      if (transport.ws) {
        // A WebSocket stream has ended: its connection goes with it.
        break;
      }
      if (transport.used) {
        if (transport.head_sent && !transport.failed) co_await asio::async_write(stream_, http::make_chunk_last(), kAwait);
        break;
      }
      ctx.res.keep_alive(req.keep_alive());
      ctx.res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream_, ctx.res, kAwait);
      if (wec || !req.keep_alive()) break;
    }
    Finish();
  }

  void Finish() {
    CloseLowest(stream_);
    server_->Untrack(id_);
  }

  S stream_;
  std::shared_ptr<const App> app_;
  std::shared_ptr<ServerBase> server_;
  std::uint64_t id_;
  bool upgraded_ = false;
};

// A listening socket of `Protocol` whose connections become `S` sessions.
template <class Protocol, class S>
class Server final : public ServerBase, public std::enable_shared_from_this<Server<Protocol, S>> {
 public:
  using MakeStream = std::function<S(typename Protocol::socket)>;
  Server(typename Protocol::acceptor acceptor, std::shared_ptr<const App> app, MakeStream make)
      : acceptor_(std::move(acceptor)), app_(std::move(app)), make_(std::move(make)) {}

  void Close() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
    CloseSessions();
  }

  Task<Result<void>> Serve() {
    auto& pool = common::coro::IoPool::Get();
    for (;;) {
      auto on = pool.Next().get_executor();
      auto [ec, sock] = co_await acceptor_.async_accept(on, kAwait);
      if (ec) {
        if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return Fail(Error::FromCode(ec));
        if (ec == asio::error::no_descriptors) {
          asio::steady_timer t(acceptor_.get_executor(), std::chrono::milliseconds(100));
          co_await t.async_wait(kAwait);
        }
        continue;
      }
      auto s = std::make_shared<Session<S>>(make_(std::move(sock)), app_, this->shared_from_this());
      s->Start();
    }
  }

 private:
  typename Protocol::acceptor acceptor_;
  std::shared_ptr<const App> app_;
  MakeStream make_;
};

enum Kind { kTcp = 0, kTls = 1, kUnix = 2 };

struct KindSlot {
  std::mutex mu;
  std::shared_ptr<ServerBase> server;
};
KindSlot kinds[3];

std::mutex ui_mu;
std::string ui_dir;

std::shared_ptr<const App> MakeApp(const Config& cfg) {
  std::string dir;
  {
    std::lock_guard lock(ui_mu);
    dir = ui_dir;
  }
  return std::make_shared<App>(cfg, std::move(dir));
}

asio::io_context& Home() { return common::coro::IoPool::Get().Home(); }

Result<tcp::acceptor> ListenTCP(const std::string& address) {
  auto resolved = listener::inbound::PreResolve("tcp", address);
  if (!resolved) return Fail(resolved.error());
  auto split = common::netip::SplitHostPort(*resolved);
  if (!split) return Fail(split.error());
  unsigned port = 0;
  const auto& p = split->second;
  auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (perr != std::errc() || end != p.data() + p.size() || port > 65535)
    return Fail(Errorf("listen tcp {}: invalid port", address));
  boost::system::error_code ec;
  const auto host = split->first.empty() ? std::string("::") : split->first;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail(Errorf("invalid network address: {}", address));
  tcp::acceptor a(Home());
  const tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ip.is_v6() && split->first.empty()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp {}: {}", address, Error::FromCode(ec)));
  return a;
}

std::string BoundAddress(const tcp::acceptor& a) {
  boost::system::error_code ec;
  const auto ep = a.local_endpoint(ec);
  if (ec) return {};
  const auto ip = ep.address();
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), ep.port());
  return fmt::format("{}:{}", ip.to_string(), ep.port());
}

// Without a secret the controller must not be reachable from the network.
bool RefuseOpen(const Config& cfg, const std::string& address, std::string_view line) {
  if (!cfg.Secret.empty() || IsLoopbackAddress(address)) return false;
  log::Errorln(fmt::runtime(line),
               fmt::format("refusing to listen on {} without a secret: anyone who reaches it could steer the engine",
                           address));
  return true;
}

template <class Srv>
void Publish(Kind kind, std::shared_ptr<Srv> server, std::string address, std::string_view serve_error) {
  server->address = std::move(address);
  kinds[kind].server = server;
  std::string err(serve_error);
  asio::co_spawn(
      Home(),
      [server, err]() -> Task<void> {
        auto r = co_await server->Serve();
        if (!err.empty() && !r) log::Errorln(fmt::runtime(err), r.error().Text());
      },
      asio::detached);
}

void StartTCP(const Config& cfg) {
  if (RefuseOpen(cfg, cfg.Addr, "External controller listen error: {}")) return;
  auto a = ListenTCP(cfg.Addr);
  if (!a) {
    log::Errorln("External controller listen error: {}", a.error().Text());
    return;
  }
  auto bound = BoundAddress(*a);
  log::Infoln("RESTful API listening at: {}", bound);
  auto server = std::make_shared<Server<tcp, beast::tcp_stream>>(
      std::move(*a), MakeApp(cfg), [](tcp::socket s) { return beast::tcp_stream(std::move(s)); });
  Publish(kTcp, server, bound, "");
}

int VerifyAny(int, X509_STORE_CTX*) { return 1; }

int SelectHTTP1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // HTTP/1.1 only: a client offering just "h2" gets no protocol and speaks
  // HTTP/1.1 by default.
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::shared_ptr<ssl::context>> TLSContext(const Config& cfg) {
  const auto& path = constant::GetPath();
  auto pair = component::ca::LoadTLSKeyPair(cfg.Certificate, cfg.PrivateKey, &path);
  if (!pair) return Fail(pair.error());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (pair->certificate.empty() || SSL_CTX_use_certificate(native, pair->certificate.front().get()) != 1)
    return Fail(Error("the certificate cannot be used"));
  for (std::size_t i = 1; i < pair->certificate.size(); ++i) {
    X509_up_ref(pair->certificate[i].get());
    SSL_CTX_add_extra_chain_cert(native, pair->certificate[i].get());
  }
  if (SSL_CTX_use_PrivateKey(native, pair->private_key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
    return Fail(Error("the private key does not match the certificate"));
  SSL_CTX_set_alpn_select_cb(native, SelectHTTP1, nullptr);

  std::string policy = cfg.ClientAuthType;
  const bool known = policy == "request" || policy == "require-any" || policy == "verify-if-given" ||
                     policy == "require-and-verify";
  if (!known) policy.clear();
  if (!cfg.ClientAuthCert.empty() && policy.empty()) policy = "require-and-verify";
  if (policy == "request") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, VerifyAny);
  } else if (policy == "require-any") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyAny);
  } else if (policy == "verify-if-given" || policy == "require-and-verify") {
    if (cfg.ClientAuthCert.empty()) return Fail(Error("client-auth-cert is empty"));
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert, &path);
    if (!pool) return Fail(pool.error());
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const auto& c : (*pool)->Certs()) X509_STORE_add_cert(store, c.get());
    int mode = SSL_VERIFY_PEER;
    if (policy == "require-and-verify") mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(native, mode, nullptr);
  }
  return ctx;
}

void StartTLS(const Config& cfg) {
  if (RefuseOpen(cfg, cfg.TLSAddr, "External controller tls listen error: {}")) return;
  auto ctx = TLSContext(cfg);
  if (!ctx) {
    log::Errorln("External controller tls listen error: {}", ctx.error().Text());
    return;
  }
  auto a = ListenTCP(cfg.TLSAddr);
  if (!a) {
    log::Errorln("External controller tls listen error: {}", a.error().Text());
    return;
  }
  if (!cfg.EchKey.empty()) {
    log::Errorln("External controller tls serve error: {}", "Encrypted Client Hello keys are not supported here");
    return;
  }
  auto bound = BoundAddress(*a);
  log::Infoln("RESTful API tls listening at: {}", bound);
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto sctx = *ctx;
  auto server = std::make_shared<Server<tcp, TlsStream>>(std::move(*a), MakeApp(cfg), [sctx](tcp::socket s) {
    return TlsStream(beast::tcp_stream(std::move(s)), *sctx);
  });
  Publish(kTls, server, bound, "External controller tls serve error: {}");
}

void StartUnix(const Config& cfg) {
  namespace fs = std::filesystem;
  const std::string path = constant::GetPath().Resolve(cfg.UnixAddr);
  const fs::path parent = fs::path(path).parent_path();
  std::error_code fec;
  if (!parent.empty() && !fs::exists(parent, fec) && !fec) {
    fs::create_directories(parent, fec);
    if (fec) {
      log::Errorln("External controller unix listen error: {}", fec.message());
      return;
    }
    fs::permissions(parent, fs::perms(0755), fec);
  }
  fs::remove(path, fec);
  unix_socket::acceptor a(Home());
  boost::system::error_code ec;
  a.open(unix_socket(), ec);
  if (!ec) a.bind(unix_socket::endpoint(path), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Errorln("External controller unix listen error: listen unix {}: {}", path, Error::FromCode(ec).Text());
    return;
  }
  // The unix socket is served without a secret: only its owner may connect.
  ::chmod(path.c_str(), 0600);
  log::Infoln("RESTful API unix listening at: {}", path);
  auto server = std::make_shared<Server<unix_socket, unix_socket::socket>>(
      std::move(a), MakeApp(cfg), [](unix_socket::socket s) { return s; });
  Publish(kUnix, server, path, "External controller unix serve error: {}");
}

void Recreate(Kind kind, const Config& cfg) {
  std::lock_guard lock(kinds[kind].mu);
  if (auto old = std::exchange(kinds[kind].server, nullptr)) old->Close();
  switch (kind) {
    case kTcp:
      if (!cfg.Addr.empty()) StartTCP(cfg);
      break;
    case kTls:
      if (!cfg.TLSAddr.empty()) StartTLS(cfg);
      break;
    case kUnix:
      if (!cfg.UnixAddr.empty()) StartUnix(cfg);
      break;
  }
}

}  // namespace

void ReCreateServer(const Config& cfg) {
  auto shared = std::make_shared<const Config>(cfg);
  for (Kind k : {kTcp, kTls, kUnix}) asio::post(Home(), [shared, k] { Recreate(k, *shared); });
}

void SetUIPath(std::string path) {
  std::lock_guard lock(ui_mu);
  ui_dir = std::move(path);
}

bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

bool IsLoopbackAddress(std::string_view address) {
  auto split = common::netip::SplitHostPort(address);
  if (!split) return false;
  const auto& host = split->first;
  if (host == "localhost") return true;
  auto ip = common::netip::ParseAddr(host);
  return ip && ip->IsLoopback();
}

std::string ServingAddress(bool tls) {
  auto& slot = kinds[tls ? kTls : kTcp];
  std::lock_guard lock(slot.mu);
  return slot.server ? slot.server->address : std::string();
}

void Install() {
  slots::ReCreateServer.Fill([](const RouteConfig& cfg) { ReCreateServer(cfg); });
  slots::SetUIPath.Fill([](const std::string& p) { SetUIPath(p); });
}

}  // namespace zentra::hub::route
