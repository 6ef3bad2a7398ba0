/*
 * Carries byte streams over UDP-like sockets with KCP, optional forward error correction and an
 * optional cipher. Outgoing bytes enter KCP, whose packets pass through the FEC encoder, are
 * sealed and go to a `Sender`; incoming datagrams are opened, sorted by FEC type and fed to KCP,
 * which wakes waiting readers and writers. A dialled session reads its own socket, while a
 * listener reads one socket for many sessions and picks the session by source address. A timer
 * task per session drives KCP's resends. No locks are taken, so the tasks that share a session
 * must not run at the same time.
 */
#include "transport/kcptun/session.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/net/socket/udp_conn.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::kcptun {
namespace {

const Error ErrSessionBroken{"kcp: broken pipe"};

// Truncated to 32 bits, so the value wraps after about 49.7 days; compare two readings by their
// signed difference, as `Kick` does.
std::uint32_t NowMs() {
  static const auto epoch = std::chrono::steady_clock::now();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch).count());
}

// Low byte first: the bytes 0x34 0x12 give 0x1234.
std::uint16_t SessLe16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8);
}

}  // namespace

// Sends the datagrams of every session on one socket, in order: straight into
// the socket when it takes them at once, else queued for one writing task.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  Sender(asio::any_io_executor ex, std::shared_ptr<net::PacketConn> pc) : ex_(std::move(ex)), pc_(std::move(pc)) {
    udp_ = dynamic_cast<net::socket::UdpConn*>(pc_.get());
    // A colon in the local host marks an IPv6 socket, which `Endpoint` needs to know to give peers
    // the matching address family.
    if (udp_) v6_ = udp_->LocalAddr().host.find(':') != std::string::npos;
  }
  // Does not wait, and `d` need only last for the call. `ep` belongs to the caller and keeps the
  // parsed address, so a session parses its peer's address only once.
  void Send(std::span<const std::uint8_t> d, const net::Addr& to, std::optional<asio::ip::udp::endpoint>& ep) {
    if (failed_) return;
    // With datagrams already queued, a new one must join behind them rather than overtake them.
    if (udp_ && queue_.empty()) {
      if (!ep) ep = Endpoint(to);
      const int fd = udp_->NativeHandle();
      if (fd >= 0 && ep) {
        const auto n = ::sendto(fd, d.data(), d.size(), MSG_DONTWAIT, ep->data(), static_cast<socklen_t>(ep->size()));
        if (n >= 0) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return;  // lost like on the wire
      }
    }
    // A queue far behind the socket drops, as a full link would.
    if (queue_.size() >= 4096) return;
    // Copied, because the write happens after the caller's buffer may have been reused.
    queue_.push_back({std::vector<std::uint8_t>(d.begin(), d.end()), to});
    if (!writing_) {
      // Set before the task first runs, so that another `Send` in between does not start a second
      // one.
      writing_ = true;
      asio::co_spawn(ex_, Drain(shared_from_this()), asio::detached);
    }
  }
  bool Failed() const { return failed_; }
  net::PacketConn& Conn() { return *pc_; }
  std::shared_ptr<net::PacketConn> Shared() { return pc_; }

 private:
  // Fits the address to the socket's family: an IPv4 peer on an IPv6 socket becomes
  // ::ffff:a.b.c.d, and a mapped address on an IPv4 socket is turned back. A host that is no
  // address literal gives nullopt, and `Send` then leaves the datagram to `WriteTo`.
  std::optional<asio::ip::udp::endpoint> Endpoint(const net::Addr& to) const {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(to.host, ec);
    if (ec) return std::nullopt;
    if (v6_ && ip.is_v4()) ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
    if (!v6_ && ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return asio::ip::udp::endpoint(ip, to.port);
  }
  // `self` keeps the sender alive until the queue is empty, even when its sessions are gone.
  static Task<void> Drain(std::shared_ptr<Sender> self) {
    while (!self->queue_.empty()) {
      auto item = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto w = co_await self->pc_->WriteTo(std::as_bytes(std::span(item.data)), item.to);
      // Only a closed socket is final; after another error just this datagram is lost, and KCP
      // resends what matters.
      if (!w && (w.error().Is(net::ErrClosed))) {
        self->failed_ = true;
        self->queue_.clear();
      }
    }
    self->writing_ = false;
  }
  struct Item {
    std::vector<std::uint8_t> data;
    net::Addr to;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<net::PacketConn> pc_;
  net::socket::UdpConn* udp_ = nullptr;
  bool v6_ = false;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool failed_ = false;
};

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  SessionCore(const asio::any_io_executor& e, std::shared_ptr<Sender> s, net::Addr r, std::uint32_t conv, CryptPtr c,
              int ds, int ps)
      : ex(e),
        sender(std::move(s)),
        remote(std::move(r)),
        crypt(std::move(c)),
        kcp(conv, [this](std::span<std::uint8_t> d) { Output(d); }),
        timer(e),
        read_dl(e),
        write_dl(e) {
    // FEC needs both counts above zero; otherwise packets go out without a FEC header.
    if (ds > 0 && ps > 0) {
      enc.emplace(ds, ps);
      dec.emplace(ds, ps);
    }
    // KCP leaves this many bytes free before each packet, so the FEC and cipher headers are
    // written in place. The size must match what `Output` and `Emit` fill in.
    header = (crypt ? kCryptHeaderSize : 0) + (enc ? kFecHeaderSizePlus2 : 0);
    kcp.SetMtu(1400, static_cast<int>(header));
  }

  void Configure(const SessionOptions& o) {
    kcp.SetNoDelay(o.nodelay, o.interval, o.resend, o.nc);
    kcp.SetWndSize(o.sndwnd, o.rcvwnd);
    kcp.SetMtu(std::min(o.mtu, 1500), static_cast<int>(header));
    ack_nodelay = o.ack_nodelay;
  }

  // One datagram from KCP, `header` free bytes in front.
  void Output(std::span<std::uint8_t> d) {
    const std::size_t ch = crypt ? kCryptHeaderSize : 0;
    std::vector<std::vector<std::uint8_t>> parity;
    // Parity is computed before `Emit`, which encrypts `d` in place; the peer's decoder works on
    // opened packets. The encoder gets the packet without the cipher's header space.
    if (enc) parity = enc->Encode(d.subspan(ch));
    Emit(d);
    for (auto& p : parity) {
      // Parity packets start at their FEC header, so room for the cipher header is added here;
      // without a cipher `ch` is 0 and nothing is inserted.
      p.insert(p.begin(), ch, 0);
      Emit(p);
    }
  }
  void Emit(std::span<std::uint8_t> d) {
    if (crypt) SealPacket(*crypt, std::as_writable_bytes(d));
    sender->Send(d, remote, endpoint);
  }

  // One received datagram, already opened by the cipher layer.
  void Input(std::span<const std::uint8_t> d) {
    if (closed || d.size() < kKcpOverhead) return;
    kcp.SetNow(NowMs());
    // In a FEC packet these two bytes hold the type; in a plain KCP packet they are the command
    // and fragment number. The format is thus told per packet, and FEC data is accepted even when
    // this side has no decoder.
    const std::uint16_t flag = SessLe16(reinterpret_cast<const std::byte*>(d.data()) + 4);
    if (flag == kTypeData || flag == kTypeParity) {
      if (d.size() < kFecHeaderSizePlus2) return;
      // A data shard goes to KCP at once, without waiting for its group; the decoder sees it too
      // and yields packets it can rebuild.
      if (flag == kTypeData) kcp.Input(d.subspan(kFecHeaderSizePlus2), ack_nodelay);
      if (dec) {
        for (auto& r : dec->Decode(d)) kcp.Input(r, ack_nodelay);
      }
    } else {
      kcp.Input(d, ack_nodelay);
    }
    if (kcp.Readable() > 0) readable.NotifyAll();
    // Acknowledgements in the datagram may have made room in the send window.
    if (kcp.WaitSnd() < kcp.SndWnd()) writable.NotifyAll();
    Kick();
  }

  // Moves the update timer to when KCP next needs it.
  void Kick() {
    if (closed) return;
    const auto now = NowMs();
    const auto at = kcp.Check(now);
    // The signed difference stays right across the wrap: `at` 5 and `now` 4294967290 give 11 ms.
    const auto wait = std::chrono::milliseconds(static_cast<std::int32_t>(at - now));
    const auto when = std::chrono::steady_clock::now() + wait;
    // An earlier expiry is left alone, since the loop asks KCP again when it fires. Setting a new
    // one cancels the pending wait, which `UpdateLoop` takes as a sign to wait again.
    if (timer_armed && timer.expiry() <= when) return;
    timer.expires_at(when);
    if (!timer_armed) {
      timer_armed = true;
      asio::co_spawn(ex, UpdateLoop(shared_from_this()), asio::detached);
    }
  }

  // Holds the core until `Close` sets `closed` and cancels the timer; `Fail` alone does not end
  // it.
  static Task<void> UpdateLoop(std::shared_ptr<SessionCore> self) {
    while (!self->closed) {
      auto [ec] = co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed) break;
      // A cancelled wait whose new expiry has already passed falls through to the update instead
      // of waiting once more.
      if (ec && std::chrono::steady_clock::now() < self->timer.expiry()) continue;  // moved earlier or later
      self->kcp.Update(NowMs());
      if (self->kcp.WaitSnd() < self->kcp.SndWnd()) self->writable.NotifyAll();
      const auto now = NowMs();
      const auto at = self->kcp.Check(now);
      self->timer.expires_after(std::chrono::milliseconds(static_cast<std::int32_t>(at - now)));
    }
    self->timer_armed = false;
  }

  // The client's own socket: read until it fails or the session closes.
  static Task<void> ReadLoop(std::shared_ptr<SessionCore> self) {
    std::vector<std::byte> buf(65536);
    auto pc = self->sender->Shared();
    while (!self->closed) {
      auto got = co_await pc->ReadFrom(buf);
      if (self->closed) break;
      if (!got) {
        self->Fail(got.error());
        break;
      }
      auto data = std::span(buf).first(got->size);
      if (self->crypt) {
        data = OpenPacket(*self->crypt, data);
        // An empty result means the datagram did not pass the cipher check; it is dropped and the
        // session goes on.
        if (data.empty()) continue;
      }
      self->Input(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
  }

  // Keeps the first error and wakes all waiters, but leaves the session open: `Read` can still
  // hand out what KCP has ready, while `Write` fails.
  void Fail(const Error& e) {
    if (!err) err = e;
    broken = true;
    readable.NotifyAll();
    writable.NotifyAll();
  }

  // Runs once; later calls return at the flag. The update loop ends here, so data not yet
  // acknowledged is not resent.
  void Close() {
    if (closed) return;
    closed = true;
    broken = true;
    readable.NotifyAll();
    writable.NotifyAll();
    timer.cancel();
    if (on_close) on_close();
    // Set only for dialled sessions; a listener's sessions share one socket and must leave it
    // open. Closing it also ends the read that `ReadLoop` is waiting in.
    if (owns_socket) (void)sender->Conn().Close();
  }

  asio::any_io_executor ex;
  std::shared_ptr<Sender> sender;
  net::Addr remote;
  std::optional<asio::ip::udp::endpoint> endpoint;
  CryptPtr crypt;
  std::optional<FecEncoder> enc;
  std::optional<FecDecoder> dec;
  std::size_t header = 0;
  Kcp kcp;
  asio::steady_timer timer;
  // True while an `UpdateLoop` exists, so that there is at most one.
  bool timer_armed = false;
  net::deadline::Notifier readable, writable;
  net::deadline::PipeDeadline read_dl, write_dl;
  bool ack_nodelay = false;
  // `closed` means this side called `Close`; `broken` is also set by a failure.
  bool closed = false, broken = false, owns_socket = false;
  std::optional<Error> err;
  std::function<void()> on_close;
  std::vector<std::uint8_t> scratch;
};

Session::Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
Session::~Session() { (void)Close(); }

void Session::Configure(const SessionOptions& options) { core_->Configure(options); }

bool Session::Broken() const { return core_->broken || core_->sender->Failed(); }

Task<Result<std::size_t>> Session::Read(std::span<std::byte> into) {
  // The local reference keeps the core alive while parked, even if the `Session` is destroyed
  // meanwhile.
  auto core = core_;
  auto& c = *core;
  if (into.empty()) co_return 0;
  while (true) {
    // Checked before the end states and the deadline, so data that arrived earlier is still
    // delivered.
    if (c.kcp.Readable() > 0) {
      const std::size_t n = c.kcp.Recv(std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size()));
      co_return n;
    }
    if (c.closed) co_return Fail(c.err ? *c.err : net::ErrClosed);
    if (c.broken) co_return Fail(c.err ? *c.err : ErrSessionBroken);
    if (c.read_dl.Raised()) co_return Fail(net::ErrDeadlineExceeded);
    // A wake is only a hint: the loop checks everything again, as another reader may have taken
    // the data.
    net::deadline::Parker p(c.ex, {&c.readable, &c.read_dl.OnRaise()});
    co_await p.Park();
  }
}

