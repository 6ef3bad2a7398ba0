/*
 * Turns TCP and UDP dials into streams and datagram sessions on one shared QUIC connection. Both
 * dial methods go through Current, which holds a semaphore while it checks the connection and runs
 * Connect when there is none or it has closed. Connect sets up the packet carrier, authenticates,
 * installs the congestion controller and only then publishes the connection, a fresh session table
 * and the receive loop. That loop sorts incoming datagrams by session id into queues, and each UDP
 * conn reads from its own queue. Connection, table and UDP flag live in a shared State that a
 * suspended coroutine can hold on to.
 */
#include "transport/hysteria2/client.h"

#include <charconv>
#include <deque>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/packet/packet.h"
#include "common/net/wrappers.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria2/protocol.h"
#include "transport/hysteria2/salamander.h"
#include "transport/quic/http3/http3.h"
#include "transport/tuic/common/congestion.h"
#include "common/utils/crypto_rand.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::hysteria2 {

namespace {

using namespace std::chrono_literals;

// Cap on complete messages waiting in one session; the receive loop drops what arrives beyond it,
// so a slow reader cannot grow memory without limit.
constexpr std::size_t kHy2SessionQueueSize = 1024;
constexpr std::uint64_t kH3NoError = 0x100;
constexpr std::uint16_t kHy2PacketSize = 1252;

// Salamander as an obfuscator of the hopping carrier.
class SalamanderObfuscator final : public hysteria::obfs::Obfuscator {
 public:
  explicit SalamanderObfuscator(std::string key) : s_(std::move(key)) {}
  std::size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override {
    // Zero means failure to the caller, so a packet holding nothing beyond its salt is refused
    // too. The size test must come first: it keeps the unsigned subtraction after it from wrapping
    // on short input.
    if (in.size() <= kSalamanderSaltLength || out.size() < in.size() - kSalamanderSaltLength) return 0;
    if (!s_.Deobfuscate(in, out)) return 0;
    return in.size() - kSalamanderSaltLength;
  }
  std::size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override {
    if (out.size() < in.size() + kSalamanderSaltLength) return 0;
    // Each packet gets its own salt, so equal payloads do not look equal on the wire. The output
    // therefore needs room for the input plus the salt, as checked above.
    std::array<std::byte, kSalamanderSaltLength> salt;
    (void)common::utils::CryptoRandom(std::span(reinterpret_cast<std::uint8_t*>(salt.data()), salt.size()));
    s_.Obfuscate(in, salt, out);
    return in.size() + kSalamanderSaltLength;
  }

 private:
  Salamander s_;
};

}  // namespace

// The rate in `n` matters only for Brutal and `cwnd` only for BBR; each branch ignores the other's
// setting.
common::congestion::CongestionControlPtr NewController(const Negotiated& n, int cwnd) {
  if (n.brutal) return std::make_unique<hysteria::congestion::BrutalSender>(n.bps);
  return tuic::NewCongestionController("bbr", cwnd, kHy2PacketSize);
}

// Takes the lower of two rates, where 0 stands for no limit. Sending at 80000000 against an answer
// of "50000000" gives Brutal at 50000000; an answer of "0" keeps 80000000; 0 on both sides leaves
// no rate to pace at, so BBR is chosen. "auto" picks BBR whatever our own rate is.
Negotiated ClientNegotiate(std::uint64_t send_bps, std::string_view server_rx) {
  if (server_rx == "auto") return {};
  std::uint64_t rx = 0;
  const auto [p, ec] = std::from_chars(server_rx.data(), server_rx.data() + server_rx.size(), rx);
  // The whole text must be a number: "12x" stops early and an overflowing value reports an error,
  // and both then count as 0, which is no limit from the server.
  if (ec != std::errc{} || p != server_rx.data() + server_rx.size()) rx = 0;
  std::uint64_t rate = send_bps;
  if (rx != 0 && (rate == 0 || rx < rate)) rate = rx;
  if (rate == 0) return {};
  return {true, rate};
}

