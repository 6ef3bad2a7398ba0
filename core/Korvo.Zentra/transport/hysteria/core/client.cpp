/*
 * Opens proxied TCP connections and UDP sessions over one shared QUIC connection. A dial takes the
 * reconnect lock, reuses or builds the connection, opens a stream and writes its request there;
 * TCP data then flows on that stream, while UDP payloads travel as datagrams that a receive loop
 * sorts into per-session queues by session id. Each connection gets its own session table, shared
 * by its receive loop and its sessions, so a reconnect cannot mix up ids. The queues and tables
 * have no locks and depend on their users sharing one executor.
 */
#include "transport/hysteria/core/client.h"

#include <deque>
#include <random>

#include <boost/asio/steady_timer.hpp>

#include "transport/hysteria/conns/wechat/wechat.h"
#include "transport/hysteria/core/protocol.h"

namespace zentra::transport::hysteria::core {

namespace {

using namespace std::chrono_literals;
namespace net = common::net;

constexpr std::size_t kSessionQueueSize = 1024;
constexpr auto kControlStreamWait = 10s;

// Holds the semaphore for one scope.
struct ClientLockGuard {
  // Must already be acquired: the guard only releases, on return or when the coroutine frame is
  // destroyed.
  common::coro::Semaphore& s;
  ~ClientLockGuard() { s.Release(); }
};

// The stream of a proxied TCP connection: the server's answer is read before
// the first read when the dial did not wait for it.
class HyStreamConn final : public net::Conn, public net::HalfCloser {
 public:
  HyStreamConn(quic::StreamPtr s, Addr local, Addr remote, bool established)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), established_(established) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    // With fast open the answer is still ahead of the relayed bytes in the stream, so it has to be
    // taken off before the caller sees data. A refusal therefore surfaces here, not in the dial.
    if (!established_) {
      auto resp = co_await ReadServerResponse(*s_);
      if (!resp) {
        (void)Close();
        co_return Fail(resp.error());
      }
      if (!resp->OK) {
        (void)Close();
        co_return Fail(Errorf("connection rejected: {}", resp->Message));
      }
      established_ = true;
    }
    co_return co_await s_->Read(into);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return s_->Write(from); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  Result<void> Close() override {
    // Gives up the receiving side as well, so bytes the caller never read do not keep holding the
    // connection's flow-control window.
    s_->CancelRead(0);
    return s_->Close();
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(net::Deadline at) override { return s_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return s_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return s_->SetWriteDeadline(at); }

 private:
  quic::StreamPtr s_;
  Addr local_, remote_;
  bool established_;
};

std::uint16_t ClientRandomMsgID() {
  thread_local std::mt19937 gen{std::random_device{}()};
  // Both bounds are inclusive, so 0 is never drawn.
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 65535)(gen));
}

}  // namespace

struct SessionMessage {
  std::string data;
  Addr from;
};

// Defined outside the anonymous namespace because client.h declares it for SessionTable. `wake` is
// not used for timing: a reader waits on it until a cancel tells it that a message came or the
// queue was closed.
struct SessionQueue {
  explicit SessionQueue(asio::any_io_executor ex) : wake(ex) {}
  std::deque<SessionMessage> messages;
  asio::steady_timer wake;
  bool closed = false;
  void Close() {
    // Set before the cancel, so the reader that wakes finds the reason. Messages still queued stay
    // readable.
    closed = true;
    wake.cancel();
  }
};

