// The three servers of the REST API and their connections: HTTP/1.1 on TCP,
// on TLS and on a unix socket, and HTTP/2 on TLS for a client that chose
// "h2", each connection on a context of the engine's I/O pool, with live
// streams as chunked responses, DATA frames or WebSocket frames. They run on
// the engine's own HTTP reader, TLS connection, HTTP/2 session and WebSocket
// framing.

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/coro/io_pool.h"
#include "common/http/http.h"
#include "common/http2/session.h"
#include "common/net/buffered_conn.h"
#include "common/net/socket/socket_conn.h"
#include "common/net/socket/tcp_conn.h"
#include "common/netip/addr.h"
#include "common/strings/strings.h"
#include "common/xsync/atomic_shared.h"
#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "constant/path.h"
#include "hub/route/app.h"
#include "hub/route/route.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"
#include "ntp/ntp.h"
#include "transport/ws/websocket.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::hub::route {
namespace {

namespace net = common::net;
namespace tls = component::tls;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

// Request bodies beyond this are refused.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::size_t kMaxHead = 64 * 1024;
// The server line of a WebSocket opening's answer.
constexpr std::string_view kWebSocketServer = "Server: Boost.Beast/345\r\n";

// A connection accepted on the unix socket.
class UnixConn final : public net::socket::SocketConn<unix_socket::socket> {
 public:
  explicit UnixConn(unix_socket::socket s)
      : SocketConn(std::move(s), net::Addr{"unix", "", 0}, net::Addr{"unix", "", 0}) {}
  ~UnixConn() override { (void)Close(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::ErrClosed);
    if (read_.Passed()) co_return Fail(net::ErrDeadlineExceeded);
    auto pending = read_.Begin();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), read_.Token());
    if (ec && n == 0) co_return Fail(read_.Map(ec, closed_));
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (closed_) co_return Fail(net::ErrClosed);
    if (write_.Passed()) co_return Fail(net::ErrDeadlineExceeded);
    auto pending = write_.Begin();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(from.data(), from.size()), write_.Token());
    if (ec) co_return Fail(write_.Map(ec, closed_));
    co_return n;
  }
  Result<void> Close() override {
    auto ec = CloseSocket();
    if (!ec) return Fail(ec.error());
    return {};
  }
};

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
  /// Serves later connections with `app` (new settings on the same socket).
  virtual void Renew(std::shared_ptr<const App> app) = 0;
  std::string address;     // as bound
  std::string configured;  // as configured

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

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor ex, net::ConnPtr conn, std::shared_ptr<const tls::Config> tls,
          std::shared_ptr<const App> app, std::shared_ptr<ServerBase> server)
      : ex_(std::move(ex)),
        conn_(std::move(conn)),
        tls_(std::move(tls)),
        app_(std::move(app)),
        server_(std::move(server)),
        id_(next_session++) {}

  void Start() {
    server_->Track(id_, weak_from_this());
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->Run(); }, asio::detached);
  }

  void Shutdown() override {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->h2_) {
        self->ShutdownH2();
        return;
      }
      // A request being answered gets its reply first (a PUT /configs that
      // re-creates this server must still report that it applied).
      if (self->current_ != nullptr && !self->current_->used) {
        self->close_after_reply_ = true;
        return;
      }
      if (!self->ws_ && self->conn_) (void)self->conn_->Close();
    });
  }

 private:
  // What a live stream writes through.
  class Transport final : public Stream {
   public:
    Transport(Session& s, const Request& req) : s_(s), req_(req) {}
    Ctx* ctx = nullptr;
    bool used = false, failed = false, head_sent = false;

    Task<bool> Upgrade() override {
      used = true;
      // The bytes read past the request go in front of the WebSocket.
      net::ConnPtr raw = std::move(s_.conn_);
      if (auto ahead = s_.reader_->TakeAhead(); !ahead.empty()) {
        std::vector<std::byte> bytes(ahead.size());
        std::memcpy(bytes.data(), ahead.data(), ahead.size());
        raw = std::make_unique<net::CachedConn>(std::move(raw), std::move(bytes));
      }
      auto ws = co_await transport::ws::AcceptWebsocket(req_.head(), std::move(raw), kWebSocketServer);
      if (!ws) {
        failed = true;
        co_return false;
      }
      (*ws)->SetText(true);
      // A WebSocket outlives the recreation of its server.
      s_.ws_ = std::move(*ws);
      co_return true;
    }

    Task<bool> Send(std::string record) override {
      used = true;
      // The server closed while the handler ran: no stream starts now.
      if (s_.close_after_reply_ && !s_.ws_) failed = true;
      if (failed) co_return false;
      if (s_.ws_) {
        failed = !co_await s_.ws_->Write(Bytes(record));
        co_return !failed;
      }
      std::string out;
      if (!head_sent) {
        head_sent = true;
        http::Response head;
        head.version(req_.version());
        head.result(ctx->res.result());
        for (const auto& [k, v] : ctx->res.headers().items) head.set(k, v);
        head.set(http::field::content_type, "application/json");
        head.set("Transfer-Encoding", "chunked");
        out = head.Head();
      }
      out += common::http::EncodeChunk(record);
      failed = !co_await common::http::WriteAll(*s_.conn_, out);
      co_return !failed;
    }

   private:
    Session& s_;
    const Request& req_;
  };

  // One request of an HTTP/2 connection: the router's answer in HEADERS
  // and DATA frames, a live stream as DATA frames, one per record.
  class H2Transport final : public Stream {
   public:
    H2Transport(Session& s, common::http2::StreamPtr st) : s_(s), st_(std::move(st)) {}
    Ctx* ctx = nullptr;
    bool used = false, failed = false, head_sent = false;

    // No WebSocket over HTTP/2: the opening is refused.
    Task<bool> Upgrade() override {
      used = true;
      failed = true;
      if (st_->Respond(400, {{"content-type", "text/plain; charset=utf-8"}})) {
        static constexpr std::string_view kText = "WebSocket needs HTTP/1.1\n";
        (void)co_await st_->Write(Bytes(kText));
      }
      st_->CloseWrite();
      co_return false;
    }

    Task<bool> Send(std::string record) override {
      used = true;
      if (s_.closing_) failed = true;
      if (failed) co_return false;
      if (!head_sent) {
        head_sent = true;
        auto fields = H2Fields(ctx->res);
        fields.push_back({"content-type", "application/json"});
        if (!st_->Respond(static_cast<int>(ctx->res.result()), fields)) {
          failed = true;
          co_return false;
        }
      }
      failed = !co_await st_->Write(Bytes(record));
      co_return !failed;
    }

    common::http2::Stream& Raw() { return *st_; }

   private:
    Session& s_;
    common::http2::StreamPtr st_;
  };

  // The reply's header lines as HTTP/2 fields: names in lower case, without
  // the lines that belong to an HTTP/1.1 connection.
  static common::http2::Headers H2Fields(const Response& res) {
    common::http2::Headers out;
    for (const auto& [k, v] : res.headers().items) {
      auto name = common::strings::Lower(k);
      if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
          name == "proxy-connection" || name == "content-length")
        continue;
      out.push_back({std::move(name), v});
    }
    return out;
  }

  // Ends the HTTP/2 connection: no new request is taken, live streams end
  // now, and a reply being worked on still goes out.
  void ShutdownH2() {
    closing_ = true;
    h2_->Shutdown();
    for (auto* t : h2_live_)
      if (t->used) t->Raw().Reset();
  }

  Task<void> ServeH2Request(common::http2::StreamPtr st) {
    auto self = shared_from_this();
    common::http::RequestHead head;
    head.major = 2;
    head.minor = 0;
    for (const auto& [name, value] : st->PeerHeaders()) {
      if (name == ":method") head.method = value;
      else if (name == ":path") head.target = value;
      else if (name == ":authority") head.headers.Add("Host", value);
      else if (!name.starts_with(':')) head.headers.Add(name, value);
    }
    std::string body;
    std::array<std::byte, 16 * 1024> buf;
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) {
        if (!n.error().Is(net::ErrEof)) co_return;
        break;
      }
      if (body.size() + *n > kMaxBody) {
        if (st->Respond(413, {{"content-type", "application/json"}})) {
          static constexpr std::string_view kText = "{\"message\":\"request body too large\"}\n";
          (void)co_await st->Write(Bytes(kText));
        }
        st->CloseWrite();
        co_return;
      }
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const Request req(std::move(head), std::move(body));
    H2Transport transport(*this, st);
    Ctx ctx(req, &transport);
    transport.ctx = &ctx;
    h2_live_.insert(&transport);
    bool faulted = false;
    try {
      co_await app_->Handle(ctx);
    } catch (const std::exception& e) {
      faulted = true;
      if (!transport.used) Text(ctx, http::status::internal_server_error, e.what());
    }
    h2_live_.erase(&transport);
    if (transport.used) {
      if (faulted || transport.failed) st->Reset();
      else st->CloseWrite();
      co_return;
    }
    auto fields = H2Fields(ctx.res);
    const auto code = static_cast<unsigned>(ctx.res.result());
    const bool bodyless = code == 204 || code == 304 || (code >= 100 && code < 200);
    if (!bodyless) fields.push_back({"content-length", std::to_string(ctx.res.body().size())});
    if (st->Respond(static_cast<int>(code), fields) && !bodyless && !ctx.res.body().empty())
      (void)co_await st->Write(Bytes(ctx.res.body()));
    st->CloseWrite();
    if (ctx.after_reply) {
      // The reply goes out before the connection closes and the action runs.
      h2_->Shutdown();
      co_await h2_->Wait();
      ctx.after_reply();
    }
  }

  Task<void> ServeH2() {
    std::weak_ptr<Session> weak = weak_from_this();
    auto session = common::http2::Session::Server(ex_, std::move(conn_), [weak](common::http2::StreamPtr st) -> Task<void> {
      if (auto self = weak.lock()) co_await self->ServeH2Request(std::move(st));
    });
    if (!session) {
      server_->Untrack(id_);
      co_return;
    }
    h2_ = std::move(*session);
    if (closing_) ShutdownH2();
    co_await h2_->Wait();
    h2_->Close();
    server_->Untrack(id_);
  }

  Task<void> Run() {
    if (tls_) {
      auto tc = tls::Server(std::move(conn_), *tls_);
      auto* handshake = tc.get();
      conn_ = std::move(tc);
      if (!co_await handshake->Handshake()) {
        Finish();
        co_return;
      }
      if (handshake->State().negotiated_protocol == "h2") {
        co_await ServeH2();
        co_return;
      }
    }
    reader_ = std::make_unique<common::http::Reader>(*conn_, kMaxHead);
    for (;;) {
      auto head = co_await reader_->ReadHead();
      if (!head) break;
      auto parsed = common::http::ParseRequestHead(*head);
      if (!parsed) break;
      const auto framing = common::http::RequestFraming(parsed->headers);
      auto body = co_await common::http::ReadBody(*reader_, framing, kMaxBody);
      if (!body) {
        if (body.error().Text() == "http: body too large") {
          http::Response res;
          res.result(http::status::payload_too_large);
          res.set(http::field::content_type, "application/json");
          res.body() = "{\"message\":\"request body too large\"}\n";
          res.keep_alive(false);
          res.prepare_payload();
          (void)co_await common::http::WriteAll(*conn_, res.Head() + res.body());
        }
        break;
      }
      const Request req(std::move(*parsed), std::move(*body));
      Transport transport(*this, req);
      Ctx ctx(req, &transport);
      transport.ctx = &ctx;
      current_ = &transport;
      try {
        co_await app_->Handle(ctx);
      } catch (const std::exception& e) {
        current_ = nullptr;
        if (transport.used) break;
        Text(ctx, http::status::internal_server_error, e.what());
      }
      current_ = nullptr;
      if (ws_) {
        // A WebSocket stream has ended: its connection goes with it.
        (void)ws_->Close();
        break;
      }
      if (transport.used) {
        if (conn_ && transport.head_sent && !transport.failed)
          (void)co_await common::http::WriteAll(*conn_, common::http::EncodeChunk(""));
        break;
      }
      const bool keep = req.keep_alive() && !close_after_reply_ && !ctx.after_reply;
      ctx.res.keep_alive(keep);
      ctx.res.prepare_payload();
      const bool written = static_cast<bool>(co_await common::http::WriteAll(*conn_, ctx.res.Head() + ctx.res.body()));
      if (ctx.after_reply) {
        Finish();
        ctx.after_reply();
        co_return;
      }
      if (!written || !keep) break;
    }
    Finish();
  }

  void Finish() {
    if (conn_) (void)conn_->Close();
    server_->Untrack(id_);
  }

  asio::any_io_executor ex_;
  net::ConnPtr conn_;
  std::shared_ptr<const tls::Config> tls_;
  std::shared_ptr<const App> app_;
  std::shared_ptr<ServerBase> server_;
  std::uint64_t id_;
  std::unique_ptr<common::http::Reader> reader_;
  std::unique_ptr<transport::ws::WebsocketConn> ws_;
  // The request being handled, and whether a shutdown waits for its reply.
  Transport* current_ = nullptr;
  bool close_after_reply_ = false;
  // An HTTP/2 connection, its requests being answered, and whether the
  // server closed meanwhile.
  std::shared_ptr<common::http2::Session> h2_;
  std::set<H2Transport*> h2_live_;
  bool closing_ = false;
};