// Inbox of one UDP session, shared by its packet conn and the receive loop. The timer serves as a
// condition variable: cancelling it wakes a waiting reader, which then looks at `messages` and
// `closed` again.
struct SessionQueue {
  explicit SessionQueue(asio::any_io_executor ex) : wake(ex) {}
  std::deque<std::pair<std::string, Addr>> messages;
  // One per session, since packet ids are counted per session and fragments of different sessions
  // may arrive interleaved.
  Defragger defrag;
  asio::steady_timer wake;
  bool closed = false;
  void Close() {
    // Set before the cancel, so that the woken reader finds the queue closed instead of waiting
    // again.
    closed = true;
    wake.cancel();
  }
};

// Sessions of a single connection by id. Connect makes a new table for each connection rather than
// reusing the old one.
struct ClientSessions {
  std::map<std::uint32_t, std::shared_ptr<SessionQueue>> sessions;
  void CloseAll() {
    for (auto& [id, q] : sessions) q->Close();
    // Drops only the table's references; a packet conn still holds its own queue and can read what
    // is left in it.
    sessions.clear();
  }
};

struct Client::State {
  ClientConfig config;
  quic::ConnectionPtr conn;
  quic::http3::ClientConnPtr h3;
  bool udp = false;
  bool closed = false;
  // Last session id given out. It is not reset on reconnect, so ids do not start over with a new
  // connection.
  std::uint32_t next_session = 0;
  // One permit, so that concurrent dials wait for a single connection attempt and then share its
  // result.
  common::coro::Semaphore connecting{1};
  std::shared_ptr<ClientSessions> sessions = std::make_shared<ClientSessions>();
};

namespace {

// Only releases; the permit must have been acquired before the guard is made.
struct Hy2LockGuard {
  common::coro::Semaphore& s;
  ~Hy2LockGuard() { s.Release(); }
};

// Splits at the last colon and strips IPv6 brackets: "[::1]:53" becomes host "::1" with port 53.
// Text without a colon is all host with port 0, and a port that does not parse, such as 99999,
// also stays 0.
Addr Hy2ParseAddr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Addr{"udp", std::string(text), 0};
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto ps = text.substr(colon + 1);
  (void)std::from_chars(ps.data(), ps.data() + ps.size(), port);
  return Addr{"udp", std::move(host), port};
}

// Inverse of Hy2ParseAddr: a host containing a colon is bracketed, so the port can be told apart
// from the address.
std::string Hy2AddrText(const Addr& a) {
  if (a.host.find(':') != std::string::npos) return "[" + a.host + "]:" + std::to_string(a.port);
  return a.host + ":" + std::to_string(a.port);
}