namespace {

// One UDP session: its stream anchors it; datagrams carry the payloads.
class HyPacketConn final : public net::PacketConn {
 public:
  HyPacketConn(quic::ConnectionPtr conn, std::shared_ptr<quic::Stream> stream, std::shared_ptr<SessionTable> table,
               std::shared_ptr<SessionQueue> queue, std::uint32_t id)
      : conn_(std::move(conn)), stream_(std::move(stream)), table_(std::move(table)), queue_(std::move(queue)), id_(id) {}
  ~HyPacketConn() override { (void)Close(); }

  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    // A copy of the pointer keeps the queue alive while this read is suspended, even if the
    // connection object is destroyed.
    auto q = queue_;
    for (;;) {
      // Queued messages come before the closed check, so what arrived before a close is still
      // delivered. A datagram larger than `into` is cut to fit and its rest is lost.
      if (!q->messages.empty()) {
        SessionMessage m = std::move(q->messages.front());
        q->messages.pop_front();
        const std::size_t n = std::min(into.size(), m.data.size());
        std::memcpy(into.data(), m.data.data(), n);
        co_return net::Received{n, std::move(m.from)};
      }
      if (q->closed) co_return Fail(ErrClientClosed);
      // An expiry that never comes leaves a cancel as the way to wake. No suspension lies between
      // the checks above and the wait, so a wake-up is not missed.
      q->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await q->wake.async_wait(kAwait);
    }
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    if (queue_->closed) co_return Fail(ErrClientClosed);
    // Sent whole first. Only an error that is too-large and carries a limit leads to splitting;
    // other errors go to the caller.
    UdpMessage m{id_, to.host, to.port, 0, 0, 1, from};
    const std::string packed = m.Pack();
    auto sent = conn_->SendDatagram(std::as_bytes(std::span(packed)));
    if (sent) co_return from.size();
    const auto* limit = sent.error().As<quic::DatagramLimit>();
    if (!sent.error().Is(quic::ErrDatagramTooLarge) || limit == nullptr) co_return Fail(sent.error());
    // The pieces share one id, by which the receiver can tell them from those of another message.
    m.MsgID = ClientRandomMsgID();
    auto frags = FragUdpMessage(m, limit->limit);
    if (!frags) co_return Fail(frags.error());
    for (const auto& f : *frags) {
      const std::string piece = f.Pack();
      // A failure here returns an error although earlier pieces may already be on their way.
      if (auto ok = conn_->SendDatagram(std::as_bytes(std::span(piece))); !ok) co_return Fail(ok.error());
    }
    co_return from.size();
  }

  Result<void> Close() override {
    if (done_) return {};
    done_ = true;
    auto it = table_->sessions.find(id_);
    // The id may meanwhile belong to another session's queue; comparing the pointer keeps this
    // close from removing it.
    if (it != table_->sessions.end() && it->second == queue_) table_->sessions.erase(it);
    queue_->Close();
    // Also ends the pending read in ClientHoldSession, which holds the stream too.
    stream_->CancelRead(0);
    return stream_->Close();
  }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return stream_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return stream_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return stream_->SetWriteDeadline(at); }

 private:
  quic::ConnectionPtr conn_;
  std::shared_ptr<quic::Stream> stream_;
  std::shared_ptr<SessionTable> table_;
  std::shared_ptr<SessionQueue> queue_;
  std::uint32_t id_;
  bool done_ = false;
};

// Reads datagrams of one connection until it ends; one reassembly table each.
Task<void> ClientReceiveLoop(quic::ConnectionPtr conn, std::shared_ptr<SessionTable> table) {
  Defragger defrag;
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    UdpMessage m;
    if (!m.Unpack(std::as_bytes(std::span(*d)))) continue;
    auto whole = defrag.Feed(m);
    if (!whole) continue;
    auto it = table->sessions.find(whole->SessionID);
    if (it == table->sessions.end()) continue;
    auto& q = *it->second;
    // A reader that falls 1024 messages behind loses the newest ones, so a slow session neither
    // holds up the rest nor grows without bound.
    if (q.closed || q.messages.size() >= kSessionQueueSize) continue;
    q.messages.push_back({std::string(reinterpret_cast<const char*>(whole->Data.data()), whole->Data.size()),
                          Addr{"udp", whole->Host, whole->Port}});
    q.wake.cancel();
  }
}

// Reads the session's stream until the server ends it, then closes the session.
Task<void> ClientHoldSession(std::shared_ptr<quic::Stream> stream, std::weak_ptr<SessionQueue> queue) {
  std::array<std::byte, 1024> scratch;
  for (;;) {
    auto n = co_await stream->Read(scratch);
    if (!n) break;
  }
  // Only a weak reference, so this task does not keep the queue alive after its session is gone.
  if (auto q = queue.lock()) q->Close();
}

}  // namespace

