#include "listener/http/http.h"

#include <unordered_set>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "common/base64/base64.h"
#include "common/http/url.h"
#include "common/net/buffered_conn.h"
#include "common/net/contract/forward_conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay.h"
#include "common/netip/addr.h"
#include "common/strings/strings.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::http {
namespace socks5 = transport::socks5;
namespace auth = component::auth;
namespace strings = common::strings;
using common::http::Framing;
using common::http::Reader;
namespace {

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

struct Request : common::http::RequestHead {
  std::string host;
};

// The parts of a request target the inbound uses: an absolute-form target
// gives scheme and host; any other keeps its text as the path.
struct Target {
  std::string scheme, host, path;
};
Target ParseTarget(const std::string& target) {
  Target t;
  auto u = target.starts_with("/") ? Result<common::http::Url>(Fail(Error("origin form")))
                                   : common::http::ParseUrl(target);
  if (!u) {
    t.path = target;
    return t;
  }
  t.scheme = u->scheme;
  t.host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) t.host += ":" + u->port;
  t.path = u->Target();
  return t;
}

// "host[:port]" without a ":80" port.
std::string StripPort80(const std::string& host) {
  auto split = common::netip::SplitHostPort(host);
  if (!split || split->second != "80") return host;
  const auto& h = split->first;
  return h.find(':') != std::string::npos ? "[" + h + "]" : h;
}

std::string WithDefaultPort(const std::string& host, std::string_view port) {
  if (common::netip::SplitHostPort(host)) return host;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h + ":" + std::string(port);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::string(port);
  return h + ":" + std::string(port);
}

// A response head with its header lines sorted by name, and the code's
// standard reason phrase.
std::string ResponseHead(int major, int minor, int code, Headers h) {
  std::sort(h.items.begin(), h.items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  common::http::ResponseHead out{major, minor, code, std::string(common::http::ReasonPhrase(code)), std::move(h)};
  return out.Write();
}

void MarkKeepAlive(Headers& h, bool keep_alive) {
  if (keep_alive) {
    h.Set("Proxy-Connection", "keep-alive");
    h.Set("Connection", "keep-alive");
    h.Set("Keep-Alive", "timeout=4");
  } else {
    h.Del("Connection");
    h.Set("Connection", "close");
  }
}

// An upstream connection to `address` for the request's records, dialed and
// tracked by the tunnel, which the inbound then talks to directly. `first` is
// the request's head: `first_sent` tells that a connection waiting for its
// handshake carried it already. A tunnel that does not dial alone gets the far
// end of a pipe to route and relay, and the inbound the near end.
Task<Result<constant::DialedStream>> DialTunnel(const std::string& address, const net::Conn& client,
                                                constant::Tunnel& tunnel, const Additions& additions,
                                                std::string_view first) {
  auto target = socks5::ParseAddr(address);
  if (!target) co_return Fail(socks5::SocksError(socks5::kErrAddressNotSupported));
  auto meta = inbound::NewHTTP(*target, client, additions);
  auto dialed = co_await tunnel.DialTCP(meta, Bytes(first));
  if (dialed || !dialed.error().Is(constant::ErrDialNotOffered)) co_return std::move(dialed);
  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = net::deadline::Pipe(ex);
  asio::co_spawn(ex, tunnel.HandleTCPConn(std::move(far), std::move(meta)), asio::detached);
  co_return constant::DialedStream{std::move(near)};
}

Task<Result<common::http::ResponseHead>> ReadResponse(Reader& r) {
  auto head = co_await r.ReadHead();
  if (!head) co_return Fail(head.error());
  co_return common::http::ParseResponseHead(*head);
}

// A connection that first gives the bytes already read ahead of it.
net::ConnPtr WithAhead(net::ConnPtr c, const std::string& ahead) {
  if (ahead.empty()) return c;
  auto bytes = Bytes(ahead);
  return std::make_unique<net::CachedConn>(std::move(c), std::vector<std::byte>(bytes.begin(), bytes.end()));
}

// Idle upstream connections of one client connection, by destination
// address: at most 100, each closed once idle for 90 s.
class UpstreamPool {
 public:
  static constexpr std::size_t kMaxIdle = 100;
  static constexpr std::chrono::seconds kIdleTimeout{90};

  // An idle connection to `address`, or none.
  std::shared_ptr<net::Conn> Take(const std::string& address) {
    Expire();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->address != address) continue;
      auto conn = std::move(it->conn);
      idle_.erase(std::next(it).base());
      return conn;
    }
    return nullptr;
  }
  void Put(std::string address, std::shared_ptr<net::Conn> conn) {
    Expire();
    if (idle_.size() >= kMaxIdle) {
      idle_.front().conn->Close();
      idle_.erase(idle_.begin());
    }
    idle_.push_back({std::move(address), std::move(conn), std::chrono::steady_clock::now()});
  }
  void CloseIdle() {
    for (auto& e : idle_) e.conn->Close();
    idle_.clear();
  }
  ~UpstreamPool() { CloseIdle(); }

 private:
  struct Entry {
    std::string address;
    std::shared_ptr<net::Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  void Expire() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(idle_, [&](Entry& e) {
      if (now - e.since < kIdleTimeout) return false;
      e.conn->Close();
      return true;
    });
  }
  std::vector<Entry> idle_;
};