Task<Result<std::size_t>> Session::Write(std::span<const std::byte> from) {
  auto core = core_;
  auto& c = *core;
  while (true) {
    if (c.closed) co_return Fail(net::ErrClosed);
    if (c.broken) co_return Fail(c.err ? *c.err : ErrSessionBroken);
    if (c.write_dl.Raised()) co_return Fail(net::ErrDeadlineExceeded);
    // The window is checked before the write, not after, and the buffer is taken whole. With a
    // window of 128 and 127 segments waiting, a write of ten more is accepted, and the next one
    // waits until the count is below 128.
    if (c.kcp.WaitSnd() < c.kcp.SndWnd()) {
      c.kcp.Send(std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()));
      c.kcp.SetNow(NowMs());
      // Sends now instead of at the next timer update; `Kick` then sets the timer for what KCP
      // needs next.
      c.kcp.Flush();
      c.Kick();
      co_return from.size();
    }
    net::deadline::Parker p(c.ex, {&c.writable, &c.write_dl.OnRaise()});
    co_await p.Park();
  }
}

Result<void> Session::Close() {
  if (!core_ || core_->closed) return {};
  core_->Close();
  return {};
}

net::Addr Session::LocalAddr() const { return core_->sender->Conn().LocalAddr(); }
net::Addr Session::RemoteAddr() const { return core_->remote; }
Result<void> Session::SetDeadline(net::Deadline at) {
  core_->read_dl.Set(at);
  core_->write_dl.Set(at);
  return {};
}
Result<void> Session::SetReadDeadline(net::Deadline at) {
  core_->read_dl.Set(at);
  return {};
}
Result<void> Session::SetWriteDeadline(net::Deadline at) {
  core_->write_dl.Set(at);
  return {};
}

