/*
 * Runs the Shadowsocks servers: Serve opens the sockets for each listed address and starts loops
 * that share one Listener::State. A stream is unwrapped if a layer is set, decrypted, has its
 * target read and goes to the bridge handler. A datagram is decrypted by the socket's read loop
 * and then either goes to the tunnel alone or is queued on a flow per client that the bridge
 * reads. Replies of both datagram paths leave through SendReply. Loops and streams hold the state
 * by shared pointer, so they may outlive the Listener; closing sets the closed flags first and
 * then closes the sockets.
 */
#include "listener/shadowsocks/shadowsocks.h"

#include <sys/socket.h>

#include <deque>

#include <boost/asio/steady_timer.hpp>

#include "common/coro/io_pool.h"
#include "common/coro/owned.h"
#include "common/structure/fields.h"
#include "listener/inbound/listener.h"
#include "log/log.h"
#include "transport/kcptun/kcptun.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::shadowsocks {
namespace structure = common::structure;
namespace net = common::net;
namespace packet = common::net::packet;
namespace ss = transport::shadowsocks;
namespace socks5 = transport::socks5;

const structure::FieldTable<ShadowTLSUser>& ShadowTLSUser::Fields() {
  // Built once on first use and returned by reference, as are the other tables below.
  static const structure::FieldTable<ShadowTLSUser> t{
      structure::F<&ShadowTLSUser::Name>("Name", {{"inbound", "name"}}),
      structure::F<&ShadowTLSUser::Password>("Password", {{"inbound", "password"}}),
  };
  return t;
}

const structure::FieldTable<ShadowTLSHandshake>& ShadowTLSHandshake::Fields() {
  static const structure::FieldTable<ShadowTLSHandshake> t{
      structure::F<&ShadowTLSHandshake::Dest>("Dest", {{"inbound", "dest"}}),
      structure::F<&ShadowTLSHandshake::Proxy>("Proxy", {{"inbound", "proxy"}}),
  };
  return t;
}

const structure::FieldTable<ShadowTLS>& ShadowTLS::Fields() {
  static const structure::FieldTable<ShadowTLS> t{
      structure::F<&ShadowTLS::Enable>("Enable", {{"inbound", "enable"}}),
      structure::F<&ShadowTLS::Version>("Version", {{"inbound", "version"}}),
      structure::F<&ShadowTLS::Password>("Password", {{"inbound", "password"}}),
      structure::F<&ShadowTLS::Users>("Users", {{"inbound", "users"}}),
      structure::F<&ShadowTLS::Handshake>("Handshake", {{"inbound", "handshake"}}),
      structure::F<&ShadowTLS::HandshakeForServerName>("HandshakeForServerName",
                                                       {{"inbound", "handshake-for-server-name"}}),
      structure::F<&ShadowTLS::StrictMode>("StrictMode", {{"inbound", "strict-mode"}}),
      structure::F<&ShadowTLS::WildcardSNI>("WildcardSNI", {{"inbound", "wildcard-sni"}}),
  };
  return t;
}

// Carries both tag sets because the record is read from an inbound item and is also written out in
// the server record's JSON text. Config is embedded, so its keys sit beside "enable" and not under
// a key of their own.
const structure::FieldTable<KcpTun>& KcpTun::Fields() {
  static const structure::FieldTable<KcpTun> t{
      structure::F<&KcpTun::Enable>("Enable", {{"inbound", "enable"}, {"json", "enable"}}),
      structure::F<&KcpTun::Config>("Config", {}, {.embedded = true}),
  };
  return t;
}

// Has no "inbound" tags: this record is filled in by code and is written out as JSON. Fields with
// an empty tag list appear there under their own names.
const structure::FieldTable<ShadowsocksServer>& ShadowsocksServer::Fields() {
  static const structure::FieldTable<ShadowsocksServer> t{
      structure::F<&ShadowsocksServer::Enable>("Enable", {}),
      structure::F<&ShadowsocksServer::Listen>("Listen", {}),
      structure::F<&ShadowsocksServer::Password>("Password", {}),
      structure::F<&ShadowsocksServer::Cipher>("Cipher", {}),
      structure::F<&ShadowsocksServer::Udp>("Udp", {}),
      structure::F<&ShadowsocksServer::MuxOption>("MuxOption", {{"json", "mux-option"}}),
      structure::F<&ShadowsocksServer::ShadowTLS>("ShadowTLS", {{"json", "shadow-tls"}}),
      structure::F<&ShadowsocksServer::KcpTun>("KcpTun", {{"json", "kcp-tun"}}),
  };
  return t;
}