// The upstream side of a request body: writes go to the upstream connection
// until one fails (the destination answered early and stopped reading, or
// the connection was given up), and are dropped from then on, so that the
// rest of the body is still read from the client and its connection stays in
// step.
class BodySink final : public net::ForwardConn<net::Conn, std::shared_ptr<net::Conn>> {
 public:
  using ForwardConn::ForwardConn;
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { co_return co_await inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (!failed_) {
      auto w = co_await inner_->Write(from);
      failed_ = !w;
    }
    co_return from.size();
  }
  bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// The client's side of a forwarded request, in a task of its own: it carries
// the request's body (if any) to the upstream connection while the answer
// comes back, then waits for the client's next byte without taking it. When
// the client closes or breaks the connection at any point, it closes the
// upstream connection of the request in flight, which aborts it. The next
// request is read only once it has ended, so the two never read the client
// at the same time.
class DisconnectWatcher {
 public:
  DisconnectWatcher(Reader& client, const asio::any_io_executor& ex) : state_(std::make_shared<State>(client, ex)) {}

  // Starts watching at once, unless the watcher already runs.
  void Start() { Start(nullptr, std::nullopt); }
  // Starts carrying `body` to `up`, then watching.
  void Start(std::shared_ptr<net::Conn> up, std::optional<Framing> body) {
    if (state_->running) return;
    state_->running = true;
    state_->body_running = body.has_value();
    state_->body_read = state_->body_delivered = !body;
    asio::co_spawn(state_->done.get_executor(), Run(state_, std::move(up), body), asio::detached);
  }
  // The upstream connection of the request in flight (null: none).
  void Watch(std::shared_ptr<net::Conn> upstream) { state_->upstream = std::move(upstream); }
  bool ClientGone() const { return state_->gone; }
  // Whether the request's body was read whole from the client / reached the
  // destination whole; both hold for a request without a body.
  bool BodyRead() const { return state_->body_read; }
  bool BodyDelivered() const { return state_->body_delivered; }
  // Waits until the request's body has been carried, or failed.
  Task<void> WaitBody() {
    while (state_->body_running) co_await state_->body_done.async_wait(kAwait);
  }
  // Waits until the watcher has ended: the client sent a byte or went away.
  Task<void> Wait() {
    while (state_->running) co_await state_->done.async_wait(kAwait);
  }