Task<Result<quic::ConnectionPtr>> QUICDial(const ClientConfig& c, PacketDialerPtr dialer) {
  auto resolved = co_await dialer->RemoteAddr(c.server_addr);
  if (!resolved) co_return Fail(resolved.error());
  PacketConnPtr pc;
  Addr remote = *resolved;
  if (c.protocol.empty() || c.protocol == "udp") {
    if (!c.server_ports.empty()) {
      const std::string server = resolved->String();
      auto hop = co_await conns::udp::NewObfsUDPHopClientPacketConn(server, c.server_ports, c.hop_interval,
                                                                    c.obfuscator, dialer);
      if (!hop) co_return Fail(hop.error());
      // Received hop datagrams are reported as coming from ServerAddr, so QUIC has to know its
      // peer by that same address.
      remote = (*hop)->ServerAddr();
      pc = std::move(*hop);
    } else {
      auto s = co_await dialer->ListenPacket(*resolved);
      if (!s) co_return Fail(s.error());
      pc = std::move(*s);
      if (c.obfuscator) pc = std::make_unique<conns::udp::ObfsUDPConn>(std::move(pc), c.obfuscator);
    }
  } else if (c.protocol == "wechat-video") {
    auto s = co_await dialer->ListenPacket(*resolved);
    if (!s) co_return Fail(s.error());
    auto o = c.obfuscator ? c.obfuscator : obfs::NewDummyObfuscator();
    pc = std::make_unique<conns::wechat::ObfsWeChatUDPConn>(std::move(*s), std::move(o));
  } else if (c.protocol == "faketcp") {
    co_return Fail(ErrFakeTCPUnsupported);
  } else {
    co_return Fail(Errorf("unsupported protocol: {}", c.protocol));
  }
  quic::DialOptions o = c.quic;
  o.remote = remote;
  // Set on the copy whatever the caller chose, because UDP payloads travel in datagrams.
  o.config.enable_datagrams = true;
  o.until = dialer->Until();
  auto conn = co_await quic::DialSingle(std::move(pc), std::move(o));
  if (!conn) co_return Fail(conn.error());
  co_return *conn;
}

// Dropping the connection handle closes it with code 0.
Client::~Client() = default;

Task<Result<void>> Client::ConnectToServer(PacketDialerPtr dialer) {
  auto dialed = co_await QUICDial(config_, dialer);
  if (!dialed) co_return Fail(dialed.error());
  quic::ConnectionPtr conn = *dialed;
  // The hello exchange ends by the caller's deadline too.
  const net::Deadline deadline = dialer->Until();
  auto until = net::Clock::now() + kControlStreamWait;
  // A default-constructed deadline means none, and the 10 s limit then stands alone; with a
  // deadline 3 s away the wait is 3 s.
  if (deadline != net::Deadline{}) until = std::min(until, deadline);
  auto control = co_await conn->OpenStream(true, until);
  if (!control) {
    conn->CloseWithError(1, "protocol error");
    co_return Fail(control.error());
  }
  auto& stream = **control;
  auto wrote = co_await WriteClientHello(stream, config_.send_bps, config_.recv_bps, config_.auth);
  if (!wrote) {
    conn->CloseWithError(1, "protocol error");
    co_return Fail(wrote.error());
  }
  (void)stream.SetReadDeadline(deadline);
  // The read deadline covers this one answer and is then cleared, because the stream is kept after
  // the dial ends.
  auto hello = co_await ReadServerHello(stream);
  (void)stream.SetReadDeadline({});
  if (!hello) {
    conn->CloseWithError(1, "protocol error");
    co_return Fail(hello.error());
  }
  if (!hello->OK) {
    conn->CloseWithError(2, "auth error");
    co_return Fail(Errorf("auth error: {}", hello->Message));
  }
  if (config_.congestion_factory) conn->SetCongestionControl(config_.congestion_factory(hello->RecvBPS));
  // The old connection, if any, is closed: its sessions no longer receive.
  if (session_) session_->CloseWithError(0, "");
  // Reached only after the new hello succeeded, so a failed reconnect leaves the old state in
  // place. Closing the queues wakes their readers.
  for (auto& [id, q] : table_->sessions) q->Close();
  // The old receive loop and sessions keep the old table through their own pointers, so they
  // cannot touch sessions of the new connection.
  table_ = std::make_shared<SessionTable>();
  asio::co_spawn(co_await asio::this_coro::executor, ClientReceiveLoop(conn, table_), asio::detached);
  session_ = conn;
  control_ = std::move(*control);
  co_return Result<void>{};
}