// Listener::Config returns this text, so a changed "json" tag above changes what its callers see.
std::string ShadowsocksServer::String() const { return structure::Encode(*this, "json").dump(); }

namespace {

// Bound on reading a stream's target: a client that opens a stream and sends
// nothing must not hold its descriptor for ever.
net::Deadline TargetDeadline() { return net::Clock::now() + inbound::HandshakeTimeout(); }

using OwnedPacketConn = common::coro::Owned<packet::EnhancePacketConn>;

// Seals `payload` behind the SOCKS form of `from` and sends it to `client`.
Task<Result<std::size_t>> SendReply(const OwnedPacketConn& owned, std::span<const std::byte> payload,
                                    const net::Addr& from, const net::Addr& client) {
  // Without a source address there is nothing to put in front of the payload, and the client could
  // not tell whom the reply is from.
  if (from.Empty()) co_return Fail(socks5::ErrAddressInvalid);
  auto head = socks5::ParseAddrToSocksAddr(from);
  if (!head) co_return Fail(socks5::ErrAddressInvalid);
  // Head and payload have to be sealed as one datagram, hence the joined copy. For an IPv4 source
  // the SOCKS form takes 1 + 4 + 2 = 7 bytes, so a 100-byte payload makes a 107-byte buffer. It is
  // shared with the closure below, which keeps it alive for as long as the write needs it, even on
  // another context.
  auto buf = std::make_shared<std::vector<std::byte>>(head->size() + payload.size());
  std::memcpy(buf->data(), head->data(), head->size());
  std::memcpy(buf->data() + head->size(), payload.data(), payload.size());
  auto send = [buf, client](packet::EnhancePacketConn& pc) { return pc.WriteTo(*buf, client); };
  auto sent = owned.Call(std::move(send));
  auto r = co_await std::move(sent);
  if (!r) co_return Fail(r.error());
  // Reports the caller's own byte count, 100 in the case above, and not the larger number that
  // went out with the head and the cipher's overhead.
  co_return payload.size();
}

// One datagram handed to the tunnel on its own.
class SsPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  SsPacket(OwnedPacketConn owned, net::Addr client, net::Addr local, std::span<const std::byte> payload,
           packet::PutFunc put)
      : owned_(std::move(owned)),
        client_(std::move(client)),
        local_(std::move(local)),
        payload_(payload),
        put_(std::move(put)) {}
  ~SsPacket() override { Drop(); }
  std::span<const std::byte> Data() const override { return payload_; }
  // payload_ points into the pooled buffer that put_ gives back, so the view is emptied in the
  // same step and Data() returns nothing afterwards. The destructor calls this as well, which
  // returns the buffer of a packet that nobody dropped.
  void Drop() override {
    std::lock_guard lock(mu_);
    put_();
    payload_ = {};
  }
  // The client's address stands as the packet's local address; the server socket's own address is
  // reported by InAddr.
  net::Addr LocalAddr() const override { return client_; }
  net::Addr InAddr() const override { return local_; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net::Addr& from) override {
    return SendReply(owned_, data, from, client_);
  }

 private:
  OwnedPacketConn owned_;
  net::Addr client_, local_;
  std::mutex mu_;
  std::span<const std::byte> payload_;
  packet::PutFunc put_;
};

// The datagrams of one client as a packet connection for the bridge: reads
// take what the socket's read loop queued (each in the pooled block it was
// read into, with its target), writes go back to the client sealed. Lives on
// the socket's context; ends after `idle` without a datagram from the client.
class ClientFlow final : public packet::EnhancePacketConn {
 public:
  ClientFlow(asio::any_io_executor ex, OwnedPacketConn owned, net::Addr client, net::Addr local,
             std::chrono::seconds idle)
      : owned_(std::move(owned)), client_(std::move(client)), local_(std::move(local)), idle_(idle), wake_(ex) {}

  // Called by the read loop, on the same context.
  void Push(std::span<std::byte> payload, packet::PutFunc put, net::Addr target) {
    // Returning early here, or at the full queue, destroys `put` with the arguments, which gives
    // the block back.
    if (closed_) return;
    // A client that floods faster than the tunnel takes loses the excess.
    if (queue_.size() >= 256) return;
    queue_.push_back({payload, std::move(put), std::move(target)});
    // Cancelling the timer is the wake-up signal: a reader waiting in WaitReadFrom resumes and
    // finds the item, which is why it is queued first.
    wake_.cancel();
  }
  bool Closed() const { return closed_; }