// One UDP session over the connection's datagrams.
class Hy2PacketConn final : public common::net::PacketConn {
 public:
  Hy2PacketConn(quic::ConnectionPtr conn, std::shared_ptr<ClientSessions> table, std::shared_ptr<SessionQueue> q,
                std::uint32_t id, std::size_t mtu)
      : conn_(std::move(conn)), table_(std::move(table)), q_(std::move(q)), id_(id), mtu_(mtu) {}
  ~Hy2PacketConn() override { (void)Close(); }

  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto q = q_;
    for (;;) {
      // Messages are looked at before closure and deadline, so datagrams already queued are still
      // delivered after either.
      if (!q->messages.empty()) {
        auto m = std::move(q->messages.front());
        q->messages.pop_front();
        // Datagram semantics: whatever does not fit into the caller's buffer is lost with the
        // message, not kept for the next read.
        const std::size_t n = std::min(into.size(), m.first.size());
        std::memcpy(into.data(), m.first.data(), n);
        co_return common::net::Received{n, std::move(m.second)};
      }
      if (q->closed) co_return Fail(ErrClientClosed);
      if (read_deadline_ != common::net::Deadline{} && common::net::Clock::now() >= read_deadline_)
        co_return Fail(common::net::ErrDeadlineExceeded);
      // Without a deadline the timer is set to the farthest time point, so only a cancel ends the
      // wait. The wait's result is ignored because the loop tests every condition again.
      q->wake.expires_at(read_deadline_ == common::net::Deadline{} ? asio::steady_timer::time_point::max()
                                                                   : read_deadline_);
      (void)co_await q->wake.async_wait(kAwait);
    }
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    if (q_->closed) co_return Fail(ErrClientClosed);
    UDPMessage m;
    m.SessionID = id_;
    m.Addr = Hy2AddrText(to);
    m.Data.assign(from.begin(), from.end());
    std::size_t limit = conn_->MaxDatagramSize();
    // The smaller of the connection's datagram limit and the configured MTU applies; an MTU of 0
    // leaves only the connection's limit.
    if (mtu_ != 0 && mtu_ < limit) limit = mtu_;
    // Fragments are matched by packet id, so a message that must be split takes a new one. The
    // counter skips 0 when it wraps: after 65535 comes 1.
    if (m.HeaderSize() + m.Data.size() > limit) m.PacketID = ++packet_id_ == 0 ? ++packet_id_ : packet_id_;
    auto parts = FragUDPMessage(m, limit);
    // No parts means the header alone fills the limit or more than 255 fragments would be needed.
    if (parts.empty()) co_return Fail(ErrInvalidUDPMessage);
    for (const auto& p : parts) {
      const auto wire = p.Serialize();
      // Stops at the first refused fragment; those before it are already sent, and the receiver
      // cannot complete the message from them.
      if (auto ok = conn_->SendDatagram(wire); !ok) co_return Fail(ok.error());
    }
    co_return from.size();
  }

  Result<void> Close() override {
    if (done_) return {};
    done_ = true;
    auto it = table_->sessions.find(id_);
    // Erases the entry only while it is still this session's queue, as ids can wrap around and be
    // given to a newer session.
    if (it != table_->sessions.end() && it->second == q_) table_->sessions.erase(it);
    q_->Close();
    return {};
  }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline at) override { return SetReadDeadline(at); }
  Result<void> SetReadDeadline(common::net::Deadline at) override {
    read_deadline_ = at;
    // Wakes a pending read so that it waits by the new deadline instead of the old one.
    q_->wake.cancel();
    return {};
  }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  quic::ConnectionPtr conn_;
  std::shared_ptr<ClientSessions> table_;
  std::shared_ptr<SessionQueue> q_;
  std::uint32_t id_;
  std::size_t mtu_;
  std::uint16_t packet_id_ = 0;
  common::net::Deadline read_deadline_{};
  bool done_ = false;
};

// Hands the connection's datagrams to their sessions until it ends.
Task<void> Hy2ClientReceive(quic::ConnectionPtr conn, std::shared_ptr<ClientSessions> table) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) break;
    auto m = ParseUDPMessage(std::as_bytes(std::span(*d)));
    if (!m) continue;
    auto it = table->sessions.find(m->SessionID);
    // Datagrams for closed or unknown sessions are dropped quietly; a late reply after Close ends
    // here.
    if (it == table->sessions.end()) continue;
    auto& q = *it->second;
    auto whole = q.defrag.Feed(std::move(*m));
    // Fragments are fed to the defragger first, so a full queue costs whole messages and never
    // leaves one half gathered.
    if (!whole || q.closed || q.messages.size() >= kHy2SessionQueueSize) continue;
    q.messages.emplace_back(std::string(reinterpret_cast<const char*>(whole->Data.data()), whole->Data.size()),
                            Hy2ParseAddr(whole->Addr));
    q.wake.cancel();
  }
  // Closes the table this loop was started with. After a reconnect that is the old table, so the
  // new connection's sessions stay open.
  table->CloseAll();
}

}  // namespace

Client::Client(ClientConfig config) : st_(std::make_shared<State>()) { st_->config = std::move(config); }

// Closing the connection also ends the detached receive loop, which holds the connection and table
// itself but not the client.
Client::~Client() {
  if (st_->conn) st_->conn->CloseWithError(kH3NoError, "");
  st_->sessions->CloseAll();
}

quic::ConnectionPtr Client::Session() const { return st_->conn; }