// The session takes over `pc` and closes it when it is closed or destroyed. Options are applied
// before the read and update tasks start.
std::unique_ptr<Session> DialSession(const asio::any_io_executor& ex, net::PacketConnPtr pc, net::Addr remote,
                                     std::uint32_t conv, CryptPtr crypt, int data_shards, int parity_shards,
                                     const SessionOptions& options) {
  auto sender = std::make_shared<Sender>(ex, std::shared_ptr<net::PacketConn>(std::move(pc)));
  auto core = std::make_shared<SessionCore>(ex, std::move(sender), std::move(remote), conv, std::move(crypt),
                                            data_shards, parity_shards);
  core->owns_socket = true;
  core->Configure(options);
  asio::co_spawn(ex, SessionCore::ReadLoop(core), asio::detached);
  core->Kick();
  return std::make_unique<Session>(std::move(core));
}

// Best effort: other kinds of connection are skipped, and an option the socket refuses is ignored.
void TuneSocket(net::PacketConn& pc, int dscp, int sockbuf) {
  auto* udp = dynamic_cast<net::socket::UdpConn*>(&pc);
  if (udp == nullptr) return;
  const int fd = udp->NativeHandle();
  if (fd < 0) return;
  if (dscp > 0) {
    // DSCP is the upper six bits of the byte: 46 becomes 184. Both the IPv4 and IPv6 options are
    // tried, as the socket's family is not checked.
    const int tos = dscp << 2;
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  }
  if (sockbuf > 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
  }
}