  Task<packet::WaitRead> WaitReadFrom() override {
    packet::WaitRead out;
    // The idle limit is fixed once per call, so it runs from the moment the reader starts waiting.
    // With 300 seconds, a read begun at second 10 gives up at second 310 unless a datagram is
    // queued before.
    auto until = net::Clock::now() + idle_;
    // The queue is looked at before the deadline, so a datagram that arrived just as the time ran
    // out is still delivered.
    while (queue_.empty()) {
      if (closed_) {
        out.err = net::ErrClosed;
        co_return out;
      }
      if (net::Clock::now() >= until) {
        out.err = net::ErrDeadlineExceeded;
        co_return out;
      }
      wake_.expires_at(until);
      // The timer's result does not matter: expiry, a Push and a Close all lead back to the checks
      // at the top of the loop, which tell them apart.
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    auto& item = queue_.front();
    out.data = item.payload;
    // The block's return function moves out with the data, so the memory stays valid for as long
    // as the caller keeps the result.
    out.put = std::move(item.put);
    out.addr = std::move(item.target);
    queue_.pop_front();
    co_return out;
  }
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto read = co_await WaitReadFrom();
    if (read.err) co_return Fail(*read.err);
    // Follows datagram rules: what does not fit is lost. A 1500-byte payload read into 1200 bytes
    // yields 1200, and the other 300 are not kept for the next read. The copy is made while `read`
    // still holds the pooled block.
    const std::size_t n = std::min(into.size(), read.data.size());
    std::memcpy(into.data(), read.data.data(), n);
    co_return net::Received{n, std::move(read.addr)};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    return SendReply(owned_, from, to, client_);
  }
  Result<void> Close() override {
    // The flag comes first, so a reader woken by the cancel sees a closed flow and ends with
    // ErrClosed. Clearing the queue gives back the blocks nobody read.
    closed_ = true;
    queue_.clear();
    wake_.cancel();
    return {};
  }
  net::Addr LocalAddr() const override { return local_; }
  // Deadlines are accepted and ignored; the idle time is what limits a read here. FlowView does
  // the same.
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  struct Item {
    std::span<std::byte> payload;
    packet::PutFunc put;
    net::Addr target;
  };
  OwnedPacketConn owned_;
  net::Addr client_, local_;
  std::chrono::seconds idle_;
  asio::steady_timer wake_;
  std::deque<Item> queue_;
  bool closed_ = false;
};

// The bridge owns the connection it is given; the flow map keeps the flow
// itself while it is open.
class FlowView final : public packet::EnhancePacketConn {
 public:
  // Shares the flow, so the bridge may destroy its view while the map or the running coroutine
  // still uses the flow.
  explicit FlowView(std::shared_ptr<ClientFlow> flow) : f_(std::move(flow)) {}
  Task<packet::WaitRead> WaitReadFrom() override { return f_->WaitReadFrom(); }
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override { return f_->ReadFrom(into); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d, const net::Addr& to) override {
    return f_->WriteTo(d, to);
  }
  Result<void> Close() override { return f_->Close(); }
  net::Addr LocalAddr() const override { return f_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<ClientFlow> f_;
};

// A UDP socket of the server, with its cipher layer, on one context.
struct UdpSocket : std::enable_shared_from_this<UdpSocket> {
  asio::any_io_executor ex;
  std::shared_ptr<packet::EnhancePacketConn> pc;
  std::shared_ptr<net::PacketConn> kcp;  // the socket kcptun serves on, instead of `pc`
  net::socket::UdpConn* udp = nullptr;   // the system socket under `pc` or `kcp`
  OwnedPacketConn owned;
  net::Addr local;
  // Atomic because Close may be called from any thread while the read loop checks it on `ex`.
  std::atomic<bool> closed{false};
  // Client flows by client address, on `ex` only.
  std::map<std::string, std::shared_ptr<ClientFlow>> flows;

