/*
 * Carries TCP and UDP through a tunnel as raw IP packets in user space: Input takes the packets
 * that arrive, and a callback given at construction takes those to send. UDP has its own sockets
 * here, and TCP runs either on lwIP or on the connection type in tcp.h, chosen when a Netstack is
 * built. Received data and state changes cancel a timer on which a reader or writer coroutine
 * sleeps, and the coroutine then checks its conditions again. One process-wide thread runs lwIP
 * and its timers. The tables, queues and lwIP state have no lock, so calls that touch them belong
 * on that thread. Start must succeed before Input or DialTcp do any work, and Close is final.
 */
#include "transport/wireguard/netstack.h"

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/coro/owned.h"
#include "common/ippacket/fragmentation.h"
#include "common/ippacket/packet.h"
#include "common/ippacket/reassembly.h"
#include "transport/wireguard/tcp.h"

namespace zentra::transport::wireguard {

namespace netip = common::netip;
namespace net = common::net;

// ---- the stack thread

struct StackThread::Impl {
  asio::io_context io{1};
  // Keeps run() from returning while nothing is pending, so the thread stays up between tunnels.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::steady_timer timer{io};
  std::thread thread;
  // Written by the new thread and read by others in Here(), hence atomic. The default value means
  // the thread has not started yet.
  std::atomic<std::thread::id> id{};