// `sender_` moves from `pc`, so the header must declare `pc_` before it.
Listener::Listener(const asio::any_io_executor& ex, std::shared_ptr<net::PacketConn> pc, CryptPtr crypt, int ds,
                   int ps)
    : ex_(ex),
      pc_(pc),
      sender_(std::make_shared<Sender>(ex, std::move(pc))),
      crypt_(std::move(crypt)),
      data_shards_(ds),
      parity_shards_(ps) {}

Listener::~Listener() { Close(); }

std::shared_ptr<Listener> Listener::Start(const asio::any_io_executor& ex, std::shared_ptr<net::PacketConn> pc,
                                          CryptPtr crypt, int data_shards, int parity_shards) {
  std::shared_ptr<Listener> l(new Listener(ex, std::move(pc), std::move(crypt), data_shards, parity_shards));
  asio::co_spawn(ex, ReadLoop(l), asio::detached);
  return l;
}

// Leaves the socket open. `ReadLoop` sees the flag only when its pending read returns; it then
// drops that datagram and fails the remaining sessions.
void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  accept_ready_.NotifyAll();
}

Task<Result<std::unique_ptr<Session>>> Listener::Accept() {
  auto self = shared_from_this();
  while (true) {
    // Sessions already queued are handed out before an error or the close is reported.
    if (!accepts_.empty()) {
      auto core = std::move(accepts_.front());
      accepts_.pop_front();
      if (core->closed) continue;
      co_return std::make_unique<Session>(std::move(core));
    }
    if (err_) co_return Fail(*err_);
    if (closed_) co_return Fail(net::ErrClosed);
    net::deadline::Parker p(ex_, {&accept_ready_});
    co_await p.Park();
  }
}