 private:
  struct State {
    State(Reader& r, const asio::any_io_executor& ex)
        : client(r), done(ex, asio::steady_timer::time_point::max()),
          body_done(ex, asio::steady_timer::time_point::max()) {}
    Reader& client;
    asio::steady_timer done;       // cancelled when the watcher ends
    asio::steady_timer body_done;  // cancelled when the body has been carried
    std::shared_ptr<net::Conn> upstream;
    bool running = false;
    bool body_running = false;
    bool body_read = true;
    bool body_delivered = true;
    bool gone = false;
  };
  static void Gone(State& s, const std::shared_ptr<net::Conn>& also) {
    s.gone = true;
    if (s.upstream) s.upstream->Close();
    if (also) also->Close();
  }
  static Task<void> Run(std::shared_ptr<State> s, std::shared_ptr<net::Conn> up, std::optional<Framing> body) {
    bool ok = true;
    if (body) {
      BodySink sink(up);
      ok = (co_await common::http::CopyBody(s->client, sink, *body)).has_value();
      s->body_read = ok;
      s->body_delivered = ok && !sink.Failed();
      // A body cut short leaves the destination waiting for the rest.
      if (!ok) Gone(*s, up);
      s->body_running = false;
      s->body_done.cancel();
      up.reset();
    }
    if (ok) {
      auto peeked = co_await s->client.Peek();
      if (!peeked) Gone(*s, nullptr);
    }
    s->running = false;
    s->done.cancel();
  }
  std::shared_ptr<State> state_;
};

// Whether the client's request asks that its connection end after it: a
// "close" token in "Connection", or HTTP/1.0 without "keep-alive" there.
bool WantsClose(const Request& req) {
  if (req.headers.HasToken("Connection", "close")) return true;
  return req.major == 1 && req.minor == 0 && !req.headers.HasToken("Connection", "keep-alive");
}

// Whether the destination lets its connection carry another request after
// this response.
bool UpstreamReusable(const common::http::ResponseHead& resp, const Framing& f) {
  if (!f.chunked && !f.length) return false;
  if (resp.headers.HasToken("Connection", "close")) return false;
  if (resp.major == 1 && resp.minor == 0) return resp.headers.HasToken("Connection", "keep-alive");
  return true;
}

// Reads the destination's answer to `req`: interim answers (1xx but 101)
// go to the client as they come, an HTTP/1.0 client excepted, which knows
// none; the final answer is returned. `interim` tells that one went out.
Task<Result<common::http::ResponseHead>> ReadFinalResponse(Reader& from, net::Conn& client, const Request& req,
                                                           bool& interim) {
  for (;;) {
    auto resp = co_await ReadResponse(from);
    if (!resp || resp->code / 100 != 1 || resp->code == 101) co_return resp;
    if (req.major == 1 && req.minor == 0) continue;
    RemoveHopByHopHeaders(resp->headers);
    if (resp->reason.empty()) resp->reason = std::string(common::http::ReasonPhrase(resp->code));
    resp->major = req.major;
    resp->minor = req.minor;
    if (auto w = co_await common::http::WriteAll(client, resp->Write()); !w) co_return Fail(w.error());
    interim = true;
  }
}

// Forwards one request over an idle upstream connection of `pool` or a new
// tunnel connection; its body goes to the destination while the answer comes
// back (`watcher` carries it, then watches the client). An error means no
// final answer was written to the client; `keep` turns false when the
// response could only end by closing, or the request's body was not read
// whole.
Task<Result<void>> Forward(Reader& client, Request& req, const Target& url, constant::Tunnel& tunnel,
                           const Additions& additions, UpstreamPool& pool, DisconnectWatcher& watcher, bool& keep) {
  const Framing req_body = common::http::RequestFraming(req.headers);
  // A client that asks to close after this request has its upstream
  // connection closed after the response too. The destination sees no
  // "Connection" header: it goes with the hop-by-hop headers.
  const bool close_upstream = WantsClose(req);
  RemoveHopByHopHeaders(req.headers);
  const std::string address = WithDefaultPort(req.host, "80");
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, url.path, req.host);
  req.headers.Del("Host");
  out += req.headers.Write();
  if (req_body.chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  const bool bodyless = !req_body.chunked && req_body.length.value_or(0) == 0;

  std::shared_ptr<net::Conn> up;
  std::optional<Reader> from;
  Result<common::http::ResponseHead> resp = Fail(Error("no response"));
  bool interim = false;
  // An idle connection may have been closed by the destination meanwhile: a
  // request without a body that gets no answer on it is sent again on a new
  // connection. One with a body is not, as the body has been read.
  // Without a body the watcher starts before the request is sent.
  if (bodyless) watcher.Start();
  for (int attempt = 0; attempt < 2; ++attempt) {
    up = attempt == 0 ? pool.Take(address) : nullptr;
    const bool reused = up != nullptr;
    bool head_sent = false;
    if (!up) {
      auto dialed = co_await DialTunnel(address, client.Conn(), tunnel, additions, out);
      if (!dialed) {
        if (!bodyless) keep = false;  // the body is still unread
        co_return Fail(dialed.error());
      }
      up = std::move(dialed->conn);
      head_sent = dialed->first_sent;
    }
    watcher.Watch(up);
    from.emplace(*up);
    Result<void> w;
    if (!head_sent) w = co_await common::http::WriteAll(*up, out);
    if (w && !bodyless) watcher.Start(up, req_body);
    if (w && !watcher.ClientGone()) resp = co_await ReadFinalResponse(*from, client.Conn(), req, interim);
    watcher.Watch(nullptr);
    if (w && resp) break;
    up->Close();
    if (!bodyless) {
      // The rest of the body is read and dropped: the error answer then
      // goes to a client that is not sending any more.
      watcher.Start(up, req_body);  // unless it carries the body already
      co_await watcher.WaitBody();
      if (!watcher.BodyRead()) keep = false;
    }
    if (!reused || !bodyless || interim || watcher.ClientGone()) co_return Fail(w ? resp.error() : w.error());
  }
  if (!resp) co_return Fail(resp.error());
  const Framing f = common::http::ResponseFraming(resp->headers, req.method, resp->code);
  const bool reusable = !close_upstream && UpstreamReusable(*resp, f);
  RemoveHopByHopHeaders(resp->headers);
  // A chunked answer goes on chunked, without any length beside it: a
  // client could frame the body by that.
  if (f.chunked) {
    resp->headers.Del("Content-Length");
    resp->headers.Set("Transfer-Encoding", "chunked");
  }
  if (!f.chunked && !f.length) keep = false;
  MarkKeepAlive(resp->headers, keep);
  std::string head = ResponseHead(req.major, req.minor, resp->code, resp->headers);
  // The body bytes that came with the head leave in the same write: one send
  // and one segment to the client rather than two.
  Framing rest = f;
  if (!f.chunked) {
    const auto moved = from->TakeAheadInto(head, f.length.value_or(~std::uint64_t{0}));
    if (rest.length) *rest.length -= moved;
  }
  if (auto w = co_await common::http::WriteAll(client.Conn(), head); !w) {
    up->Close();
    keep = false;
    co_return Result<void>{};
  }
  watcher.Watch(up);
  auto copied = co_await common::http::CopyBody(*from, client.Conn(), rest);
  watcher.Watch(nullptr);
  if (watcher.ClientGone()) copied = Fail(Error("client gone"));
  if (!copied) {
    up->Close();
    keep = false;
    co_return Result<void>{};
  }
  // The answer is whole; the request's body may still be on its way (the
  // destination answered before it had read it), and the client connection
  // serves the next request only after it.
  co_await watcher.WaitBody();
  if (!watcher.BodyRead()) keep = false;
  // Bytes past the response would belong to no request: such a connection
  // is not kept.
  if (reusable && watcher.BodyDelivered() && from->TakeAhead().empty()) {
    from.reset();
    pool.Put(address, std::move(up));
  } else {
    up->Close();
  }
  co_return Result<void>{};
}

Task<void> HandleUpgrade(std::unique_ptr<net::Conn> conn, std::string ahead, Request req, Target url,
                         constant::Tunnel& tunnel, Additions additions) {
  RemoveProxyHeaders(req.headers);
  req.host = StripPort80(req.host.empty() ? url.host : req.host);
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, url.path, req.host);
  req.headers.Del("Host");
  out += req.headers.Write() + "\r\n";
  auto dialed = co_await DialTunnel(WithDefaultPort(req.host, "80"), *conn, tunnel, additions, out);
  if (!dialed) {
    conn->Close();
    co_return;
  }
  auto upstream = std::move(dialed->conn);
  auto& up = *upstream;
  Reader from(up);
  Result<void> w;
  if (!dialed->first_sent) w = co_await common::http::WriteAll(up, out);
  if (w) {
    auto resp = co_await ReadResponse(from);
    if (resp) {
      RemoveProxyHeaders(resp->headers);
      if (resp->code == 101) {
        const std::string head = ResponseHead(req.major, req.minor, resp->code, resp->headers);
        if (auto wc = co_await common::http::WriteAll(*conn, head); wc) {
          auto left = WithAhead(std::move(conn), ahead);
          auto right = WithAhead(std::move(upstream), from.TakeAhead());
          co_await net::Relay(*left, *right);
          co_return;
        }
      } else {
        resp->headers.Set("Connection", "close");
        const Framing f = common::http::ResponseFraming(resp->headers, req.method, resp->code);
        if (f.chunked) resp->headers.Del("Content-Length");
        const std::string head = ResponseHead(req.major, req.minor, resp->code, resp->headers);
        if (auto wc = co_await common::http::WriteAll(*conn, head); wc) {
          (void)co_await common::http::CopyBody(from, *conn, f);
        }
      }
    }
  }
  up.Close();
  conn->Close();
}