  // lwIP's own timers (retransmission, delayed ACKs, reassembly), checked
  // at least every 100 ms.
  void Arm() {
    // Runs whatever lwIP has due, then sleeps until its next timer. The 100 ms cap matters because
    // packet handling can start an earlier lwIP timer while this wait is already running, and
    // because lwIP reports a huge sleep time when it has no timer at all. A result of 0 becomes 1
    // ms so that the loop does not spin.
    sys_check_timeouts();
    u32_t ms = sys_timeouts_sleeptime();
    if (ms > 100) ms = 100;
    timer.expires_after(std::chrono::milliseconds(ms == 0 ? 1 : ms));
    // The error code is ignored on purpose of the loop: however the wait ends, Arm runs again, so
    // the chain of timers does not break.
    timer.async_wait([this](const boost::system::error_code&) { Arm(); });
  }
};

// Returns once the thread has published its id, so Here() is valid from then on. lwip_init may
// still be running at that point, but handlers posted to the executor wait for run(), which comes
// after it.
StackThread::StackThread() : impl_(new Impl) {
  impl_->thread = std::thread([this] {
    impl_->id = std::this_thread::get_id();
    lwip_init();
    impl_->Arm();
    impl_->io.run();
  });
  while (impl_->id.load() == std::thread::id{}) std::this_thread::yield();
}

StackThread& StackThread::Get() {
  // Lives for the whole process, as the engine's pools do.
  static StackThread* t = new StackThread();
  return *t;
}

asio::any_io_executor StackThread::Executor() { return impl_->io.get_executor(); }
bool StackThread::Here() const { return std::this_thread::get_id() == impl_->id.load(); }

// ---- which TCP

namespace {
// The environment is read once, on first use. Only the exact value "lwip" selects lwIP; an unset
// variable or any other text gives kOwn.
std::atomic<TcpStack>& TcpStackSetting() {
  static std::atomic<TcpStack> s{[] {
    const char* v = std::getenv("ZENTRA_WIREGUARD_TCP");
    return v != nullptr && std::string_view(v) == "lwip" ? TcpStack::kLwip : TcpStack::kOwn;
  }()};
  return s;
}
}  // namespace

// Affects only stacks built afterwards, because the Netstack constructor copies the setting. An
// existing tunnel keeps the TCP it began with.
void SetTcpStack(TcpStack s) { TcpStackSetting().store(s); }
TcpStack CurrentTcpStack() { return TcpStackSetting().load(); }

// ---- helpers

namespace {

ip_addr_t ToLwip(const netip::Addr& a) {
  ip_addr_t out{};
  if (a.Is4()) {
    const auto b = a.As4();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    out.type = IPADDR_TYPE_V6;
    // Both sides hold the address in network byte order, so the 16 bytes are copied without
    // swapping.
    std::memcpy(ip_2_ip6(&out)->addr, a.As16().data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

Error LwipError(err_t e) {
  switch (e) {
    case ERR_RST:
      return Error("connection reset by peer");
    case ERR_ABRT:
      return Error("connection aborted");
    case ERR_CLSD:
      return Error("connection closed");
    case ERR_TIMEOUT:
      return Error("i/o timeout");
    default:
      return Error(std::string("network stack error: ") + lwip_strerr(e));
  }
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The Internet checksum over `parts`, folded.
std::uint16_t InetChecksum(std::initializer_list<Bytes> parts) {
  std::uint64_t sum = 0;
  bool odd = false;
  for (auto part : parts) {
    for (std::uint8_t b : part) {
      // The bytes are paired into big-endian words, and `odd` carries over from one part to the
      // next, so a part of odd length does not shift the pairing. For example {0x45, 0x00} and
      // {0x01} sum to 0x4500 + 0x0100 = 0x4600, and the result is 0xb9ff. The last byte of an odd
      // total counts as if a zero followed it.
      sum += odd ? b : std::uint32_t(b) << 8;
      odd = !odd;
    }
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Turns "no deadline" into the latest possible time, so the result can be given to a timer or
// compared with std::min.
net::Deadline Soonest(net::Deadline a) { return a == net::kNoDeadline ? net::Deadline::max() : a; }

}  // namespace

// ---- the stack of one tunnel

class UdpSock;
struct OwnTcp;

// The state of one tunnel, held by shared_ptr so that a suspended dial can keep it alive. Sockets
// and connections point back to it weakly, so they do not prolong its life.
struct Netstack::Impl : std::enable_shared_from_this<Impl> {
  struct netif nif {};
  // `added` is true while lwIP holds `nif`, and `closed` never goes back to false. Packets are
  // accepted only with `added` set and `closed` clear.
  bool added = false;
  bool closed = false;
  netip::Addr v4, v6;
  int mtu = 1408;
  std::function<void(Bytes)> output;
  std::vector<std::uint8_t> out_buf;
  // Bare pointers: each socket removes itself in Shut, which its destructor also calls, so an
  // entry does not outlast its socket.
  std::unordered_map<std::uint16_t, UdpSock*> udp;
  std::uint16_t next_port = 0;
  // Fragments of UDP datagrams for our own sockets, until they are whole.
  common::ippacket::Reassembler fragments;
  // The identification of the next datagram we send in fragments (IPv4
  // takes its low 16 bits), and the buffer each fragment is cut into.
  std::uint32_t next_fragment_id = 0;
  std::vector<std::byte> fragment_buf;
  // Weak, because the TcpConn owns the state; the list exists so that Close can reach the open
  // lwIP connections.
  std::vector<std::weak_ptr<struct TcpState>> tcp;
  TcpStack tcp_stack = TcpStack::kOwn;
  // Our own TCP's connections by local port, until they finish.
  std::unordered_map<std::uint16_t, std::shared_ptr<OwnTcp>> own;
  std::uint16_t next_tcp_port = 0;

  std::uint16_t NewTcpPort() {
    // The range 49152 to 65535 holds 16384 ports, so this many steps tries each of them once,
    // starting after the last one given out. 65535 is followed by 49152. A result of 0 means all
    // are taken.
    for (int i = 0; i < 16384; ++i) {
      next_tcp_port = static_cast<std::uint16_t>(next_tcp_port < 49152 || next_tcp_port == 65535 ? 49152 : next_tcp_port + 1);
      if (!own.contains(next_tcp_port)) return next_tcp_port;
    }
    return 0;
  }

  static err_t Init(struct netif* n) {
    auto* self = static_cast<Impl*>(n->state);
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->mtu = static_cast<u16_t>(self->mtu);
    n->mtu6 = static_cast<u16_t>(self->mtu);
    n->output = &Impl::Out4;
    n->output_ip6 = &Impl::Out6;
    // No link-layer flags: packets leave as bare IP, with no ARP or Ethernet header.
    n->flags = 0;
    return ERR_OK;
  }
  static err_t Out(struct netif* n, struct pbuf* p) {
    auto* self = static_cast<Impl*>(n->state);
    // Reports success although the packet is dropped. To lwIP this looks like loss on the way,
    // which TCP already copes with.
    if (self->closed || !self->output) return ERR_OK;
    // A packet in one piece is passed on without a copy. A chain is first joined in `out_buf`,
    // which the next chained packet overwrites, so `output` must be done with the bytes, or have
    // copied them, when it returns.
    if (p->next == nullptr) {
      self->output(Bytes(static_cast<const std::uint8_t*>(p->payload), p->len));
      return ERR_OK;
    }
    self->out_buf.resize(p->tot_len);
    pbuf_copy_partial(p, self->out_buf.data(), p->tot_len, 0);
    self->output(self->out_buf);
    return ERR_OK;
  }
  static err_t Out4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return Out(n, p); }
  static err_t Out6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return Out(n, p); }

  std::uint16_t NewPort() {
    for (int i = 0; i < 65536; ++i) {
      // Adding 1 to 65535 wraps to 0 in 16 bits, which the next line turns back into 49152. As in
      // NewTcpPort, 0 is returned only when no port is free.
      next_port = static_cast<std::uint16_t>(next_port < 49152 ? 49152 : next_port + 1);
      if (next_port == 0) next_port = 49152;
      if (!udp.contains(next_port)) return next_port;
    }
    return 0;
  }
};

// ---- TCP over lwIP

struct TcpState {
  // The state of one lwIP connection, shared by its TcpConn, any Read or Write still suspended,
  // and lwIP's callbacks. lwIP itself holds only a bare pointer to it, so that link must be cut
  // before the state is freed.
  explicit TcpState(const asio::any_io_executor& ex) : rd(ex), wr(ex) {}
  tcp_pcb* pcb = nullptr;
  std::deque<pbuf*> rx;
  // How many bytes of the front buffer in `rx` have already been read.
  std::size_t rx_off = 0;
  bool connected = false;
  bool eof = false;
  bool closed = false;
  std::optional<Error> err;
  asio::steady_timer rd, wr;
  net::Deadline read_deadline{}, write_deadline{};

  void WakeAll() {
    rd.cancel();
    wr.cancel();
  }
  void Detach() {
    if (pcb == nullptr) return;
    // After tcp_close lwIP may keep the pcb for a while to finish the exchange, and tcp_abort
    // calls the error callback. Without clearing these, either could reach a state that is being
    // torn down or is already gone.
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
  }
  void Shut() {
    if (closed) return;
    closed = true;
    // Buffers not yet read belong to us and must be freed here. Their bytes were never reported
    // with tcp_recved, which makes lwIP reset an established connection rather than close it
    // quietly.
    for (pbuf* p : rx) pbuf_free(p);
    rx.clear();
    if (pcb != nullptr) {
      Detach();
      // tcp_close can fail for lack of memory and then leaves the pcb alive, so abort is the
      // fallback. Either way the pcb is no longer ours, hence the null.
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      pcb = nullptr;
    }
    WakeAll();
  }

  // lwIP passes a null buffer when the peer has closed its sending side. Returning ERR_OK takes
  // ownership of `p`, so it must be queued or freed.
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* st = static_cast<TcpState*>(arg);
    if (st == nullptr) {
      if (p != nullptr) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
      }
      return ERR_OK;
    }
    if (p == nullptr) {
      st->eof = true;
    } else {
      st->rx.push_back(p);  // acknowledged to the window only once read
    }
    st->rd.cancel();
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    if (auto* st = static_cast<TcpState*>(arg)) st->wr.cancel();
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t e) {
    auto* st = static_cast<TcpState*>(arg);
    if (st == nullptr) return;
    st->pcb = nullptr;  // lwIP has freed it
    // A reset before the handshake completes is the peer's answer to the SYN, so it is reported as
    // a refusal. The same reset later reads "connection reset by peer".
    st->err = st->connected || e != ERR_RST ? LwipError(e) : Error("connection refused");
    st->WakeAll();
  }
  static err_t OnConnected(void* arg, tcp_pcb*, err_t) {
    if (auto* st = static_cast<TcpState*>(arg)) {
      st->connected = true;
      st->wr.cancel();
    }
    return ERR_OK;
  }
};

namespace {

// What the connections of the two TCP forms share: their state (with its
// timers `rd`, `wr` and its deadlines), the addresses and the deadline
// setters, which wake the waiting reader and writer.
template <class State>
class StreamConnOf : public net::Conn, public net::HalfCloser {
 public:
  StreamConnOf(std::shared_ptr<State> st, net::Addr local, net::Addr remote)
      : st_(std::move(st)), local_(std::move(local)), remote_(std::move(remote)) {}

  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(net::Deadline at) override {
    // Waking the waiters is what makes a new deadline take effect: each loop checks the time again
    // and sets its timer anew. A deadline already past thus ends a pending call.
    st_->read_deadline = st_->write_deadline = at;
    st_->rd.cancel();
    st_->wr.cancel();
    return {};
  }
  Result<void> SetReadDeadline(net::Deadline at) override {
    st_->read_deadline = at;
    st_->rd.cancel();
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline at) override {
    st_->write_deadline = at;
    st_->wr.cancel();
    return {};
  }

 protected:
  std::shared_ptr<State> st_;

 private:
  net::Addr local_, remote_;
};

class TcpConn final : public StreamConnOf<TcpState> {
 public:
  using StreamConnOf::StreamConnOf;
  ~TcpConn() override { st_->Shut(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    // The copy keeps the state alive if the TcpConn is destroyed while this coroutine waits. It
    // then wakes, sees `closed` and ends.
    auto st = st_;
    for (;;) {
      if (st->closed) co_return Fail(net::ErrClosed);
      // Buffered data comes before end of stream and errors, so what arrived ahead of a close or
      // reset can still be read.
      if (!st->rx.empty()) {
        std::size_t n = 0;
        // Fills the caller's buffer across queue entries. With two buffers of 1000 bytes and room
        // for 1500, the first is freed, 500 bytes come from the second, and `rx_off` stays at 500
        // for the next call.
        while (n < into.size() && !st->rx.empty()) {
          pbuf* p = st->rx.front();
          const std::size_t left = p->tot_len - st->rx_off;
          const std::size_t take = std::min(left, into.size() - n);
          pbuf_copy_partial(p, into.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(st->rx_off));
          n += take;
          st->rx_off += take;
          if (st->rx_off == p->tot_len) {
            pbuf_free(p);
            st->rx.pop_front();
            st->rx_off = 0;
          }
        }
        // Only now does the receive window open again, so a slow reader holds the sender back.
        // tcp_recved takes a 16-bit count, hence the chunks. After an error the pcb is gone and
        // there is no window to open.
        if (st->pcb != nullptr) {
          for (std::size_t left = n; left > 0;) {
            const auto chunk = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
            tcp_recved(st->pcb, chunk);
            left -= chunk;
          }
        }
        co_return n;
      }
      if (st->eof) co_return Fail(net::ErrEof);
      if (st->err) co_return Fail(*st->err);
      if (st->read_deadline != net::kNoDeadline && net::Clock::now() >= st->read_deadline)
        co_return Fail(net::ErrDeadlineExceeded);
      // Nothing suspends between the checks above and this wait, so a callback on the same thread
      // cannot slip in between and have its wake-up lost.
      st->rd.expires_at(Soonest(st->read_deadline));
      co_await st->rd.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    auto st = st_;
    // Returns only when all of `from` is queued or something fails. A failure midway returns the
    // error alone, without the number of bytes already queued.
    std::size_t done = 0;
    while (done < from.size()) {
      if (st->closed) co_return Fail(net::ErrClosed);
      if (st->err) co_return Fail(*st->err);
      if (st->pcb == nullptr) co_return Fail(net::ErrClosed);
      if (st->write_deadline != net::kNoDeadline && net::Clock::now() >= st->write_deadline)
        co_return Fail(net::ErrDeadlineExceeded);
      const std::size_t room = std::min<std::size_t>({tcp_sndbuf(st->pcb), from.size() - done, 0xffff});
      // Starting from ERR_MEM sends a full send buffer or a full segment queue down the same
      // waiting path as tcp_write running out of memory.
      err_t e = ERR_MEM;
      if (room > 0 && tcp_sndqueuelen(st->pcb) < TCP_SND_QUEUELEN)
        e = tcp_write(st->pcb, from.data() + done, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
      if (e == ERR_OK) {
        done += room;
        continue;
      }
      if (e != ERR_MEM) co_return Fail(LwipError(e));
      // Full: send what is queued and wait for acknowledgements.
      tcp_output(st->pcb);
      st->wr.expires_at(Soonest(st->write_deadline));
      co_await st->wr.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // tcp_write only queues; this sends the tail without waiting for an lwIP timer.
    if (st->pcb != nullptr) tcp_output(st->pcb);
    co_return done;
  }

  Result<void> CloseWrite() override {
    if (st_->closed || st_->pcb == nullptr) return Fail(net::ErrClosed);
    // Shuts only the sending side (receive 0, send 1), so Read goes on until the peer closes too.
    if (err_t e = tcp_shutdown(st_->pcb, 0, 1); e != ERR_OK) return Fail(LwipError(e));
    return {};
  }

  Result<void> Close() override {
    if (st_->closed) return Fail(net::ErrClosed);
    st_->Shut();
    return {};
  }
};

}  // namespace

// ---- TCP of our own

struct OwnTcp : std::enable_shared_from_this<OwnTcp> {
  // The order of the members matters: `stack`, `port`, `remote` and `remote_port` are declared
  // before `conn`, so they are set before `c` is moved into it and before the send callback copies
  // `stack`. That callback holds the tunnel weakly and drops packets once it is closed.
  OwnTcp(const asio::any_io_executor& ex, tcp::Config c, std::uint32_t iss, std::weak_ptr<Netstack::Impl> s)
      : stack(std::move(s)),
        port(c.local_port),
        remote(c.remote),
        remote_port(c.remote_port),
        conn(std::move(c), iss,
             [w = stack](Bytes p) {
               if (auto st = w.lock(); st && !st->closed && st->output) st->output(p);
             }),
        rd(ex),
        wr(ex),
        timer(ex),
        linger(ex) {}

  std::weak_ptr<Netstack::Impl> stack;
  std::uint16_t port;
  netip::Addr remote;
  std::uint16_t remote_port;
  tcp::Connection conn;
  asio::steady_timer rd, wr, timer, linger;
  // When the pending timer will fire, or max when none is set.
  tcp::TimePoint armed = tcp::TimePoint::max();
  bool closed = false;  // by the application
  net::Deadline read_deadline{}, write_deadline{};

  void Init() {
    // These capture `this` bare, which holds because `conn` is a member and cannot outlive it.
    conn.on_readable = [this] { rd.cancel(); };
    conn.on_writable = [this] { wr.cancel(); };
  }
  // After every call into the connection: the timer, and leaving the
  // stack's table once finished.
  void After() {
    if (closed && conn.Readable() > 0) conn.Abort(tcp::Clock::now());  // nobody will read it
    if (conn.Finished()) {
      timer.cancel();
      linger.cancel();
      rd.cancel();
      wr.cancel();
      if (auto s = stack.lock()) {
        auto it = s->own.find(port);
        // The identity check keeps this connection from removing another one that holds the port
        // by now. The table may own the last reference, so callers of After must hold their own
        // shared_ptr.
        if (it != s->own.end() && it->second.get() == this) s->own.erase(it);  // may free this
      }
      return;
    }
    const tcp::TimePoint next = conn.NextTimer();
    // A timer that fires too early is left alone. If it is set for 200 ms and the next event moves
    // to 500 ms, it fires at 200 ms, Tick runs, and After sets it again for 500 ms. Only an
    // earlier event replaces it; the wait it replaces ends with an error code and returns without
    // touching `armed`.
    if (next >= armed) return;
    armed = next;
    timer.expires_at(next);
    timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto self = w.lock();
      if (ec || !self) return;
      self->armed = tcp::TimePoint::max();
      self->conn.Tick(tcp::Clock::now());
      self->After();
    });
  }
  void CloseByApp() {
    if (closed) return;
    closed = true;
    // After may drop the table's reference, so this one keeps the object alive to the end of the
    // method.
    auto keep = shared_from_this();
    const auto now = tcp::Clock::now();
    // With unread data, or before the handshake is done, there is nothing to finish in order, so
    // the connection is aborted. Otherwise it closes in the normal way and stays in the tunnel's
    // table, without an owner, until it has finished.
    if (conn.Readable() > 0 || !conn.Established()) {
      conn.Abort(now);
    } else {
      conn.Shutdown(now);
      // An orphan finishing its close gets a minute, then a reset.
      linger.expires_after(std::chrono::seconds(60));
      linger.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
        auto self = w.lock();
        if (ec || !self) return;
        self->conn.Abort(tcp::Clock::now());
        self->After();
      });
    }
    rd.cancel();
    wr.cancel();
    After();
  }
};

namespace {

class OwnTcpConn final : public StreamConnOf<OwnTcp> {
 public:
  using StreamConnOf::StreamConnOf;
  // The state may outlive this object: the table keeps it while the close completes.
  ~OwnTcpConn() override { st_->CloseByApp(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    auto st = st_;
    for (;;) {
      if (st->closed) co_return Fail(net::ErrClosed);
      if (into.empty()) co_return 0;
      // Read runs before the checks for end and error, so bytes already received are handed out
      // first.
      const std::size_t n =
          st->conn.Read(MutBytes(reinterpret_cast<std::uint8_t*>(into.data()), into.size()), tcp::Clock::now());
      if (n > 0) {
        st->After();
        co_return n;
      }
      if (st->conn.ReadEof()) co_return Fail(net::ErrEof);
      if (st->conn.error()) co_return Fail(*st->conn.error());
      if (st->conn.Finished()) co_return Fail(net::ErrEof);
      if (st->read_deadline != net::kNoDeadline && net::Clock::now() >= st->read_deadline)
        co_return Fail(net::ErrDeadlineExceeded);
      st->rd.expires_at(Soonest(st->read_deadline));
      co_await st->rd.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    auto st = st_;
    std::size_t done = 0;
    while (done < from.size()) {
      if (st->closed) co_return Fail(net::ErrClosed);
      if (st->conn.error()) co_return Fail(*st->conn.error());
      if (st->conn.Finished() || st->conn.WriteShut()) co_return Fail(net::ErrClosed);
      if (st->write_deadline != net::kNoDeadline && net::Clock::now() >= st->write_deadline)
        co_return Fail(net::ErrDeadlineExceeded);
      const std::size_t n = st->conn.Write(
          Bytes(reinterpret_cast<const std::uint8_t*>(from.data()) + done, from.size() - done), tcp::Clock::now());
      st->After();
      done += n;
      // Leaves before the wait, since a finished write has no reason to sleep until the next
      // acknowledgement.
      if (done == from.size()) break;
      // The send buffer is full: wait for acknowledgements.
      st->wr.expires_at(Soonest(st->write_deadline));
      co_await st->wr.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return done;
  }

  Result<void> CloseWrite() override {
    if (st_->closed || st_->conn.Finished()) return Fail(net::ErrClosed);
    st_->conn.Shutdown(tcp::Clock::now());
    st_->After();
    return {};
  }

  Result<void> Close() override {
    if (st_->closed) return Fail(net::ErrClosed);
    st_->CloseByApp();
    return {};
  }
};

}  // namespace

// ---- UDP of our own

class UdpSock final : public net::PacketConn {
 public:
  static constexpr std::size_t kQueue = 1024;

  // `stack` is weak and the tunnel's table holds only a bare pointer back, so neither keeps the
  // other alive. A socket that outlives its tunnel fails with ErrClosed.
  UdpSock(const asio::any_io_executor& ex, std::weak_ptr<Netstack::Impl> stack, netip::Addr local, std::uint16_t port)
      : stack_(std::move(stack)), local_(std::move(local)), port_(port), rd_(ex) {}
  ~UdpSock() override { Shut(); }

  void Deliver(Bytes payload, netip::AddrPort from) {
    if (closed_ || queue_.size() >= kQueue) return;  // datagrams: drop rather than grow
    // The payload is copied because it points into the caller's packet, which is not ours after
    // the call.
    queue_.push_back({std::vector<std::uint8_t>(payload.begin(), payload.end()), std::move(from)});
    rd_.cancel();
  }
  void Shut() {
    if (closed_) return;
    closed_ = true;
    if (auto s = stack_.lock()) s->udp.erase(port_);
    rd_.cancel();
  }

  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosed);
      if (!queue_.empty()) {
        auto d = std::move(queue_.front());
        queue_.pop_front();
        // One datagram per call: whatever does not fit in `into` is lost and is not returned by
        // the next read.
        const std::size_t n = std::min(into.size(), d.data.size());
        std::memcpy(into.data(), d.data.data(), n);
        co_return net::Received{n, net::Addr{"udp", d.from.Addr().String(), d.from.Port()}};
      }
      if (read_deadline_ != net::kNoDeadline && net::Clock::now() >= read_deadline_)
        co_return Fail(net::ErrDeadlineExceeded);
      rd_.expires_at(Soonest(read_deadline_));
      co_await rd_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    co_return Send(from, to);
  }

  Result<std::size_t> Send(std::span<const std::byte> from, const net::Addr& to) {
    if (closed_) return Fail(net::ErrClosed);
    auto stack = stack_.lock();
    if (!stack || stack->closed) return Fail(net::ErrClosed);
    auto dst = netip::ParseAddr(to.host);
    if (!dst) return Fail(Error::Wrap("udp destination is not an IP address: " + dst.error().Text(), dst.error()));
    const netip::Addr d = dst->Unmap();
    // The packet carries one address family for both ends. An IPv4-mapped IPv6 destination was
    // unmapped above, so it counts as IPv4.
    if (d.Is4() != local_.Is4()) return Fail(Error("udp destination family differs from the socket's"));
    if (from.size() > (local_.Is4() ? common::ippacket::kMaxUDPPayload4 : common::ippacket::kMaxUDPPayload6))
      return Fail(Error("message too long"));
    const std::size_t udp_len = 8 + from.size();
    const std::size_t ip_len = local_.Is4() ? 20 : 40;
    const std::size_t mtu = static_cast<std::size_t>(stack->mtu);
    std::vector<std::uint8_t>& pkt = buf_;
    // Zeroing the reused buffer is needed for correctness too: the checksum fields must be zero
    // while the sums are taken, and the header fields not set below stay zero.
    pkt.assign(ip_len + udp_len, 0);
    std::uint8_t* u = pkt.data() + ip_len;
    u[0] = static_cast<std::uint8_t>(port_ >> 8);
    u[1] = static_cast<std::uint8_t>(port_);
    u[2] = static_cast<std::uint8_t>(to.port >> 8);
    u[3] = static_cast<std::uint8_t>(to.port);
    u[4] = static_cast<std::uint8_t>(udp_len >> 8);
    u[5] = static_cast<std::uint8_t>(udp_len);
    std::memcpy(u + 8, from.data(), from.size());
    const std::uint8_t len_be[4] = {0, 0, static_cast<std::uint8_t>(udp_len >> 8), static_cast<std::uint8_t>(udp_len)};
    const std::uint8_t proto[4] = {0, 0, 0, 17};
    if (local_.Is4()) {
      std::uint8_t* ip = pkt.data();
      ip[0] = 0x45;
      ip[2] = static_cast<std::uint8_t>(pkt.size() >> 8);
      ip[3] = static_cast<std::uint8_t>(pkt.size());
      // Don't-fragment on what fits, as a kernel discovering the path's
      // MTU sends; a larger datagram goes in pieces below.
      if (pkt.size() <= mtu) ip[6] = 0x40;
      ip[8] = 64;
      ip[9] = 17;
      std::memcpy(ip + 12, local_.data(), 4);
      std::memcpy(ip + 16, d.data(), 4);
      const std::uint16_t hc = InetChecksum({Bytes(ip, 20)});
      ip[10] = static_cast<std::uint8_t>(hc >> 8);
      ip[11] = static_cast<std::uint8_t>(hc);
      std::uint16_t c = InetChecksum({Bytes(ip + 12, 8), Bytes(proto + 3, 1).first(0), Bytes(proto + 2, 2),
                                      Bytes(len_be + 2, 2), Bytes(u, udp_len)});
      // In UDP a checksum of 0 means that none was computed, so a computed 0 is sent as 0xffff,
      // which is equal to it in ones' complement.
      if (c == 0) c = 0xffff;
      u[6] = static_cast<std::uint8_t>(c >> 8);
      u[7] = static_cast<std::uint8_t>(c);
    } else {
      std::uint8_t* ip = pkt.data();
      ip[0] = 0x60;
      ip[4] = static_cast<std::uint8_t>(udp_len >> 8);
      ip[5] = static_cast<std::uint8_t>(udp_len);
      ip[6] = 17;
      ip[7] = 64;
      std::memcpy(ip + 8, local_.data(), 16);
      std::memcpy(ip + 24, d.data(), 16);
      std::uint16_t c = InetChecksum({Bytes(ip + 8, 32), Bytes(len_be, 4), Bytes(proto, 4), Bytes(u, udp_len)});
      // IPv6 requires a UDP checksum, so a computed 0 must not go out as 0 here either.
      if (c == 0) c = 0xffff;
      u[6] = static_cast<std::uint8_t>(c >> 8);
      u[7] = static_cast<std::uint8_t>(c);
    }
    if (pkt.size() <= mtu) {
      stack->output(pkt);
      return from.size();
    }
    // Larger than the tunnel's MTU: IP fragments, as a kernel sends them.
    auto& out = stack->output;
    // The UDP checksum was taken over the whole datagram before it is cut, as the receiver checks
    // it after reassembly. All pieces share one identification, and the counter moves on for the
    // next datagram.
    const bool cut = common::ippacket::EmitFragmented(
        std::as_bytes(std::span(pkt)), mtu, stack->next_fragment_id++, stack->fragment_buf,
        [&out](std::span<const std::byte> f) { out(Bytes(reinterpret_cast<const std::uint8_t*>(f.data()), f.size())); });
    if (!cut) return Fail(Error("message too long"));
    return from.size();
  }

  Result<void> Close() override {
    if (closed_) return Fail(net::ErrClosed);
    Shut();
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr{"udp", local_.String(), port_}; }
  Result<void> SetDeadline(net::Deadline at) override {
    read_deadline_ = at;
    rd_.cancel();
    return {};
  }
  Result<void> SetReadDeadline(net::Deadline at) override { return SetDeadline(at); }
  // Send never waits, so a write deadline has nothing to limit.
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  struct Datagram {
    std::vector<std::uint8_t> data;
    netip::AddrPort from;
  };
  std::weak_ptr<Netstack::Impl> stack_;
  netip::Addr local_;
  std::uint16_t port_;
  asio::steady_timer rd_;
  std::deque<Datagram> queue_;
  bool closed_ = false;
  net::Deadline read_deadline_{};
  std::vector<std::uint8_t> buf_;
};

// ---- Netstack

Netstack::Netstack(std::vector<netip::Prefix> local, int mtu, std::function<void(Bytes)> output)
    : impl_(std::make_shared<Impl>()) {
  impl_->mtu = mtu > 0 ? mtu : 1408;
  impl_->output = std::move(output);
  for (const auto& p : local) {
    const auto a = p.Addr().Unmap();
    // The first address of each family becomes the tunnel's local one; later ones of that family
    // are ignored.
    if (a.Is4() && !impl_->v4.IsValid()) impl_->v4 = a;
    if (a.Is6() && !impl_->v6.IsValid()) impl_->v6 = a;
  }
  std::uint16_t r = 0;
  RandomBytes(MutBytes(reinterpret_cast<std::uint8_t*>(&r), 2));
  // Starts each tunnel at a random place in the range, so ports are not handed out from 49152
  // every time. The result is at most 65151, and NewPort moves on by one before its first use.
  impl_->next_port = static_cast<std::uint16_t>(49152 + r % 16000);
  impl_->next_tcp_port = static_cast<std::uint16_t>(49152 + (r >> 3) % 16000);
  RandomBytes(MutBytes(reinterpret_cast<std::uint8_t*>(&impl_->next_fragment_id), sizeof impl_->next_fragment_id));
  impl_->tcp_stack = CurrentTcpStack();
}

Netstack::~Netstack() { Close(); }

Result<void> Netstack::Start() {
  Impl& s = *impl_;
  if (s.added) return {};
  if (s.closed) return Fail(net::ErrClosed);
  ip4_addr_t a4{}, mask{}, gw{};
  if (s.v4.IsValid()) {
    const auto b = s.v4.As4();
    IP4_ADDR(&a4, b[0], b[1], b[2], b[3]);
    // A full mask, so that no other address counts as being on this interface's own subnet.
    IP4_ADDR(&mask, 255, 255, 255, 255);
  }
  // ip_input fits because incoming packets start at the IP header, without a link layer. lwIP
  // keeps a pointer to `nif` until netif_remove, so Impl must stay in place until then.
  if (netif_add(&s.nif, &a4, &mask, &gw, &s, &Impl::Init, ip_input) == nullptr)
    return Fail(Error("network stack: cannot add the interface"));
  s.added = true;
  if (s.v6.IsValid()) {
    ip_addr_t a6 = ToLwip(s.v6);
    s8_t idx = -1;
    if (netif_add_ip6_address(&s.nif, ip_2_ip6(&a6), &idx) != ERR_OK)
      return Fail(Error("network stack: cannot add the IPv6 address"));
    // lwIP adds the address as tentative; marking it preferred makes it usable at once, with no
    // duplicate address detection.
    netif_ip6_addr_set_state(&s.nif, idx, IP6_ADDR_PREFERRED);
  }
  // lwIP routes only through an interface that has both its link and itself up.
  netif_set_link_up(&s.nif);
  netif_set_up(&s.nif);
  s.nif.rs_count = 0;  // nothing to solicit: the tunnel has no routers
  return {};
}

void Netstack::Close() {
  Impl& s = *impl_;
  if (s.closed) return;
  // Set before anything is torn down: Out and the callback of OwnTcp check it, so segments
  // produced by the closes below are dropped and do not reach `output`.
  s.closed = true;
  for (auto& w : s.tcp)
    if (auto st = w.lock()) st->Shut();
  s.tcp.clear();
  // Moved out first, so nothing called during the loop can erase an entry from the table being
  // walked. Cancelling `rd` and `wr` wakes pending calls and dials.
  auto own = std::move(s.own);
  s.own.clear();
  for (auto& [port, st] : own) {
    st->conn.Abort(tcp::Clock::now());
    st->rd.cancel();
    st->wr.cancel();
    st->timer.cancel();
    st->linger.cancel();
  }
  // A copy, because Shut erases the socket from `s.udp` and would invalidate the iteration.
  auto socks = s.udp;
  for (auto& [port, sock] : socks) sock->Shut();
  if (s.added) netif_remove(&s.nif);
  s.added = false;
}

namespace {

// A UDP datagram (from its header on, `n` bytes) for one of our own
// sockets: false when no socket of ours has its port.
bool DeliverUdp(Netstack::Impl& s, const netip::Addr& src, const std::uint8_t* u, std::size_t n) {
  if (n < 8) return false;
  const std::size_t ulen = Be16(u + 4);
  // The UDP length covers its 8-byte header. One longer than the bytes at hand is refused, and
  // bytes beyond it are left out of the payload: with n = 40 and a length of 20, 12 bytes are
  // delivered.
  if (ulen < 8 || ulen > n) return false;
  auto it = s.udp.find(Be16(u + 2));
  if (it == s.udp.end()) return false;
  it->second->Deliver(Bytes(u + 8, ulen - 8), netip::AddrPort(src, Be16(u)));
  return true;
}

}  // namespace

// True means the piece was taken, even when the datagram is still incomplete; false leaves the
// packet to the caller.
bool Netstack::InputUdpFragment(MutBytes p) {
  Impl& s = *impl_;
  auto piece = common::ippacket::ParseFragment(std::as_bytes(std::span(p)));
  if (!piece || piece->proto != common::ippacket::kUDP) return false;
  const auto now = std::chrono::steady_clock::now();
  s.fragments.Expire(now);
  // The completed packet goes back through Input, so it passes the same address check and port
  // lookup as one that came whole.
  if (auto whole = s.fragments.Add(*piece, now))
    Input(MutBytes(reinterpret_cast<std::uint8_t*>(whole->data()), whole->size()));
  return true;
}

void Netstack::Input(MutBytes p) {
  Impl& s = *impl_;
  if (!s.added || s.closed || p.empty()) return;
  const int version = p[0] >> 4;
  netip::Addr dst;
  std::size_t hdr = 0;
  std::uint8_t proto = 0;
  if (version == 4 && p.size() >= 20) {
    dst = netip::Addr::FromSlice(p.data() + 16, 4);
    // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and
    // options can raise it to 60.
    hdr = std::size_t(p[0] & 15) * 4;
    proto = p[9];
    if (dst != s.v4) return;
    // UDP fragments are put together here for our own sockets; other
    // fragments go to lwIP, which reassembles them; our TCP sends with
    // don't-fragment and takes none.
    if ((Be16(p.data() + 6) & 0x3fff) != 0) {
      if (proto == 6 && s.tcp_stack == TcpStack::kOwn) return;
      if (proto == 17 && InputUdpFragment(p)) return;
      // Skips the UDP and TCP lookups below: a later fragment has payload where they expect a port
      // header. The packet goes on to lwIP.
      proto = 0;
    }
  } else if (version == 6 && p.size() >= 40) {
    dst = netip::Addr::FromSlice(p.data() + 24, 16);
    hdr = 40;
    proto = p[6];
    if (dst != s.v6) return;
    // A fragment header (after any other extension headers): UDP pieces
    // are put together here, as for IPv4.
    if (proto != 6 && proto != 17 && proto != 58 && InputUdpFragment(p)) return;
  } else {
    return;
  }
  if (proto == 17 && p.size() >= hdr + 8) {
    const netip::Addr src = version == 4 ? netip::Addr::FromSlice(p.data() + 12, 4) : netip::Addr::FromSlice(p.data() + 8, 16);
    // A datagram for a port with no socket here falls through to lwIP.
    if (DeliverUdp(s, src, p.data() + hdr, p.size() - hdr)) return;
  }
  if (proto == 6 && s.tcp_stack == TcpStack::kOwn) {
    auto seg = tcp::ParseSegment(p);
    if (!seg) return;
    auto it = s.own.find(seg->dport);
    if (it == s.own.end()) return;
    // A copy of the shared_ptr, because After may remove the table's entry, and with it the last
    // other reference.
    auto st = it->second;
    // The table is keyed by local port alone, so the peer's address and port must be checked here.
    // A segment from elsewhere is dropped without an answer.
    if (seg->src != st->remote || seg->sport != st->remote_port) return;
    st->conn.Input(*seg, tcp::Clock::now());
    st->After();
    return;
  }
  if (p.size() > 0xffff) return;
  pbuf* b = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(p.size()), PBUF_RAM);
  if (b == nullptr) return;
  // lwIP gets its own copy, since it may hold the buffer after this call while `p` is the
  // caller's. When input returns ERR_OK lwIP owns `b`; on an error it is still ours to free.
  pbuf_take(b, p.data(), static_cast<u16_t>(p.size()));
  if (s.nif.input(b, &s.nif) != ERR_OK) pbuf_free(b);
}

Task<Result<net::ConnPtr>> Netstack::DialTcp(const netip::AddrPort& to, net::Deadline deadline, DialCancel cancel) {
  // Holds the tunnel's state across the waits below, even if the Netstack is destroyed in the
  // meantime.
  auto self = impl_;
  Impl& s = *self;
  const netip::Addr dst = to.Addr().Unmap();
  const netip::Addr local = dst.Is4() ? s.v4 : s.v6;
  const std::uint16_t port = to.Port();
  const std::string target = netip::AddrPort(dst, port).String();
  if (s.closed || !s.added) co_return Fail(net::ErrClosed);
  if (!local.IsValid())
    co_return Fail(Error("dial tcp " + target + ": no local address of that family in the tunnel"));
  // Our own address would loop inside lwIP, which has no thread to loop on.
  if (dst == local) co_return Fail(Error("dial tcp " + target + ": connection refused"));
  if (s.tcp_stack == TcpStack::kOwn) {
    const std::uint16_t lport = s.NewTcpPort();
    if (lport == 0) co_return Fail(Error("dial tcp " + target + ": no free local port"));
    tcp::Config c;
    c.local = local;
    c.remote = dst;
    c.local_port = lport;
    c.remote_port = port;
    // Leaves room for the IP and TCP headers, 20 + 20 bytes for IPv4 and 40 + 20 for IPv6. An MTU
    // of 1408 gives 1368 and 1348.
    c.mss = s.mtu - (dst.Is4() ? 40 : 60);
    std::uint32_t iss = 0;
    RandomBytes(MutBytes(reinterpret_cast<std::uint8_t*>(&iss), sizeof iss));
    auto st = std::make_shared<OwnTcp>(co_await asio::this_coro::executor, std::move(c), iss, self);
    st->Init();
    // Entered in the table before Open sends the first segment, so that Input can find the
    // connection when the answer comes.
    s.own[lport] = st;
    st->conn.Open(tcp::Clock::now());
    st->After();
    // Woken by `on_writable`, by a close, by the deadline or by the 50 ms poll of `cancel`; which
    // one it was does not matter, as each condition is checked again. CloseByApp aborts here
    // because the handshake is not done.
    while (!st->conn.Established()) {
      if (st->conn.error()) {
        auto e = *st->conn.error();
        st->CloseByApp();
        co_return Fail(Error("dial tcp " + target + ": " + e.Text()));
      }
      if (s.closed || st->conn.Finished()) co_return Fail(net::ErrClosed);
      if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) {
        st->CloseByApp();
        co_return Fail(Error("dial tcp " + target + ": i/o timeout"));
      }
      if (cancel && cancel->load()) {
        st->CloseByApp();
        co_return Fail(Error("dial tcp " + target + ": operation was canceled"));
      }
      st->wr.expires_at(cancel ? std::min(Soonest(deadline), net::Clock::now() + std::chrono::milliseconds(50))
                               : Soonest(deadline));
      co_await st->wr.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return net::ConnPtr(std::make_unique<OwnTcpConn>(st, net::Addr{"tcp", local.String(), lport},
                                                        net::Addr{"tcp", dst.String(), port}));
  }
  tcp_pcb* pcb = tcp_new_ip_type(dst.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) co_return Fail(Error("dial tcp " + target + ": out of memory"));
  auto st = std::make_shared<TcpState>(co_await asio::this_coro::executor);
  st->pcb = pcb;
  // Several tunnels can share the one lwIP instance, so the pcb is tied to this tunnel's
  // interface.
  tcp_bind_netif(pcb, &s.nif);
  const ip_addr_t lip = ToLwip(local);
  // Port 0 lets lwIP choose the local port, which is read back once connected.
  if (err_t e = tcp_bind(pcb, &lip, 0); e != ERR_OK) {
    tcp_abort(pcb);
    co_return Fail(Error::Wrap("dial tcp " + target + ": " + LwipError(e).Text(), LwipError(e)));
  }
  tcp_nagle_disable(pcb);
  tcp_arg(pcb, st.get());
  tcp_recv(pcb, &TcpState::OnRecv);
  tcp_sent(pcb, &TcpState::OnSent);
  tcp_err(pcb, &TcpState::OnErr);
  const ip_addr_t rip = ToLwip(dst);
  if (err_t e = tcp_connect(pcb, &rip, port, &TcpState::OnConnected); e != ERR_OK) {
    // Detached first, so that tcp_abort does not call OnErr on the state.
    st->Detach();
    tcp_abort(pcb);
    co_return Fail(Error("dial tcp " + target + ": " + LwipError(e).Text()));
  }
  // Drops entries of connections that are gone, so the list does not grow with every dial.
  s.tcp.erase(std::remove_if(s.tcp.begin(), s.tcp.end(), [](auto& w) { return w.expired(); }), s.tcp.end());
  s.tcp.push_back(st);
  while (!st->connected) {
    if (st->err) co_return Fail(Error("dial tcp " + target + ": " + st->err->Text()));
    if (st->closed) co_return Fail(net::ErrClosed);
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) {
      st->Shut();
      co_return Fail(Error("dial tcp " + target + ": i/o timeout"));
    }
    if (cancel && cancel->load()) {
      st->Shut();
      co_return Fail(Error("dial tcp " + target + ": operation was canceled"));
    }
    // A cancellable dial looks at its flag every 50 ms.
    st->wr.expires_at(cancel ? std::min(Soonest(deadline), net::Clock::now() + std::chrono::milliseconds(50))
                             : Soonest(deadline));
    co_await st->wr.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // lwIP takes the peer's MSS as it is once connected (its check against
  // the MTU finds no route through this interface); segments past the MTU
  // would leave in IP fragments.
  if (st->pcb != nullptr)
    st->pcb->mss = static_cast<u16_t>(std::min<int>(st->pcb->mss, s.mtu - (dst.Is4() ? 40 : 60)));
  // The connection may have failed between the handshake and this point. The port is then 0, and
  // the error stays in the state for the first Read or Write to report.
  std::uint16_t lport = st->pcb != nullptr ? st->pcb->local_port : 0;
  co_return net::ConnPtr(std::make_unique<TcpConn>(st, net::Addr{"tcp", local.String(), lport},
                                                   net::Addr{"tcp", dst.String(), port}));
}

Result<net::PacketConnPtr> Netstack::ListenUdp(const netip::AddrPort& to) {
  Impl& s = *impl_;
  if (s.closed) return Fail(net::ErrClosed);
  // Only the family of `to` is used. The socket is not tied to that peer and may send to, and
  // receive from, any address of the family.
  const netip::Addr local = to.Addr().Unmap().Is4() ? s.v4 : s.v6;
  if (!local.IsValid()) return Fail(Error("listen udp: no local address of that family in the tunnel"));
  const std::uint16_t port = s.NewPort();
  if (port == 0) return Fail(Error("listen udp: no free port"));
  auto sock = std::make_unique<UdpSock>(StackThread::Get().Executor(), impl_, local, port);
  s.udp[port] = sock.get();
  return net::PacketConnPtr(std::move(sock));
}

}  // namespace zentra::transport::wireguard