// Runs under the semaphore held by Current. State changes only after authentication has succeeded,
// so a failed attempt leaves the previous values in place.
Task<Result<void>> Client::Connect(PacketDialerPtr dialer) {
  auto st = st_;
  const auto& c = st->config;
  auto resolved = co_await dialer->RemoteAddr(c.server_addr);
  if (!resolved) co_return Fail(resolved.error());
  PacketConnPtr pc;
  Addr remote = *resolved;
  if (!c.server_ports.empty()) {
    hysteria::obfs::ObfuscatorPtr obfs;
    if (!c.salamander.empty()) obfs = std::make_shared<SalamanderObfuscator>(c.salamander);
    auto hop = co_await hysteria::conns::udp::NewObfsUDPHopClientPacketConn(resolved->String(), c.server_ports,
                                                                           c.hop_interval, obfs, dialer);
    if (!hop) co_return Fail(hop.error());
    remote = (*hop)->ServerAddr();
    pc = std::move(*hop);
  } else {
    auto s = co_await dialer->ListenPacket(*resolved);
    if (!s) co_return Fail(s.error());
    pc = std::move(*s);
    if (!c.salamander.empty()) pc = NewSalamanderConn(std::move(pc), c.salamander);
  }
  quic::DialOptions o = c.quic;
  o.remote = remote;
  // Forced on whatever the configuration says, since UDP sessions travel in QUIC datagrams.
  o.config.enable_datagrams = true;
  o.until = dialer->Until();
  if (o.tls.next_protos.empty()) o.tls.next_protos = {quic::http3::kAlpn};
  auto dialed = co_await quic::DialSingle(std::move(pc), std::move(o));
  if (!dialed) co_return Fail(dialed.error());
  quic::ConnectionPtr conn = *dialed;
  auto h3 = quic::http3::ClientConn::New(conn);
  if (!h3) {
    conn->CloseWithError(kH3NoError, "");
    co_return Fail(h3.error());
  }
  quic::http3::Request req;
  req.head.method = "POST";
  req.head.target = "/auth";
  req.authority = "hysteria";
  req.head.headers.Add("Hysteria-Auth", c.password);
  // Tells the server how fast we can receive; its answer under the same header name limits our
  // sending.
  req.head.headers.Add("Hysteria-CC-RX", std::to_string(c.recv_bps));
  req.head.headers.Add("Hysteria-Padding", AuthPadding());
  req.until = common::net::Clock::now() + 10s;
  if (o.until != common::net::Deadline{}) req.until = std::min(req.until, o.until);
  auto resp = co_await (*h3)->RoundTrip(std::move(req));
  if (!resp) {
    conn->CloseWithError(kH3NoError, "");
    co_return Fail(resp.error());
  }
  // Any other status means the server did not accept us; a wrong password gets 404 in the peer
  // test. The connection is then closed, not kept for another try.
  if (resp->head.code != kStatusAuthOK) {
    conn->CloseWithError(kH3NoError, "");
    co_return Fail(Errorf("auth error, code: {}", resp->head.code));
  }
  const Negotiated n = ClientNegotiate(c.send_bps, resp->head.headers.Get("Hysteria-CC-RX"));
  conn->SetCongestionControl(NewController(n, c.cwnd));
  if (c.on_negotiated) c.on_negotiated(n);
  // The old connection, if any, goes with its sessions.
  if (st->conn) st->conn->CloseWithError(kH3NoError, "");
  // Readers of the old sessions wake up with "closed". The table is then replaced rather than
  // refilled, because the old receive loop still holds it and will close it when it ends.
  st->sessions->CloseAll();
  st->sessions = std::make_shared<ClientSessions>();
  st->udp = resp->head.headers.Get("Hysteria-UDP") == "true";
  st->conn = conn;
  st->h3 = std::move(*h3);
  asio::co_spawn(co_await asio::this_coro::executor, Hy2ClientReceive(conn, st->sessions), asio::detached);
  co_return Result<void>{};
}