std::string ErrorResponse(const Request& req, int code, Headers h, bool keep_alive) {
  h.Set("Content-Length", "0");
  MarkKeepAlive(h, keep_alive);
  return ResponseHead(req.major, req.minor, code, std::move(h));
}

}  // namespace

void RemoveProxyHeaders(Headers& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void RemoveHopByHopHeaders(Headers& h) {
  RemoveProxyHeaders(h);
  // One pass over the lines. The fixed names and the few a Connection line
  // usually lists are compared in place, regardless of case; a long list is
  // looked up in a set of its names in lower case, one look-up per line.
  static constexpr std::string_view kFixed[] = {"te", "trailers", "transfer-encoding", "upgrade", "connection"};
  constexpr std::size_t kCompared = 8;
  const std::string connection = h.Get("Connection");
  std::vector<std::string_view> listed;
  std::string_view rest = connection;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto token = strings::Trim(rest.substr(0, comma), " \t");
    if (!token.empty()) listed.push_back(token);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::unordered_set<std::string> many;
  if (listed.size() > kCompared) {
    for (const auto token : listed) many.insert(strings::Lower(token));
  }
  auto hop = [&](std::string_view name) {
    for (const auto f : kFixed) {
      if (strings::EqualFold(name, f)) return true;
    }
    if (!many.empty()) return many.contains(strings::Lower(name));
    for (const auto token : listed) {
      if (strings::EqualFold(name, token)) return true;
    }
    return false;
  };
  std::erase_if(h.items, [&](const auto& kv) { return hop(kv.first); });
}

bool IsUpgradeRequest(const Headers& h) { return h.HasToken("Connection", "upgrade"); }

Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credential) {
  auto plain = common::base64::Decode(credential, common::base64::Encoding::Std);
  if (!plain) return Fail(plain.error());
  auto colon = plain->find(':');
  if (colon == std::string::npos) return Fail(Error("invalid login"));
  return std::pair{plain->substr(0, colon), plain->substr(colon + 1)};
}