// A listening socket of `Protocol` whose connections become sessions, over
// TLS when `tls` is set.
template <class Protocol>
class Server final : public ServerBase, public std::enable_shared_from_this<Server<Protocol>> {
 public:
  using MakeConn = std::function<net::ConnPtr(typename Protocol::socket)>;
  Server(typename Protocol::acceptor acceptor, std::shared_ptr<const App> app, MakeConn make,
         std::shared_ptr<const tls::Config> tls = nullptr)
      : acceptor_(std::move(acceptor)), app_(std::move(app)), make_(std::move(make)), tls_(std::move(tls)) {}

  void Close() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
    CloseSessions();
  }
  void Renew(std::shared_ptr<const App> app) override { app_.store(std::move(app)); }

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
      auto s = std::make_shared<Session>(on, make_(std::move(sock)), tls_, app_.load(), this->shared_from_this());
      s->Start();
    }
  }

 private:
  typename Protocol::acceptor acceptor_;
  common::xsync::AtomicShared<const App> app_;
  MakeConn make_;
  std::shared_ptr<const tls::Config> tls_;
};

enum Kind { kTcp = 0, kTls = 1, kUnix = 2 };

struct KindSlot {
  std::mutex mu;
  std::shared_ptr<ServerBase> server;
  std::uint64_t generation = 0;  // counts the updates, so a late retry knows it is stale
};
KindSlot kinds[3];