  void Close() {
    // The exchange lets one caller through; repeated or concurrent calls return at once.
    if (closed.exchange(true)) return;
    owned.Close();
    // The port is free at once; the socket and every client flow end on
    // their context (waiting flows wake at once instead of at their idle
    // time), which nobody waits for.
    auto close = [self = shared_from_this()] {
      if (self->pc) (void)self->pc->Close();
      if (self->kcp) (void)self->kcp->Close();
      // Closing a flow wakes its reader, and the flow's coroutine then ends on its own. It finds
      // its map entry already gone, which its own lookup allows for.
      for (auto& [_, f] : self->flows) (void)f->Close();
      self->flows.clear();
    };
    // On the socket's own context the close is done directly, so the address needs no separate
    // release.
    if (common::coro::RunningIn(ex)) {
      close();
      return;
    }
    if (udp != nullptr) udp->ReleaseAddress();
    // The closure holds the socket through `self`, so the posted close is sound even if the
    // listener has gone by the time it runs.
    asio::post(ex, std::move(close));
  }
};

}  // namespace

// Shared by the accept loops, the UDP loops and the streams in progress, which keep it alive after
// the Listener is destroyed. `tunnel` is a plain pointer, so the tunnel has to outlive all of
// them. Serve fills the socket lists, and CloseAll walks them.
struct Listener::State {
  std::atomic<bool> closed{false};
  ss::core::CipherPtr cipher;
  ServeOptions options;
  bridge::ListenerHandlerPtr handler;
  inbound::Additions additions;  // of datagrams handed over on their own
  constant::Tunnel* tunnel = nullptr;
  std::vector<inbound::TcpListenerPtr> tcp;
  std::vector<std::shared_ptr<UdpSocket>> udp;
};

namespace {

// Serves one stream from either carrier, TCP or kcptun. The layers are peeled in a fixed order:
// the optional outer layer, then the cipher, then the target in SOCKS form at the start of the
// plain text.
Task<void> HandleSsConn(std::shared_ptr<Listener::State> st, net::ConnPtr raw) {
  inbound::Additions extra;
  if (st->options.unwrap) {
    auto inner = co_await st->options.unwrap(std::move(raw));
    // A failed layer handshake has closed the stream with its owner; no
    // stream means the layer served it to its end.
    if (!inner || !inner->conn) co_return;
    raw = std::move(inner->conn);
    // The user is known per stream, so it travels with this stream's additions and not with the
    // listener's.
    if (!inner->user.empty()) extra.push_back(inbound::WithInUser(std::move(inner->user)));
  }
  net::ConnPtr c = st->cipher->StreamConn(std::move(raw));
  // The filter has to be in place before the first read, since an AEAD stream begins with its
  // salt. Ciphers that give another connection type are left as they are.
  if (st->options.salts) {
    if (auto* aead = dynamic_cast<ss::shadowaead::Conn*>(c.get())) aead->SetSaltFilter(st->options.salts);
  }
  (void)c->SetReadDeadline(TargetDeadline());
  // A wrong key usually shows up here, as the first data to be decrypted. The deadline set above
  // covers this read alone and is lifted before the bridge takes over, or it would cut long-lived
  // streams.
  auto target = co_await socks5::ReadAddr(*c);
  if (!target) {
    (void)c->Close();
    co_return;
  }
  (void)c->SetReadDeadline(net::kNoDeadline);
  // The bridge applies the inbound's additions itself, then these.
  auto handled = st->handler->HandleSocket(*target, std::move(c), std::move(extra));
  co_await std::move(handled);
}

// One decrypted datagram: its target from the head, then on to the tunnel
// (or to the client's flow).
void HandleSsDatagram(const std::shared_ptr<Listener::State>& st, const std::shared_ptr<UdpSocket>& sock,
                      packet::WaitRead read) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(read.data.data());
  // The head's length follows from its address type. A 27-byte plain text with an IPv4 target has
  // a 7-byte head, leaving 20 bytes of payload; data that does not parse is dropped.
  auto target = socks5::SplitAddr(std::span(bytes, read.data.size()));
  if (!target) return;  // `read.put` gives the buffer back
  auto payload = read.data.subspan(target->size());
  // With no session time-out there is no flow to keep: the datagram goes to the tunnel with its
  // own metadata, and SsPacket carries what is needed to answer.
  if (st->options.udp_session_timeout.count() == 0) {
    auto md = inbound::NewPacket(*target, read.addr, sock->local, constant::Type::SHADOWSOCKS, st->additions);
    auto p = std::make_shared<SsPacket>(sock->owned, read.addr, sock->local, payload, std::move(read.put));
    st->tunnel->HandleUDPPacket(std::move(p), std::move(md));
    return;
  }
  auto to = socks5::UDPAddr(*target);
  if (!to) return;
  const std::string key = read.addr.String();
  // Creates an empty slot for a new client. A closed flow that is still in the map is treated like
  // a missing one and replaced below, so datagrams do not vanish into it.
  auto& flow = sock->flows[key];
  if (flow && !flow->Closed()) {
    flow->Push(payload, std::move(read.put), std::move(*to));
    return;
  }
  flow = std::make_shared<ClientFlow>(sock->ex, sock->owned, read.addr, sock->local, st->options.udp_session_timeout);
  // The target is copied, not moved, because it is needed again as the session's destination.
  // Queuing before the bridge starts means its first read finds this datagram waiting.
  flow->Push(payload, std::move(read.put), *to);
  bridge::ConnContext ctx;
  ctx.in_addr = sock->local;
  bridge::InboundContext m;
  m.Protocol = "shadowsocks";
  m.Source = bridge::Socksaddr::From(read.addr);
  m.Destination = bridge::Socksaddr::From(*to);
  // Takes everything as parameters and captures nothing: a coroutine's frame keeps its parameters,
  // whereas captures would die with the lambda object when this function returns.
  auto run = [](std::shared_ptr<Listener::State> st, std::shared_ptr<UdpSocket> sock, std::string key,
                std::shared_ptr<ClientFlow> f, bridge::ConnContext ctx, bridge::InboundContext m) -> Task<void> {
    auto view = std::make_unique<FlowView>(f);
    auto done = st->handler->NewPacketConnection(std::move(ctx), std::move(view), std::move(m));
    auto r = co_await std::move(done);
    if (!r) st->handler->NewError(r.error());
    (void)f->Close();
    // Removes the entry only if it is still this flow. A new flow for the same client may have
    // taken the slot in the meantime, and erasing by key alone would cut it off.
    if (auto it = sock->flows.find(key); it != sock->flows.end() && it->second == f) sock->flows.erase(it);
  };
  asio::co_spawn(sock->ex, run(st, sock, key, flow, std::move(ctx), std::move(m)), asio::detached);
}