Task<void> HandleConn(net::ConnPtr raw, constant::Tunnel& tunnel, auth::AuthStorePtr store, AdditionsPtr additions) {
  std::unique_ptr<net::Conn> conn = std::move(raw);
  auto authenticator = store ? store->Authenticator() : nullptr;
  Additions own = inbound::AdditionsOf(additions);
  own.push_back(inbound::Placeholder());
  bool trusted = authenticator == nullptr;
  UpstreamPool pool;
  std::string last_user;
  Reader client(*conn);
  DisconnectWatcher watcher(client, co_await asio::this_coro::executor);
  const std::string peer = conn->RemoteAddr().String();
  for (bool first = true;; first = false) {
    // Each request's head must come within the handshake time-out (the
    // listener started it for the first); the body and the answer then take
    // what they take. A kept connection may idle between requests for as
    // long as it likes: a later head's time-out starts at its first byte.
    co_await watcher.Wait();
    if (watcher.ClientGone()) break;
    if (!first) {
      if (auto peeked = co_await client.Peek(); !peeked) break;
      inbound::StartHandshakeTimer(*conn);
    }
    auto head = co_await client.ReadHead();
    auto parsed = head ? common::http::ParseRequestHead(*head) : Result<common::http::RequestHead>(Fail(head.error()));
    if (!parsed) {
      // A head too large is answered 431 and one that frames its body
      // ambiguously 400; one that does not parse gets no byte. Either way
      // the connection ends.
      const bool large = parsed.error().Is(common::http::ErrHeadTooLarge);
      if (large || (head && parsed.error().Is(common::http::ErrAmbiguousFraming))) {
        const auto resp = large ? std::string_view("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                                   "Content-Length: 0\r\nConnection: close\r\n\r\n")
                                : std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                                   "Connection: close\r\n\r\n");
        (void)co_await conn->Write(Bytes(resp));
      }
      break;
    }
    inbound::EndHandshakeTimer(*conn);
    auto req = std::make_optional(Request{std::move(*parsed), {}});
    const bool keep_alive = strings::EqualFold(strings::Trim(req->headers.Get("Proxy-Connection")), "keep-alive");
    // A request answered here without reading its body leaves that body on
    // the connection: it is no request, so the connection ends after the
    // answer.
    const Framing body = common::http::RequestFraming(req->headers);
    const bool keep_unread = keep_alive && !body.chunked && body.length.value_or(0) == 0;

    // Authentication.
    std::optional<int> failure;
    Headers failure_headers;
    std::string user;
    auto cred = req->headers.Get("Proxy-Authorization");
    std::string_view basic = cred;
    const bool has_basic = basic.starts_with("Basic ");
    basic = has_basic ? basic.substr(6) : std::string_view{};
    if (basic.empty() && authenticator) {
      // A connection that has authenticated before is served without
      // credentials, under no user name.
      if (!trusted) {
        failure = 407;
        failure_headers.Set("Proxy-Authenticate", "Basic");
      }
    } else {
      auto decoded = DecodeBasicProxyAuthorization(basic);
      if (decoded) user = decoded->first;
      if (!authenticator || (decoded && authenticator->Verify(decoded->first, decoded->second))) {
        log::Debugln("Auth success from {} -> {}", peer, user);
        trusted = true;
      } else {
        log::Infoln("Auth failed from {}", peer);
        failure = 403;
      }
    }
    if (!trusted || failure) {
      if (!failure) failure = 407;
      auto resp = ErrorResponse(*req, *failure, failure_headers, keep_unread);
      auto w = co_await conn->Write(Bytes(resp));
      if (!w || !keep_unread) break;
      continue;
    }
    own.back() = inbound::WithInUser(user);

    if (req->method == "CONNECT") {
      auto line = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req->major, req->minor, 200, "Connection established");
      auto w = co_await conn->Write(Bytes(line));
      if (!w) break;
      auto meta = inbound::NewHTTPS(req->target, *conn, own);
      net::ConnPtr handed = WithAhead(std::move(conn), client.TakeAhead());
      co_await tunnel.HandleTCPConn(std::move(handed), std::move(meta));
      co_return;
    }

    Target url = ParseTarget(req->target);
    req->host = url.host;
    if (auto h = req->headers.Get("Host"); req->headers.Has("Host")) req->host = h;
    if (IsUpgradeRequest(req->headers)) {
      co_await HandleUpgrade(std::move(conn), client.TakeAhead(), std::move(*req), std::move(url), tunnel, own);
      co_return;
    }
    req->host = StripPort80(req->host.empty() ? url.host : req->host);
    bool keep = keep_alive;
    if (url.scheme.empty() || req->host.empty()) {
      keep = keep_unread;
      auto resp = ErrorResponse(*req, 400, {}, keep);
      if (auto w = co_await conn->Write(Bytes(resp)); !w) break;
    } else {
      // Upstream connections carry the user in their records: another user
      // gets connections of its own.
      if (user != last_user) pool.CloseIdle();
      last_user = user;
      auto fwd = co_await Forward(client, *req, url, tunnel, own, pool, watcher, keep);
      if (watcher.ClientGone()) break;
      if (!fwd) {
        auto resp = ErrorResponse(*req, 502, {}, keep);
        if (auto w = co_await conn->Write(Bytes(resp)); !w) break;
      }
    }
    if (!keep) break;
  }
  conn->Close();
  // The watcher reads through `client`: it must be over before that goes.
  co_await watcher.Wait();
}

Result<inbound::ProxyListenerPtr> NewWithConfig(const inbound::AuthServer& settings, constant::Tunnel& tunnel,
                                                Additions additions) {
  return inbound::NewProxyListener(settings, tunnel, std::move(additions), "DEFAULT-HTTP", HandleConn);
}

}  // namespace zentra::listener::http
