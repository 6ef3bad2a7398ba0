/*
 * Serves Hysteria2 on QUIC connections, with HTTP/3 answering beside the proxy traffic. Serve
 * accepts connections and gives each a shared state, a stream hook, a datagram loop and an HTTP/3
 * loop. A successful POST to /auth sets `authed` in that state; until then the hook refuses proxy
 * streams and the datagram loop drops what arrives. Afterwards streams go to the configured TCP
 * handler, and datagrams are joined and queued per session id for the UDP handler. Other HTTP
 * requests get the masquerade or a 404.
 */
#include "transport/hysteria2/server.h"

#include <openssl/crypto.h>

#include <charconv>
#include <deque>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/hysteria2/protocol.h"
#include "transport/hysteria2/salamander.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::hysteria2 {

namespace {

using namespace std::chrono_literals;
namespace net = common::net;

// Whole messages that may wait for a slow reader; more are dropped, as UDP would do.
constexpr std::size_t kServerSessionQueue = 1024;
constexpr std::uint64_t kServerH3NoError = 0x100;

std::string ServerAddrText(const Addr& a) {
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 53 becomes
  // "[::1]:53".
  if (a.host.find(':') != std::string::npos) return "[" + a.host + "]:" + std::to_string(a.port);
  return a.host + ":" + std::to_string(a.port);
}

Addr ServerParseAddr(std::string_view text) {
  // The last colon splits host and port, so "[::1]:53" gives "::1" and 53. Without a colon the
  // whole text is the host, and a port that does not parse or exceeds 65535 stays 0.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Addr{"udp", std::string(text), 0};
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto ps = text.substr(colon + 1);
  (void)std::from_chars(ps.data(), ps.data() + ps.size(), port);
  return Addr{"udp", std::move(host), port};
}

// The received side of one UDP session: whole payloads with their destinations.
struct ServerSessionQueue {
  explicit ServerSessionQueue(asio::any_io_executor ex) : wake(ex) {}
  std::deque<std::pair<std::string, Addr>> messages;
  Defragger defrag;
  // Serves as both idle timer and wake-up signal: cancelling it resumes a reader that waits in
  // ReadFrom.
  asio::steady_timer wake;
  // Last traffic in either direction; the idle time counts from here.
  net::Clock::time_point last = net::Clock::now();
  bool closed = false;
  void Close() {
    closed = true;
    wake.cancel();
  }
};

// One authenticated (or not yet) connection.
struct ServerConnState {
  quic::ConnectionPtr conn;
  std::shared_ptr<const ServiceConfig> config;
  bool authed = false;
  std::string user;
  // Keyed by the session id the client chose, so ids are unique only within one connection.
  std::map<std::uint32_t, std::shared_ptr<ServerSessionQueue>> sessions;
};

class ServerSessionConn final : public net::PacketConn, public SessionIdentity {
 public:
  ServerSessionConn(std::shared_ptr<ServerConnState> st, std::shared_ptr<ServerSessionQueue> q, std::uint32_t id)
      : st_(std::move(st)), q_(std::move(q)), id_(id) {}
  ~ServerSessionConn() override { (void)Close(); }

  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    // After a wait only these locals are used and not the members, so the queue outlives the
    // suspension even if the session object does not.
    auto q = q_;
    const auto idle = st_->config->udp_idle;
    for (;;) {
      // Looked at before `closed`, so messages queued before the close are still delivered.
      if (!q->messages.empty()) {
        auto m = std::move(q->messages.front());
        q->messages.pop_front();
        // A message larger than `into` loses its tail; the next read starts with the next message.
        const std::size_t n = std::min(into.size(), m.first.size());
        std::memcpy(into.data(), m.first.data(), n);
        co_return net::Received{n, std::move(m.second)};
      }
      if (q->closed) co_return Fail(ErrClientClosed);
      // An idle session ends as a time-out, which ends its flow quietly.
      if (net::Clock::now() >= q->last + idle) co_return Fail(net::ErrDeadlineExceeded);
      // The wait's result is ignored because the loop checks everything again. WriteTo moves
      // `last` without waking the reader: with an idle time of 60 s and a write at 40 s, the timer
      // fires at 60 s, finds the limit now at 100 s and sleeps again.
      q->wake.expires_at(q->last + idle);
      (void)co_await q->wake.async_wait(kAwait);
    }
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    if (q_->closed) co_return Fail(ErrClientClosed);
    q_->last = net::Clock::now();
    UDPMessage m;
    m.SessionID = id_;
    m.Addr = ServerAddrText(to);
    m.Data.assign(from.begin(), from.end());
    std::size_t limit = st_->conn->MaxDatagramSize();
    const std::size_t mtu = st_->config->udp_mtu;
    // An `udp_mtu` of 0 sets no limit of its own, and a larger one cannot raise what the
    // connection allows.
    if (mtu != 0 && mtu < limit) limit = mtu;
    // Only a message that must be split takes a new packet id; others keep 0. The counter skips 0
    // when it wraps, so 65535 is followed by 1.
    if (m.HeaderSize() + m.Data.size() > limit) m.PacketID = ++packet_id_ == 0 ? ++packet_id_ : packet_id_;
    auto parts = FragUDPMessage(m, limit);
    if (parts.empty()) co_return Fail(ErrInvalidUDPMessage);
    for (const auto& p : parts) {
      // A failure part way leaves earlier fragments sent; the receiver cannot complete the message
      // from them.
      if (auto ok = st_->conn->SendDatagram(p.Serialize()); !ok) co_return Fail(ok.error());
    }
    co_return from.size();
  }