// Handles datagrams one after another on the socket's context, which is why the flow map and the
// flows' queues need no lock.
Task<void> SsReadLoop(std::shared_ptr<Listener::State> st, std::shared_ptr<UdpSocket> sock) {
  for (;;) {
    auto read = co_await sock->pc->WaitReadFrom();
    if (read.err) {
      // A datagram that fails to open is skipped; only closing ends the loop.
      if (sock->closed || st->closed) co_return;
      continue;
    }
    HandleSsDatagram(st, sock, std::move(read));
  }
}

// Opens one UDP socket and starts its read loop. The local address and the raw socket pointer are
// taken before the socket moves into the cipher layer, because `s` is empty afterwards.
Result<std::shared_ptr<UdpSocket>> OpenUdp(const std::shared_ptr<Listener::State>& st, const std::string& addr) {
  auto& io = common::coro::IoPool::Get().NextBesideHome();
  auto s = inbound::ListenPacketContext("udp", addr, &io);
  if (!s) return Fail(s.error());
  int on = 1;
  if (::setsockopt((*s)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    // Not fatal: the socket is already open and goes on without the option.
    log::Warnln("Failed to Reuse UDP Address: {}", Error::FromCode(std::error_code(errno, std::generic_category())));
  }
  auto sock = std::make_shared<UdpSocket>();
  sock->ex = io.get_executor();
  sock->local = (*s)->LocalAddr();
  sock->udp = s->get();
  sock->pc = std::shared_ptr<packet::EnhancePacketConn>(
      st->cipher->PacketConn(packet::NewEnhancePacketConn(std::move(*s))));
  // Replies go through this handle, which ties the connection to its executor, since they may be
  // written from other contexts.
  sock->owned = OwnedPacketConn(sock->ex, sock->pc);
  asio::co_spawn(io, SsReadLoop(st, sock), asio::detached);
  return sock;
}

// A UDP socket whose kcptun streams go to the stream handler.
Result<std::shared_ptr<UdpSocket>> OpenKcpUdp(const std::shared_ptr<Listener::State>& st, const std::string& addr) {
  auto& io = common::coro::IoPool::Get().NextBesideHome();
  auto s = inbound::ListenPacketContext("udp", addr, &io);
  if (!s) return Fail(s.error());
  int on = 1;
  if (::setsockopt((*s)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    log::Warnln("Failed to Reuse UDP Address: {}", Error::FromCode(std::error_code(errno, std::generic_category())));
  }
  auto sock = std::make_shared<UdpSocket>();
  sock->ex = io.get_executor();
  sock->local = (*s)->LocalAddr();
  sock->udp = s->get();
  sock->kcp = std::shared_ptr<net::PacketConn>(std::move(*s));
  // Streams go to HandleSsConn as TCP ones do, so the outer layer and the salt filter apply here
  // too.
  auto serve = [](std::shared_ptr<Listener::State> st, std::shared_ptr<net::PacketConn> pc) -> Task<void> {
    auto server = st->options.kcptun;
    // (Temporaries stay out of the co_await expression: g++ 12.)
    std::function<Task<void>(net::ConnPtr)> handle = [st](net::ConnPtr c) { return HandleSsConn(st, std::move(c)); };
    auto serving = server->Serve(std::move(pc), std::move(handle));
    (void)co_await std::move(serving);
  };
  asio::co_spawn(io, serve(st, sock->kcp), asio::detached);
  return sock;
}

Result<void> CloseAll(Listener::State& st) {
  // Set before the sockets close, so a read loop that fails because of the close ends instead of
  // trying again.
  st.closed = true;
  for (auto& l : st.tcp) l->Close();
  for (auto& u : st.udp) u->Close();
  return {};
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& l : state_->tcp) out.push_back(l->Addr());
  for (const auto& u : state_->udp) out.push_back(u->local);
  return out;
}

Result<void> Listener::Close() {
  // A second call does nothing, so the destructor may follow an explicit Close.
  if (!state_ || state_->closed) return {};
  return CloseAll(*state_);
}

Result<std::unique_ptr<Listener>> Serve(const ShadowsocksServer& record, ss::core::CipherPtr cipher,
                                        ServeOptions options, constant::Tunnel& tunnel, inbound::Additions additions) {
  // Has to come before the handler is set up, because both the handler and the state below take
  // their copy from here.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};
  bridge::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::SHADOWSOCKS;
  hc.Additions = additions;
  hc.Mux = record.MuxOption;
  auto handler = bridge::ListenerHandler::New(std::move(hc));
  if (!handler) return Fail(handler.error());
  auto st = std::make_shared<Listener::State>();
  st->cipher = std::move(cipher);
  st->options = std::move(options);
  st->handler = std::move(*handler);
  st->additions = additions;
  st->tunnel = &tunnel;
  auto out = std::unique_ptr<Listener>(new Listener());
  out->config_ = record;
  out->state_ = st;
  std::size_t start = 0;
  const std::string& list = record.Listen;
  while (true) {
    const auto comma = list.find(',', start);
    const std::string addr = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // With kcptun an address gets its UDP socket and nothing else: no TCP listener is opened and
    // record.Udp is not consulted.
    if (st->options.kcptun) {
      auto u = OpenKcpUdp(st, addr);
      if (!u) {
        (void)CloseAll(*st);
        return Fail(u.error());
      }
      st->udp.push_back(std::move(*u));
      if (comma == std::string::npos) break;
      start = comma + 1;
      continue;
    }
    if (record.Udp) {
      auto u = OpenUdp(st, addr);
      if (!u) {
        (void)CloseAll(*st);
        return Fail(u.error());
      }
      st->udp.push_back(std::move(*u));
    }
    auto l = inbound::ListenContext("tcp", addr);
    if (!l) {
      (void)CloseAll(*st);
      return Fail(l.error());
    }
    // Recorded before accepting starts, so that CloseAll can reach this listener if a later
    // address fails.
    st->tcp.push_back(*l);
    inbound::StartAcceptLoopByClient(*l, [st](net::ConnPtr c) { return HandleSsConn(st, std::move(c)); });
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::unique_ptr<Listener>> New(const ShadowsocksServer& record, constant::Tunnel& tunnel,
                                      inbound::Additions additions) {
  auto cipher = ss::core::PickCipher(record.Cipher, {}, record.Password);
  if (!cipher) return Fail(cipher.error());
  // Default options mean no salt filter and no flows: each datagram goes to the tunnel by itself.
  return Serve(record, std::move(*cipher), ServeOptions{}, tunnel, std::move(additions));
}

}  // namespace zentra::listener::shadowsocks