Task<Result<quic::ConnectionPtr>> Client::Current(PacketDialerPtr dialer) {
  // Declared before the guard and so destroyed after it: the semaphore still exists when the
  // permit is released.
  auto st = st_;
  co_await st->connecting.Acquire();
  Hy2LockGuard guard{st->connecting};
  // Checked after the wait, since the client may have been closed while this dial was queued.
  if (st->closed) co_return Fail(ErrClientClosed);
  if (!st->conn || st->conn->CloseError()) {
    auto ok = co_await Connect(dialer);
    if (!ok) co_return Fail(ok.error());
  }
  co_return st->conn;
}

Task<Result<ConnPtr>> Client::DialTCP(std::string address, PacketDialerPtr dialer, component::loopback::FlowPtr flow) {
  // Keeps the client alive while the dial is suspended, even if the caller drops its reference.
  auto keep = shared_from_this();
  auto conn = co_await Current(dialer);
  if (!conn) co_return Fail(conn.error());
  auto s = co_await (*conn)->OpenStream(true, common::net::Clock::now() + 10s);
  if (!s) co_return Fail(s.error());
  auto stream = std::move(*s);
  // Should the stream come back to one of our inbounds, it is a return of
  // `flow` (nothing of it is sent yet).
  std::shared_ptr<void> carried;
  if (auto own = component::loopback::OwnDials())
    carried = own->Carry(std::move(flow), (*conn)->LocalAddr().port, (*conn)->RemoteAddr().port,
                         component::loopback::InnerId(component::loopback::Inner::kQuicStream,
                                                      static_cast<std::uint64_t>(stream->StreamID())));
  const auto req = TCPRequest(address, StreamPaddingLength());
  auto wrote = co_await stream->Write(req);
  if (!wrote) {
    stream->CancelWrite(0);
    co_return Fail(wrote.error());
  }
  auto resp = co_await ReadTCPResponse(*stream);
  if (!resp) {
    stream->CancelRead(0);
    (void)stream->Close();
    co_return Fail(resp.error());
  }
  // The stream worked but the server refused the target; its message is passed on to the caller.
  if (!resp->ok) {
    stream->CancelRead(0);
    (void)stream->Close();
    co_return Fail(Errorf("connection rejected: {}", resp->message));
  }
  ConnPtr out = std::move(stream);
  // Binds the loop detector's registration to the stream, so that both end together.
  if (carried) out = std::make_unique<common::net::RefConn>(std::move(out), std::move(carried));
  co_return out;
}

Task<Result<PacketConnPtr>> Client::DialUDP(PacketDialerPtr dialer, component::loopback::FlowPtr flow) {
  auto keep = shared_from_this();
  auto conn = co_await Current(dialer);
  if (!conn) co_return Fail(conn.error());
  // Tested only after Current, because the flag comes from the authentication response of the
  // connection in use.
  if (!st_->udp) co_return Fail(ErrUDPDisabled);
  const std::uint32_t id = ++st_->next_session;
  auto q = std::make_shared<SessionQueue>(co_await asio::this_coro::executor);
  // Registered before the conn is handed out, so the receive loop can already place the first
  // reply.
  st_->sessions->sessions[id] = q;
  PacketConnPtr out = std::make_unique<Hy2PacketConn>(*conn, st_->sessions, q, id, st_->config.udp_mtu);
  // Should the session come back to one of our inbounds, it is a return of
  // `flow` (nothing of it is sent yet).
  if (auto own = component::loopback::OwnDials()) {
    auto carried = own->Carry(std::move(flow), (*conn)->LocalAddr().port, (*conn)->RemoteAddr().port,
                              component::loopback::InnerId(component::loopback::Inner::kQuicAssociation, id));
    out = common::net::packet::NewRefPacketConn(std::move(out), std::move(carried));
  }
  co_return out;
}

Result<void> Client::Close(std::string reason) {
  // Set first, so that a dial still waiting for the semaphore fails instead of connecting again.
  st_->closed = true;
  if (st_->conn) {
    st_->conn->CloseWithError(kH3NoError, std::move(reason));
    st_->conn.reset();
  }
  st_->h3.reset();
  st_->sessions->CloseAll();
  return {};
}

}  // namespace zentra::transport::hysteria2