  Result<void> Close() override {
    // The destructor closes as well, so a second call has to do nothing.
    if (done_) return {};
    done_ = true;
    auto it = st_->sessions.find(id_);
    // Removes only the entry that still holds this queue, so another session under the same id
    // would stay registered.
    if (it != st_->sessions.end() && it->second == q_) st_->sessions.erase(it);
    q_->Close();
    return {};
  }
  Addr LocalAddr() const override { return st_->conn->LocalAddr(); }
  std::uint32_t SessionId() const override { return id_; }
  // Deadlines are accepted without effect; the idle time is what ends a waiting read.
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<ServerConnState> st_;
  std::shared_ptr<ServerSessionQueue> q_;
  std::uint32_t id_;
  std::uint16_t packet_id_ = 0;
  bool done_ = false;
};

// The user whose password is `auth`, compared in constant time per entry.
const std::string* FindUser(const ServiceConfig& c, std::string_view auth) {
  const std::string* found = nullptr;
  for (const auto& [password, name] : c.users) {
    // The sizes are compared first because CRYPTO_memcmp reads auth.size() bytes from both sides.
    // The loop goes on after a match, so the time does not show where in the list the user stands.
    if (password.size() == auth.size() && CRYPTO_memcmp(password.data(), auth.data(), auth.size()) == 0)
      found = &name;
  }
  return found;
}