Task<void> Listener::ReadLoop(std::shared_ptr<Listener> self) {
  Listener& l = *self;
  std::vector<std::byte> buf(65536);
  while (!l.closed_) {
    auto got = co_await l.pc_->ReadFrom(buf);
    if (l.closed_) break;
    if (!got) {
      // A closed socket ends the listener; other read errors (an ICMP
      // refusal from one peer) do not.
      if (got.error().Is(net::ErrClosed)) {
        l.err_ = got.error();
        l.accept_ready_.NotifyAll();
        break;
      }
      continue;
    }
    auto data = std::span(buf).first(got->size);
    if (l.crypt_) {
      data = OpenPacket(*l.crypt_, data);
      if (data.empty()) continue;
    }
    if (data.size() < kKcpOverhead) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    // One session per source address and port; the conversation number is not part of the key.
    const std::string key = got->from.String();
    auto it = l.sessions_.find(key);
    // The map holds weak references, so it does not keep a session alive; until `Accept` takes it,
    // `accepts_` does.
    std::shared_ptr<SessionCore> core = it == l.sessions_.end() ? nullptr : it->second.lock();
    if (!core || core->closed) {
      if (l.accepts_.size() >= 128) continue;  // the owner is behind: let the peer retry
      // The conversation comes from a data packet's KCP header; a packet
      // that carries none (parity) waits for the next.
      const std::uint16_t flag = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
      std::uint32_t conv = 0;
      std::size_t at = 0;
      if (flag == kTypeData) {
        if (data.size() < kFecHeaderSizePlus2 + kKcpOverhead) continue;
        at = kFecHeaderSizePlus2;
      } else if (flag == kTypeParity) {
        continue;
      }
      // Little-endian: 78 56 34 12 gives 0x12345678.
      for (int i = 0; i < 4; ++i) conv |= std::uint32_t{bytes[at + i]} << (8 * i);
      // Runs with the constructor's settings until the acceptor calls `Configure`. Each session
      // gets its own clone of the cipher.
      core = std::make_shared<SessionCore>(l.ex_, l.sender_, got->from, conv, l.crypt_ ? l.crypt_->Clone() : nullptr,
                                           l.data_shards_, l.parity_shards_);
      // A strong reference would form a cycle through `accepts_` and keep the listener alive as
      // long as its sessions.
      std::weak_ptr<Listener> weak = self;
      core->on_close = [weak, key, raw = core.get()] {
        auto ls = weak.lock();
        if (!ls) return;
        auto found = ls->sessions_.find(key);
        if (found != ls->sessions_.end()) {
          auto held = found->second.lock();
          // The entry may by now belong to a newer session from the same address, which must stay.
          if (!held || held.get() == raw) ls->sessions_.erase(found);
        }
      };
      l.sessions_[key] = core;
      l.accepts_.push_back(core);
      l.accept_ready_.NotifyAll();
    }
    // The datagram that opened the session is also its first input.
    core->Input(std::span(bytes, data.size()));
  }
  // Without the socket no session can go on.
  std::vector<std::shared_ptr<SessionCore>> open;
  for (auto& [_, w] : l.sessions_)
    if (auto c = w.lock()) open.push_back(std::move(c));
  for (auto& c : open) {
    // The map is cleared below, so a later `Close` of the session has nothing to remove.
    c->on_close = nullptr;
    c->Fail(l.err_ ? *l.err_ : net::ErrClosed);
  }
  l.sessions_.clear();
}

}  // namespace zentra::transport::kcptun