// The settings a listener is being started with, and how many more times a
// bind that finds its address held is tried.
struct Rebind {
  std::shared_ptr<const Config> cfg;
  int tries_left = 0;
  std::uint64_t generation = 0;
};
constexpr int kRebindTries = 40;
constexpr auto kRebindPause = std::chrono::milliseconds(25);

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

// `in_use`, when given, tells whether the bind failed because the address
// is held.
Result<tcp::acceptor> ListenTCP(const std::string& address, bool* in_use = nullptr) {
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
  if (in_use) *in_use = ec == asio::error::address_in_use;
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

// Whether a bind that found its address held is tried again later: true
// when it will be, after the error has been noted at debug level.
bool RetryLater(Kind kind, const std::string& address, const Rebind& rebind);

void StartTCP(const Config& cfg, const Rebind& rebind) {
  if (RefuseOpen(cfg, cfg.Addr, "External controller listen error: {}")) return;
  bool in_use = false;
  auto a = ListenTCP(cfg.Addr, &in_use);
  if (!a) {
    if (in_use && RetryLater(kTcp, cfg.Addr, rebind)) return;
    log::Errorln("External controller listen error: {}", a.error().Text());
    return;
  }
  auto bound = BoundAddress(*a);
  log::Infoln("RESTful API listening at: {}", bound);
  auto server = std::make_shared<Server<tcp>>(std::move(*a), MakeApp(cfg), [](tcp::socket s) -> net::ConnPtr {
    return std::make_unique<net::socket::TcpConn>(std::move(s));
  });
  server->configured = cfg.Addr;
  Publish(kTcp, server, bound, "");
}

// The TLS server: key pair, listener, then the client-certificate policy
// and the ECH keys, each failure logged as the step it belongs to.
void StartTLS(const Config& cfg, const Rebind& rebind) {
  if (RefuseOpen(cfg, cfg.TLSAddr, "External controller tls listen error: {}")) return;
  const auto& path = constant::GetPath();
  auto pair = component::ca::LoadTLSKeyPair(cfg.Certificate, cfg.PrivateKey, &path);
  if (!pair) {
    log::Errorln("External controller tls listen error: {}", pair.error().Text());
    return;
  }
  bool in_use = false;
  auto a = ListenTCP(cfg.TLSAddr, &in_use);
  if (!a) {
    if (in_use && RetryLater(kTls, cfg.TLSAddr, rebind)) return;
    log::Errorln("External controller tls listen error: {}", a.error().Text());
    return;
  }
  auto bound = BoundAddress(*a);
  log::Infoln("RESTful API tls listening at: {}", bound);
  auto config = std::make_shared<tls::Config>();
  config->time = ntp::Now;
  config->next_protos = {"h2", "http/1.1"};
  config->certificates = {std::move(*pair)};
  auto mode = tls::ClientAuthTypeFromString(cfg.ClientAuthType);
  if (!cfg.ClientAuthCert.empty() && mode == tls::ClientAuthType::kNoClientCert)
    mode = tls::ClientAuthType::kRequireAndVerifyClientCert;
  config->client_auth = mode;
  if (mode == tls::ClientAuthType::kVerifyClientCertIfGiven || mode == tls::ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = cfg.ClientAuthCert.empty() ? Result<tls::CertPoolPtr>(Fail(Error("client-auth-cert is empty")))
                                           : component::ca::LoadCertificates(cfg.ClientAuthCert, &path);
    if (!pool) {
      log::Errorln("External controller tls listen error: {}", pool.error().Text());
      return;  // the listener closes with `a`
    }
    config->client_cas = std::move(*pool);
  }
  if (!cfg.EchKey.empty()) {
    if (auto r = component::ech::LoadECHKey(cfg.EchKey, *config, path); !r) {
      log::Errorln("External controller tls serve error: {}", r.error().Text());
      return;
    }
  }
  auto server = std::make_shared<Server<tcp>>(
      std::move(*a), MakeApp(cfg),
      [](tcp::socket s) -> net::ConnPtr { return std::make_unique<net::socket::TcpConn>(std::move(s)); },
      std::shared_ptr<const tls::Config>(std::move(config)));
  server->configured = cfg.TLSAddr;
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
  auto server = std::make_shared<Server<unix_socket>>(
      std::move(a), MakeApp(cfg), [](unix_socket::socket s) -> net::ConnPtr { return std::make_unique<UnixConn>(std::move(s)); });
  Publish(kUnix, server, path, "External controller unix serve error: {}");
}

void Start(Kind kind, const Rebind& rebind) {
  const Config& cfg = *rebind.cfg;
  switch (kind) {
    case kTcp:
      if (!cfg.Addr.empty()) StartTCP(cfg, rebind);
      break;
    case kTls:
      if (!cfg.TLSAddr.empty()) StartTLS(cfg, rebind);
      break;
    case kUnix:
      if (!cfg.UnixAddr.empty()) StartUnix(cfg);
      break;
  }
}

// A port the engine has just closed can still be held for a moment by a
// child process forked before the close (a TUN set-up command, say): its
// copy of the listening socket lives until the child closes its
// descriptors before exec, longer when the machine is busy. Binding such
// an address again is retried for up to a second before the failure is
// reported, unless a newer update has decided meanwhile.
bool RetryLater(Kind kind, const std::string& address, const Rebind& rebind) {
  if (rebind.tries_left <= 0) return false;
  log::Debugln("External controller: {} is still held, binding it again", address);
  auto timer = std::make_shared<asio::steady_timer>(Home(), kRebindPause);
  timer->async_wait([timer, kind, next = Rebind{rebind.cfg, rebind.tries_left - 1, rebind.generation}](
                        boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lock(kinds[kind].mu);
    if (kinds[kind].generation == next.generation) Start(kind, next);
  });
  return true;
}

void Recreate(Kind kind, const std::shared_ptr<const Config>& shared, bool keep_unchanged_http) {
  const Config& cfg = *shared;
  std::lock_guard lock(kinds[kind].mu);
  const std::uint64_t generation = ++kinds[kind].generation;
  // On a live update the HTTP endpoint on an unchanged address keeps its
  // socket and takes the new settings: closed and bound again at every
  // update, it was at times left closed. Port 0 asks for a fresh one.
  if (auto& running = kinds[kind].server; keep_unchanged_http && kind == kTcp && running && !cfg.Addr.empty() &&
                                          running->configured == cfg.Addr && !cfg.Addr.ends_with(":0") &&
                                          !RefuseOpen(cfg, cfg.Addr, "External controller listen error: {}")) {
    running->Renew(MakeApp(cfg));
    return;
  }
  int tries = 0;
  if (auto old = std::exchange(kinds[kind].server, nullptr)) {
    old->Close();
    const std::string& now = kind == kTcp ? cfg.Addr : cfg.TLSAddr;
    if (kind != kUnix && !now.empty() && old->configured == now) tries = kRebindTries;
  }
  Start(kind, Rebind{shared, tries, generation});
}

}  // namespace

void ReCreateServer(const Config& cfg, bool keep_unchanged_http) {
  auto shared = std::make_shared<const Config>(cfg);
  for (Kind k : {kTcp, kTls, kUnix})
    asio::post(Home(), [shared, k, keep_unchanged_http] { Recreate(k, shared, keep_unchanged_http); });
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