std::string HeaderOf(const common::http::ServerRequest& r, std::string_view name) {
  // The match is exact; HTTP/3 field names travel in lower case. A missing header reads as empty.
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

common::http::ServerResponse NotFound() {
  common::http::ServerResponse r;
  r.status = 404;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = "404 page not found\n";
  return r;
}

// Holds the state weakly until a request runs, so the HTTP/3 loop does not prolong its life. A
// wrong password falls through to the same answer as any other request, which does not reveal that
// /auth exists.
Task<common::http::ServerResponse> HandleRequest(std::weak_ptr<ServerConnState> weak,
                                                 common::http::ServerRequest req) {
  auto st = weak.lock();
  if (!st) co_return NotFound();
  const auto& c = *st->config;
  if (req.method == "POST" && req.target == "/auth") {
    if (const auto* user = FindUser(c, HeaderOf(req, "hysteria-auth"))) {
      std::uint64_t client_rx = 0;
      const std::string rx = HeaderOf(req, "hysteria-cc-rx");
      const auto [p, ec] = std::from_chars(rx.data(), rx.data() + rx.size(), client_rx);
      // The whole header must be a number: "100x", an empty value or an overflow counts as 0,
      // which ServerNegotiate takes as no stated bandwidth.
      if (ec != std::errc{} || p != rx.data() + rx.size()) client_rx = 0;
      // Only the first authentication picks the congestion controller; a repeated one gets the
      // same kind of reply without resetting it.
      if (!st->authed) {
        const Negotiated n = ServerNegotiate(client_rx, c.send_bps, c.ignore_client_bandwidth);
        st->conn->SetCongestionControl(NewController(n, c.cwnd));
        if (c.on_negotiated) c.on_negotiated(n, client_rx);
      }
      st->authed = true;
      st->user = *user;
      common::http::ServerResponse r;
      r.status = kStatusAuthOK;
      r.headers.emplace_back("hysteria-udp", c.udp ? "true" : "false");
      r.headers.emplace_back("hysteria-cc-rx",
                             c.ignore_client_bandwidth ? std::string("auto") : std::to_string(c.recv_bps));
      r.headers.emplace_back("hysteria-padding", AuthPadding());
      co_return r;
    }
  }
  // Copied because `c` may dangle once `st` is released, and `st` is released so that a slow
  // masquerade does not keep the connection's state alive.
  auto masquerade = c.masquerade;
  st.reset();
  if (masquerade) co_return co_await masquerade(std::move(req));
  co_return NotFound();
}

Task<void> ServeProxyStream(std::shared_ptr<ServerConnState> st, quic::StreamPtr s) {
  (void)s->SetReadDeadline(net::Clock::now() + 10s);
  // The 10 s deadline covers only this read, so a silent client cannot hold the stream open; it is
  // lifted before relaying, which may pause for longer.
  auto address = co_await ReadTCPRequest(*s);
  if (!address) {
    s->CancelRead(0);
    s->CancelWrite(0);
    co_return;
  }
  (void)s->SetReadDeadline(net::kNoDeadline);
  // The OK goes out before the handler runs, so a failure to reach the target can no longer be
  // reported in this response.
  if (auto w = co_await s->Write(TCPResponse(true, "", StreamPaddingLength())); !w) co_return;
  if (!st->config->tcp) co_return;
  const Addr source = st->conn->RemoteAddr();
  ConnPtr conn = std::move(s);
  // The handler owns the stream from here, while `st` stays alive in this frame until it returns.
  co_await st->config->tcp(st->user, std::move(conn), std::move(*address), source);
}

Task<void> ServeDatagrams(std::shared_ptr<ServerConnState> st) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto d = co_await st->conn->ReceiveDatagram();
    if (!d) break;
    // Datagrams that come before the authentication are discarded and not kept for later.
    if (!st->authed || !st->config->udp || !st->config->udp_handler) continue;
    auto m = ParseUDPMessage(std::as_bytes(std::span(*d)));
    if (!m) continue;
    const std::uint32_t id = m->SessionID;
    auto it = st->sessions.find(id);
    if (it == st->sessions.end()) {
      // An unknown session id is a new session.
      auto q = std::make_shared<ServerSessionQueue>(ex);
      // Registered under its id before the handler starts, so later datagrams find this queue. A
      // single fragment is enough to open a session.
      it = st->sessions.emplace(id, q).first;
      PacketConnPtr pc = std::make_unique<ServerSessionConn>(st, q, id);
      asio::co_spawn(ex, st->config->udp_handler(st->user, std::move(pc), st->conn->RemoteAddr()), asio::detached);
    }
    auto& q = *it->second;
    auto whole = q.defrag.Feed(std::move(*m));
    // Fragments of an unfinished message and messages dropped at a full queue do not refresh
    // `last`, so they do not keep an idle session alive.
    if (!whole || q.closed || q.messages.size() >= kServerSessionQueue) continue;
    q.last = net::Clock::now();
    q.messages.emplace_back(std::string(reinterpret_cast<const char*>(whole->Data.data()), whole->Data.size()),
                            ServerParseAddr(whole->Addr));
    q.wake.cancel();
  }
  // Close only cancels the timers; asio resumes the waiting readers through the executor and not
  // inside cancel, so they do not change the map from within this call.
  for (auto& [id, q] : st->sessions) q->Close();
  st->sessions.clear();
}

Task<void> ServeHttp3(std::shared_ptr<ServerConnState> st) {
  std::weak_ptr<ServerConnState> weak = st;
  auto conn = st->conn;
  quic::http3::AsyncHandler h = [weak](common::http::ServerRequest r) { return HandleRequest(weak, std::move(r)); };
  // Only the connection is kept for the HTTP/3 loop; the state belongs to the datagram loop, the
  // proxy streams and the sessions.
  st.reset();
  co_await quic::http3::ServeConnAsync(conn, std::move(h));
}

}  // namespace