Task<Result<Client::Opened>> Client::OpenStreamWithReconnect(PacketDialerPtr dialer) {
  // Dials queue here, so that several finding the connection dead do not each build a new one.
  // Close may run during the wait, hence closed_ is looked at only after it.
  co_await reconnect_.Acquire();
  ClientLockGuard guard{reconnect_};
  if (closed_) co_return Fail(ErrClientClosed);
  if (!session_) {
    auto ok = co_await ConnectToServer(dialer);
    if (!ok) co_return Fail(ok.error());
  }
  auto s = co_await session_->OpenStream(false);
  if (s) co_return Opened{session_, std::move(*s)};
  // The connection still works when it is only out of streams; reconnecting would cut off those in
  // use.
  if (s.error().Is(quic::ErrStreamLimit)) co_return Fail(s.error());
  auto ok = co_await ConnectToServer(dialer);
  if (!ok) co_return Fail(ok.error());
  auto again = co_await session_->OpenStream(false);
  if (!again) co_return Fail(again.error());
  co_return Opened{session_, std::move(*again)};
}

Task<Result<ConnPtr>> Client::DialTCP(std::string host, std::uint16_t port, PacketDialerPtr dialer) {
  // Keeps the client alive across the awaits if the caller lets go of it.
  auto keep = shared_from_this();
  auto opened = co_await OpenStreamWithReconnect(dialer);
  if (!opened) co_return Fail(opened.error());
  auto stream = std::move(opened->stream);
  auto wrote = co_await WriteClientRequest(*stream, false, host, port);
  if (!wrote) {
    (void)stream->Close();
    co_return Fail(wrote.error());
  }
  if (!config_.fast_open) {
    auto resp = co_await ReadServerResponse(*stream);
    if (!resp) {
      (void)stream->Close();
      co_return Fail(resp.error());
    }
    if (!resp->OK) {
      (void)stream->Close();
      co_return Fail(Errorf("connection rejected: {}", resp->Message));
    }
  }
  ConnPtr out = std::make_unique<HyStreamConn>(std::move(stream), opened->conn->LocalAddr(),
                                               opened->conn->RemoteAddr(), !config_.fast_open);
  co_return out;
}

Task<Result<PacketConnPtr>> Client::DialUDP(PacketDialerPtr dialer) {
  auto keep = shared_from_this();
  auto opened = co_await OpenStreamWithReconnect(dialer);
  if (!opened) co_return Fail(opened.error());
  std::shared_ptr<quic::Stream> stream(std::move(opened->stream));
  auto wrote = co_await WriteClientRequest(*stream, true, "", 0);
  if (!wrote) {
    (void)stream->Close();
    co_return Fail(wrote.error());
  }
  auto resp = co_await ReadServerResponse(*stream);
  if (!resp) {
    (void)stream->Close();
    co_return Fail(resp.error());
  }
  if (!resp->OK) {
    (void)stream->Close();
    co_return Fail(Errorf("connection rejected: {}", resp->Message));
  }
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<SessionQueue>(ex);
  // Registered before the caller can send, so the first reply finds its queue.
  table_->sessions[resp->UDPSessionID] = queue;
  asio::co_spawn(ex, ClientHoldSession(stream, queue), asio::detached);
  PacketConnPtr out = std::make_unique<HyPacketConn>(opened->conn, stream, table_, queue, resp->UDPSessionID);
  co_return out;
}

Result<void> Client::Close() {
  // Set first, so that a dial waiting for the lock fails when its turn comes.
  closed_ = true;
  if (session_) {
    session_->CloseWithError(0, "");
    session_.reset();
  }
  // Wakes blocked readers with "closed"; the sessions stay listed until their own connections are
  // closed.
  for (auto& [id, q] : table_->sessions) q->Close();
  return {};
}

}  // namespace zentra::transport::hysteria::core