Negotiated ServerNegotiate(std::uint64_t client_rx, std::uint64_t send_bps, bool ignore_client_bandwidth) {
  // A default result means no agreed rate. Otherwise the lower limit wins: a client rate of 100
  // with `send_bps` 40 gives 40, and with `send_bps` 0, meaning no limit, 100.
  if (ignore_client_bandwidth || client_rx == 0) return {};
  std::uint64_t rate = client_rx;
  if (send_bps != 0 && send_bps < rate) rate = send_bps;
  return {true, rate};
}

struct Service::State {
  std::shared_ptr<const ServiceConfig> config;
  quic::TransportPtr transport;
};

Result<std::shared_ptr<Service>> Service::New(asio::any_io_executor ex, std::shared_ptr<const ServiceConfig> config,
                                              std::vector<PacketConnPtr> sockets) {
  if (sockets.empty()) return Fail(Error("hysteria2: no socket to serve"));
  if (!config->salamander.empty())
    for (auto& s : sockets) s = NewSalamanderConn(std::move(s), config->salamander);
  auto st = std::make_shared<State>();
  st->transport = quic::Transport::New(std::move(ex), std::move(sockets.front()), false);
  for (std::size_t i = 1; i < sockets.size(); ++i) st->transport->AddSocket(std::move(sockets[i]));
  // A copy, since the configuration is shared and const; the settings below apply whatever the
  // caller chose.
  auto q = config->quic;
  q.enable_datagrams = true;
  // Hopping clients reach us from new ports, on any of our sockets.
  q.disable_active_migration = false;
  // The library's BBR carries the connection until the authentication picks.
  q.congestion = quic::CongestionAlgo::kBbr;
  auto tls = config->tls;
  if (tls && tls->alpn.empty()) {
    // The TLS settings may be shared with others, so the default ALPN goes into a copy. A list set
    // by the caller is left alone.
    auto copy = std::make_shared<quic::ServerTLS>(*tls);
    copy->alpn = {quic::http3::kAlpn};
    tls = std::move(copy);
  }
  if (auto ok = st->transport->Listen(tls, q); !ok) {
    st->transport->Close();
    return Fail(ok.error());
  }
  st->config = std::move(config);
  return std::shared_ptr<Service>(new Service(std::move(st)));
}

Service::~Service() = default;

Task<Result<void>> Service::Serve() {
  auto ex = co_await asio::this_coro::executor;
  // Keeps the transport alive while this coroutine is suspended, even if the Service is gone.
  auto s = s_;
  for (;;) {
    auto conn = co_await s->transport->Accept();
    // A failed accept is what ends the loop, and its error is the result of Serve.
    if (!conn) co_return Fail(conn.error());
    auto st = std::make_shared<ServerConnState>();
    st->conn = *conn;
    st->config = s->config;
    std::weak_ptr<ServerConnState> weak = st;
    // The connection stores this hook and the state owns the connection, so a strong capture would
    // form a cycle and neither would be freed.
    st->conn->SetStreamHook([weak, ex](std::span<const std::byte> first, quic::StreamPtr& stream) {
      auto v = ParseVarint(first);
      // False leaves the stream to HTTP/3. `first` is only a look ahead: ServeProxyStream reads
      // the frame type again from the stream.
      if (!v || v->first != kFrameTypeTCPRequest) return false;
      auto st = weak.lock();
      if (!st || !st->authed) {
        // A proxy stream before the authentication is refused.
        stream->CancelRead(0);
        stream->CancelWrite(0);
        stream.reset();
        return true;
      }
      asio::co_spawn(ex, ServeProxyStream(std::move(st), std::move(stream)), asio::detached);
      return true;
    });
    // This task holds the state strongly and so keeps it alive until the connection stops
    // delivering datagrams.
    asio::co_spawn(ex, ServeDatagrams(st), asio::detached);
    asio::co_spawn(ex, ServeHttp3(st), asio::detached);
  }
}

void Service::Close() { s_->transport->Close(); }

Addr Service::LocalAddr() const { return s_->transport->LocalAddr(); }

std::size_t Service::Connections() const { return s_->transport->Connections(); }

}  // namespace zentra::transport::hysteria2
