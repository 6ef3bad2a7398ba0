#include "listener/tun/stack.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/buf/buffer.h"
#include "common/coro/io_pool.h"
#include "common/net/packet/packet.h"
#include "common/netip/asio.h"
#include "listener/inbound/inbound.h"
#include "listener/tun/coalesce.h"
#include "listener/tun/packet.h"
#include "log/log.h"

namespace zentra::listener::tun {
namespace {

namespace net = common::net;
namespace buf = common::buf;
using common::netip::AddrPort;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSweepInterval = 10s;
// A connection that ended (reset, or finished both ways) keeps its entry this
// long for the last acknowledgements.
constexpr auto kClosedLinger = 10s;
// A SYN that the kernel never answered.
constexpr auto kHalfOpenIdle = 30s;
constexpr auto kEstablishedIdle = 2h + 4min;
// Datagrams a flow holds while its reader is behind.
constexpr std::size_t kFlowQueue = 512;
// Room for datagrams a waiting flow keeps.
constexpr std::size_t kKeptQueue = 64;
// Packets read in a row before the reader lets the context's other tasks run.
constexpr int kReadBurst = 64;
constexpr std::uint16_t kFirstNatPort = 1024;
// The largest IP packet and an offload header.
constexpr std::size_t kReadBuffer = 65536 + 64;

struct NatEntry {
  AddrPort client, dest;
  SteadyClock::time_point last;
  bool replied = false, fin_client = false, fin_server = false, reset = false;
  // A connection to a loopback address, turned back to the client's own
  // address instead of the stack's listener.
  bool loop = false;
  bool Ended() const { return reset || (fin_client && fin_server); }
};

struct NatFamily {
  Addr self, nat;
  inbound::TcpListenerPtr listener;
  std::uint16_t port = 0;
  std::map<std::pair<AddrPort, AddrPort>, std::uint16_t> by_client;
  std::unordered_map<std::uint16_t, NatEntry> by_port;
  std::uint16_t next = kFirstNatPort;
  std::vector<Addr> loopback;
  bool IsLoopback(const Addr& a) const { return std::find(loopback.begin(), loopback.end(), a) != loopback.end(); }
};

bridge::Socksaddr SocksOf(const AddrPort& a) {
  bridge::Socksaddr s;
  s.Addr = a.Addr();
  s.Port = a.Port();
  return s;
}

class SystemStack;

// One UDP flow: the datagrams of one client to one destination, read by the
// handler; replies become packets from the destination back to the client.
// Under endpoint-independent NAT a flow holds all datagrams of one client
// address and port, whatever their destinations, and a reply comes from the
// address it was written as coming from.
//
// The device's readers push; the handler reads on the flow's context, the
// one of the reader its first datagram came from, so that the way into the
// tunnel takes no hop between threads (the tunnel runs the flow's session
// beside it). Replies are written from whichever thread has them, under a
// lock of their own. The queue and the flow's state have a lock; a push
// wakes the handler only while it waits. Each datagram sits in a pooled
// block that the handler's zero-copy read takes over as it is; the block
// goes back to the pool from whichever thread lets it go.
class UdpFlow final : public std::enable_shared_from_this<UdpFlow> {
 public:
  struct Datagram {
    AddrPort to;
    buf::Buffer data;
  };

  UdpFlow(asio::io_context& on, std::weak_ptr<SystemStack> stack, AddrPort src, AddrPort dst,
          std::chrono::seconds idle, bool independent)
      : on_(on),
        wake_(on),
        stack_(std::move(stack)),
        src_(std::move(src)),
        dst_(std::move(dst)),
        dst_text_(dst_.Addr().String()),
        idle_(idle),
        independent_(independent) {}

  asio::io_context& Context() const { return on_; }

  // Adds a datagram to `batch`, in a pooled block of its own.
  static void Append(std::vector<Datagram>& batch, const AddrPort& to, std::span<const std::byte> data) {
    buf::Buffer& b = batch.emplace_back(to, buf::Buffer::NewSize(std::max<std::size_t>(data.size(), 1))).data;
    if (!data.empty()) std::memcpy(b.FreeBytes().data(), data.data(), data.size());
    b.Extend(data.size());
  }
  // On a reader's context: what it read for this flow in one go, queued
  // under one lock (an empty queue takes the batch as it is); past the
  // queue's bound the rest is dropped. Empties `batch`.
  void Push(std::vector<Datagram>& batch) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_.load(std::memory_order_relaxed)) {
        if (q_.empty() && batch.size() <= kFlowQueue) {
          q_.swap(batch);
        } else {
          for (auto& d : batch) {
            if (q_.size() >= kFlowQueue) break;
            q_.push_back(std::move(d));
          }
        }
        queued_.store(q_.size(), std::memory_order_relaxed);
        wake = std::exchange(waiting_, false);
      }
    }
    batch.clear();
    last_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (wake) Wake();
  }
  // On any context.
  void Close() {
    std::vector<Datagram> dropped;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      closed_.store(true, std::memory_order_relaxed);
      dropped.swap(q_);
      queued_.store(0, std::memory_order_relaxed);
      wake = std::exchange(waiting_, false);
    }
    if (wake) Wake();
  }
  bool Closed() const { return closed_.load(std::memory_order_relaxed); }
  // Whether `more` datagrams beside the queued ones would fill the queue (a
  // reader's look, without the lock).
  bool Full(std::size_t more) const { return queued_.load(std::memory_order_relaxed) + more >= kFlowQueue; }
  SteadyClock::time_point Last() const {
    return SteadyClock::time_point(SteadyClock::duration(last_.load(std::memory_order_relaxed)));
  }

  // The next datagram already queued, on the flow's context, without a
  // wait: none when there is none or the flow is closed (`Next` then says
  // which). It stays in the flow's hands until the next call, which may
  // take its block away first.
  Datagram* Take() {
    if (closed_.load(std::memory_order_relaxed)) return nullptr;
    if (next_ == taken_.size()) {
      taken_.clear();
      next_ = 0;
      std::lock_guard lock(mu_);
      if (q_.empty() || closed_.load(std::memory_order_relaxed)) return nullptr;
      taken_.swap(q_);
      queued_.store(0, std::memory_order_relaxed);
    }
    return &taken_[next_++];
  }
  // The next datagram, on the flow's context, as `Take` hands it: waits
  // while there is none; fails when the flow is closed, idle for the flow
  // timeout (a timeout, which the handler takes as a normal end) or past the
  // read deadline. Everything queued is taken at once under the lock and
  // handed out from there.
  Task<Result<Datagram*>> Next() {
    for (;;) {
      if (closed_.load(std::memory_order_relaxed)) {
        taken_.clear();
        next_ = 0;
        co_return Fail(net::ErrClosed);
      }
      if (next_ < taken_.size()) co_return &taken_[next_++];
      taken_.clear();
      next_ = 0;
      std::optional<Error> failed;
      net::Deadline until;
      {
        std::lock_guard lock(mu_);
        if (closed_.load(std::memory_order_relaxed)) {
          failed = net::ErrClosed;
        } else if (!q_.empty()) {
          taken_.swap(q_);
          queued_.store(0, std::memory_order_relaxed);
        } else {
          until = Last() + idle_;
          if (deadline_ != net::kNoDeadline && deadline_ < until) until = deadline_;
          if (net::Clock::now() >= until) {
            failed = net::ErrDeadlineExceeded;
          } else {
            waiting_ = true;
            // A flow that waits keeps no long queue of its own.
            if (taken_.capacity() > kKeptQueue) std::vector<Datagram>().swap(taken_);
          }
        }
      }
      if (failed) co_return Fail(*failed);
      if (!taken_.empty()) continue;
      wake_.expires_at(until);
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      std::lock_guard lock(mu_);
      waiting_ = false;
    }
  }
  // The text of a datagram's destination: the flow's own is made once.
  net::Addr AddrOf(const AddrPort& to) const {
    if (to == dst_) return {"udp", dst_text_, dst_.Port()};
    return {"udp", to.Addr().String(), to.Port()};
  }

  // From any thread (the flow's sessions may run beside its reader).
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to);
  // On the flow's context.
  void SetReadDeadline(net::Deadline at) {
    {
      std::lock_guard lock(mu_);
      deadline_ = at;
    }
    Wake();
  }
  const AddrPort& Dst() const { return dst_; }

 private:
  // The three below under `run_mu_`.
  void Gather(SystemStack& stack, const AddrPort& source, std::span<const std::byte> payload,
              const asio::any_io_executor& ex);
  void PostFlush(asio::any_io_executor ex);
  // Writes the replies gathered so far.
  void FlushReplies();
  // Ends the handler's wait (on the flow's context, which owns the timer).
  void Wake() {
    asio::post(on_, [self = shared_from_this()] { self->wake_.cancel(); });
  }

  asio::io_context& on_;
  asio::steady_timer wake_;  // on the flow's context
  std::weak_ptr<SystemStack> stack_;
  AddrPort src_, dst_;
  std::string dst_text_;
  std::chrono::seconds idle_;
  bool independent_;
  std::mutex mu_;  // the queue, the deadline and whether the handler waits
  std::vector<Datagram> q_;
  std::vector<Datagram> taken_;  // the handler's own, taken from `q_`, handed out from `next_`
  std::size_t next_ = 0;
  std::atomic<std::size_t> queued_{0};  // the size of `q_`
  bool waiting_ = false;
  net::Deadline deadline_ = net::kNoDeadline;
  std::atomic<bool> closed_{false};
  std::atomic<SteadyClock::duration::rep> last_{SteadyClock::now().time_since_epoch().count()};
  // Replies from one source, all of the first one's size but the last,
  // written to the device as one frame once a round of the writer's context
  // brought no more: the payloads after room for the headers.
  std::mutex run_mu_;
  struct Run {
    std::vector<std::byte> frame;
    AddrPort source;
    std::size_t seg = 0, count = 0;
    bool ended = false;   // a shorter last one came
    std::size_t looked = 0;  // the count when the posted flush last looked
    bool posted = false;     // the flush is on its way
  } run_;
};

// The handler's side of a flow. Its zero-copy read hands over the pooled
// block a datagram was queued in.
class UdpFlowConn final : public net::packet::EnhancePacketConn {
 public:
  explicit UdpFlowConn(std::shared_ptr<UdpFlow> f) : f_(std::move(f)) {}
  ~UdpFlowConn() override { f_->Close(); }
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto d = co_await f_->Next();
    if (!d) co_return Fail(d.error());
    const auto bytes = (*d)->data.Bytes();
    const std::size_t n = std::min(bytes.size(), into.size());
    if (n > 0) std::memcpy(into.data(), bytes.data(), n);
    co_return net::Received{n, f_->AddrOf((*d)->to)};
  }
  Task<net::packet::WaitRead> WaitReadFrom() override {
    // What is queued is handed out without a waiting task of its own.
    UdpFlow::Datagram* d = f_->Take();
    if (d == nullptr) {
      auto next = co_await f_->Next();
      if (!next) co_return net::packet::WaitRead{{}, {}, {}, next.error()};
      d = *next;
    }
    // The block goes along as it is (an empty datagram has nothing to give back).
    const auto bytes = d->data.Bytes();
    if (bytes.empty()) co_return net::packet::WaitRead{{}, {}, f_->AddrOf(d->to), std::nullopt};
    co_return net::packet::WaitRead{bytes, net::packet::PutFunc(std::move(d->data)), f_->AddrOf(d->to), std::nullopt};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    return f_->WriteTo(from, to);
  }
  Result<void> Close() override {
    f_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return f_->AddrOf(f_->Dst()); }
  Result<void> SetDeadline(net::Deadline at) override { return SetReadDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override {
    f_->SetReadDeadline(at);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<UdpFlow> f_;
};

// One queue of the device: the stack's own copy of its descriptor, read on
// one context, with the joiner of the TCP segments its reader writes back.
// Rewritten segments go into the other queue: the kernel then sends a
// connection's two directions (the client's side and the NAT listener's) to
// different queues, so two readers share a connection's work.
//
// Frames are read one after another into an arena; a frame whose segment
// the joiner holds keeps its place until the joiner writes it.
struct Lane {
  explicit Lane(asio::io_context& c)
      : ctx(c), sd(c), joiner([this](std::span<const iovec> frame) { Write(frame); }) {}
  void Write(std::span<const iovec> frame) const {
    if (out < 0) return;
    // A full device queue drops the frame, as a congested link would.
    while (::writev(out, frame.data(), static_cast<int>(frame.size())) < 0 && errno == EINTR) {
    }
  }
  void Write(std::span<const std::byte> frame) const {
    const iovec one{const_cast<std::byte*>(frame.data()), frame.size()};
    Write(std::span<const iovec>(&one, 1));
  }
  // Where the next frame is read: after the held ones, or (the joiner
  // flushed) from the start.
  std::byte* NextRead() {
    if (used + kReadBuffer > arena.size()) {
      joiner.Flush();
      used = 0;
    }
    return arena.data() + used;
  }
  void Flush() {
    joiner.Flush();
    used = 0;
    HandOver();
  }
  // Gives the datagrams read for the last flow to it.
  void HandOver() {
    if (!batch.empty()) flow->Push(batch);
  }
  asio::io_context& ctx;
  asio::posix::stream_descriptor sd;
  int fd = -1;   // read here
  int out = -1;  // rewritten TCP goes here
  packet::Coalescer joiner;
  std::vector<std::byte> arena = std::vector<std::byte>(4 * kReadBuffer);
  std::size_t used = 0;  // bytes of held frames at the arena's start
  bool held = false;     // the frame just handled is held by the joiner
  // The flow of the last UDP datagram read here, which the next one of the
  // same flow joins without a look-up, and the datagrams read for it that
  // it is given together.
  std::shared_ptr<UdpFlow> flow;
  std::pair<AddrPort, AddrPort> flow_key;
  std::vector<UdpFlow::Datagram> batch;
};

class SystemStack final : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  explicit SystemStack(StackOptions o)
      : o_(std::move(o)),
        ctx_(o_.Context ? *o_.Context : common::coro::IoPool::Get().NextBesideHome()),
        sweep_(ctx_) {
    lanes_.push_back(std::make_unique<Lane>(ctx_));
  }
  ~SystemStack() override {
    closed_ = true;
    for (auto* fam : {&v4_, &v6_})
      if (fam->listener) fam->listener->Close();
    TearDown();
    for (auto& lane : lanes_) {
      boost::system::error_code ec;
      lane->sd.close(ec);
    }
  }

  Result<void> Start() override {
    for (auto [prefixes, fam] : {std::pair{&o_.Inet4Address, &v4_}, std::pair{&o_.Inet6Address, &v6_}}) {
      if (prefixes->empty()) continue;
      const Prefix& p = prefixes->front();
      fam->self = p.Addr();
      fam->nat = NatAddress(p);
      auto l = inbound::ListenPlain(common::netip::JoinHostPort(fam->self.String(), "0"));
      if (!l) return Fail(Error::Wrap("listen tun nat: " + l.error().Text(), l.error()));
      fam->listener = *l;
      fam->port = (*l)->Addr().port;
    }
    for (const auto& a : o_.LoopbackAddress) (a.Unmap().Is4() ? v4_ : v6_).loopback.push_back(a.Unmap());
    if (o_.Dev != nullptr) {
      std::vector<int> fds{o_.Dev->Fd()};
      for (int q : o_.Dev->ExtraQueues()) fds.push_back(q);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (i > 0) lanes_.push_back(std::make_unique<Lane>(common::coro::IoPool::Get().NextBesideHome()));
        Lane& lane = *lanes_[i];
        const int fd = ::dup(fds[i]);
        if (fd < 0) return Fail(Error("dup tun descriptor"));
        boost::system::error_code ec;
        lane.sd.assign(fd, ec);
        if (ec) {
          ::close(fd);
          return Fail(Error::FromCode(ec));
        }
        lane.fd = fd;
      }
      for (std::size_t i = 0; i < lanes_.size(); ++i) lanes_[i]->out = lanes_[(i + 1) % lanes_.size()]->fd;
      fd_ = lanes_[0]->fd;
      hdr_ = o_.Dev->FrameHeader();
      offload_ = o_.Dev->OffloadHeader();
      gather_ = offload_ && hdr_ == kVnetHeaderSize;
    }
    std::weak_ptr<SystemStack> weak = weak_from_this();
    for (auto* fam : {&v4_, &v6_})
      if (fam->listener)
        inbound::StartAcceptLoop(fam->listener, [weak](net::ConnPtr c) -> Task<void> {
          if (auto self = weak.lock()) co_await self->Accepted(std::move(c));
        });
    if (fd_ >= 0)
      for (auto& lane : lanes_) asio::co_spawn(lane->ctx, ReadLoop(shared_from_this(), *lane), asio::detached);
    asio::co_spawn(ctx_, SweepLoop(weak), asio::detached);
    return {};
  }

  // Never waits for the stack's context, which may be the caller's own or
  // one blocked behind the caller: the device is let go at once (the stack's
  // descriptor now names /dev/null, so the device can go and its name be
  // taken again), the rest is torn down on the context.
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    for (auto* fam : {&v4_, &v6_})
      if (fam->listener) fam->listener->Close();
    if (fd_ >= 0) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        for (auto& lane : lanes_) ::dup3(null, lane->fd, O_CLOEXEC);
        ::close(null);
      }
    }
    asio::post(ctx_, [self = weak_from_this(), this] {
      if (auto keep = self.lock()) TearDown();
    });
    // The other queues' readers end on their own contexts.
    for (std::size_t i = 1; i < lanes_.size(); ++i)
      asio::post(lanes_[i]->ctx, [self = weak_from_this(), lane = lanes_[i].get()] {
        if (auto keep = self.lock()) {
          boost::system::error_code ec;
          lane->sd.close(ec);
        }
      });
    return {};
  }

  StackCounters Counters() const override {
    StackCounters c;
    c.dropped = dropped_.load();
    c.reassembled = reassembled_.load();
    c.fragment_bytes = frag_held_.load();
    c.fragments_refused = frag_refused_.load();
    std::lock_guard lock(mu_);
    c.tcp_entries = v4_.by_port.size() + v6_.by_port.size();
    c.udp_flows = udp_flows_.load();
    return c;
  }

  void Inject(std::span<std::byte> pkt) override {
    Handle(pkt, {}, *lanes_[0]);
    lanes_[0]->HandOver();
  }
  asio::io_context& Context() override { return ctx_; }

  // A packet the stack made: behind an empty offload header in the offload form,
  // behind its address family (big-endian) on macOS.
  // Whether replies are gathered into runs: the device carries the offload
  // header, which can hand the kernel a run of datagrams in one frame.
  bool Gathers() const { return gather_; }
  bool SegmentsUDP() const { return gso_udp_.load(std::memory_order_relaxed); }
  // Writes a frame behind its offload header (from any context); false when
  // the kernel refused a run (it cuts no UDP runs), which is then not tried
  // again.
  bool WriteRun(std::span<const std::byte> frame, bool segmented) {
    std::shared_lock lock(write_mu_);
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) return true;
    ssize_t n;
    while ((n = ::write(fd, frame.data(), frame.size())) < 0 && errno == EINTR) {
    }
    if (n < 0 && segmented && errno == EINVAL) {
      gso_udp_.store(false, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  // Written from any context (the flows' replies come from theirs).
  void WriteDevice(std::span<const std::byte> pkt) {
    std::shared_lock lock(write_mu_);
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) return;
    if (hdr_ == 0) return WriteFrame(fd, pkt);
    std::byte head[kVnetHeaderSize]{};
    if (!offload_ && !pkt.empty() && hdr_ >= 4)
      head[3] = static_cast<std::byte>((std::to_integer<unsigned>(pkt[0]) >> 4) == 6 ? AF_INET6 : AF_INET);
    iovec iov[2] = {{head, hdr_}, {const_cast<std::byte*>(pkt.data()), pkt.size()}};
    while (::writev(fd, iov, 2) < 0 && errno == EINTR) {
    }
  }
  // A frame as the descriptor takes it. A full device queue drops it, as a
  // congested link would.
  static void WriteFrame(int fd, std::span<const std::byte> frame) {
    while (::write(fd, frame.data(), frame.size()) < 0 && errno == EINTR) {
    }
  }

 private:
  // On the stack's context (or by the last owner).
  // The other lanes' descriptors are closed here only by the last owner,
  // when their readers have ended.
  void TearDown() {
    {
      // No reply is being written while the descriptor goes.
      std::unique_lock lock(write_mu_);
      fd_.store(-1);
      boost::system::error_code ec;
      lanes_[0]->sd.close(ec);
    }
    sweep_.cancel();
    lanes_[0]->batch.clear();
    lanes_[0]->flow.reset();
    decltype(flows_) flows;
    {
      std::lock_guard lock(flows_mu_);
      flows.swap(flows_);
    }
    for (auto& [k, f] : flows) f->Close();
  }

  // The coroutines below take the stack's pointer only to hold it in their
  // frames: the stack lives while one of them runs.
  Task<void> ReadLoop(std::shared_ptr<SystemStack> /*holder*/, Lane& lane) {
    int burst = 0;
    while (!closed_) {
      std::byte* at = lane.NextRead();
      const ssize_t n = ::read(lane.fd, at, kReadBuffer);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        lane.held = false;
        if (got > hdr_) Handle(std::span(at + hdr_, got - hdr_), std::span(at, hdr_), lane);
        if (lane.held) lane.used += (got + 63) & ~std::size_t{63};
        if (++burst == kReadBurst) {
          burst = 0;
          lane.Flush();
          co_await asio::post(lane.ctx, asio::use_awaitable);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        burst = 0;
        lane.Flush();
        auto [ec] = co_await lane.sd.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        continue;
      }
      break;
    }
  }

  static Task<void> SweepLoop(std::weak_ptr<SystemStack> weak) {
    for (;;) {
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      self->sweep_.expires_after(kSweepInterval);
      auto& timer = self->sweep_;
      self.reset();
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (auto s = weak.lock()) {
        const auto now = SteadyClock::now();
        s->frags_.Expire(now);
        s->frag_held_.store(s->frags_.HeldBytes(), std::memory_order_relaxed);
        std::lock_guard lock(s->mu_);
        s->SweepLocked(now);
      }
    }
  }

  void SweepLocked(SteadyClock::time_point now) {
    for (auto* fam : {&v4_, &v6_}) {
      for (auto it = fam->by_port.begin(); it != fam->by_port.end();) {
        const auto& e = it->second;
        const auto idle = now - e.last;
        const bool gone = (e.Ended() && idle > kClosedLinger) || (!e.replied && idle > kHalfOpenIdle) ||
                          idle > kEstablishedIdle;
        if (gone) {
          fam->by_client.erase({e.client, e.dest});
          it = fam->by_port.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // `hdr` is the packet's offload header, just before it in memory (empty
  // unless the device has the offload form).
  void Handle(std::span<std::byte> pkt, std::span<std::byte> hdr, Lane& lane) {
    auto v = packet::Parse(pkt);
    if (&lane != lanes_[0].get() && (!v || (v->proto != packet::kTCP && v->proto != packet::kUDP))) {
      // The stack's own context keeps the reassembly and the echoes.
      asio::post(ctx_, [self = shared_from_this(), copy = std::vector<std::byte>(pkt.begin(), pkt.end())]() mutable {
        self->Handle(std::span(copy), {}, *self->lanes_[0]);
        self->lanes_[0]->HandOver();
      });
      return;
    }
    if (!v) {
      if (auto frag = packet::ParseFragment(pkt)) return Reassemble(*frag);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    switch (v->proto) {
      case packet::kTCP:
        HandleTCP(pkt, *v, hdr, lane);
        break;
      case packet::kUDP:
        HandleUDP(pkt, *v, lane);
        break;
      case packet::kICMP:
      case packet::kICMPv6:
        HandleICMP(pkt, *v);
        break;
      default:
        break;
    }
  }

  // A fragment joins its datagram; the last missing piece lets the whole
  // datagram through as if read so.
  void Reassemble(const packet::Fragment& frag) {
    auto whole = frags_.Add(frag, SteadyClock::now());
    frag_held_.store(frags_.HeldBytes(), std::memory_order_relaxed);
    frag_refused_.store(frags_.Refused(), std::memory_order_relaxed);
    if (!whole) return;
    reassembled_.fetch_add(1, std::memory_order_relaxed);
    Handle(std::span(*whole), {}, *lanes_[0]);
  }

  std::optional<std::uint16_t> AllocateLocked(NatFamily& f, const AddrPort& client, const AddrPort& dest,
                                              SteadyClock::time_point now) {
    if (f.by_port.size() >= o_.MaxTCPEntries) SweepLocked(now);
    if (f.by_port.size() >= o_.MaxTCPEntries) return std::nullopt;
    for (int i = 0; i < 65536; ++i) {
      const std::uint16_t port = f.next;
      f.next = f.next == 65535 ? kFirstNatPort : static_cast<std::uint16_t>(f.next + 1);
      if (port == f.port || f.by_port.contains(port)) continue;
      f.by_port[port] = NatEntry{client, dest, now};
      f.by_client[{client, dest}] = port;
      return port;
    }
    return std::nullopt;
  }

  void HandleTCP(std::span<std::byte> pkt, packet::View& v, std::span<std::byte> hdr, Lane& lane) {
    NatFamily& f = v.version == 4 ? v4_ : v6_;
    if (!f.listener) return;
    const auto now = SteadyClock::now();
    AddrPort src, dst;
    {
      std::lock_guard lock(mu_);
      if (v.src == f.self && v.sport == f.port && v.dst == f.nat) {
        // The kernel's answer to a connection of the NAT.
        auto it = f.by_port.find(v.dport);
        if (it == f.by_port.end()) return;
        auto& e = it->second;
        e.last = now;
        e.replied = true;
        if (v.tcp_flags & packet::kFin) e.fin_server = true;
        if (v.tcp_flags & packet::kRst) e.reset = true;
        src = e.dest;
        dst = e.client;
      } else if (auto lp = f.IsLoopback(v.dst) ? f.by_port.find(v.dport) : f.by_port.end();
                 lp != f.by_port.end() && lp->second.loop && lp->second.client.Addr() == v.src &&
                 lp->second.dest.Port() == v.sport) {
        // The client's own answer to a connection it made to a loopback
        // address: back as from that address.
        auto& e = lp->second;
        e.last = now;
        e.replied = true;
        if (v.tcp_flags & packet::kFin) e.fin_server = true;
        if (v.tcp_flags & packet::kRst) e.reset = true;
        src = e.dest;
        dst = e.client;
      } else {
        const AddrPort client(v.src, v.sport), dest(v.dst, v.dport);
        const bool syn = (v.tcp_flags & (packet::kSyn | packet::kAck | packet::kRst)) == packet::kSyn;
        std::uint16_t port = 0;
        auto it = f.by_client.find({client, dest});
        if (it == f.by_client.end()) {
          if (!syn) return;  // no connection of ours
          auto p = AllocateLocked(f, client, dest, now);
          if (!p) return;
          port = *p;
          f.by_port[port].loop = f.IsLoopback(dest.Addr());
        } else {
          port = it->second;
          auto& e = f.by_port[port];
          // A client reusing its port after the old connection ended.
          if (syn && e.Ended()) {
            e = NatEntry{client, dest, now};
            e.loop = f.IsLoopback(dest.Addr());
          }
          e.last = now;
          if (v.tcp_flags & packet::kFin) e.fin_client = true;
          if (v.tcp_flags & packet::kRst) e.reset = true;
        }
        if (f.by_port[port].loop) {
          // To the client itself, on the port it asked for.
          src = AddrPort(dest.Addr(), port);
          dst = AddrPort(client.Addr(), dest.Port());
        } else {
          src = AddrPort(f.nat, port);
          dst = AddrPort(f.self, f.port);
        }
      }
    }
    // A checksum the kernel left partial (the offload header's first flag).
    const bool partial = offload_ && !hdr.empty() && (std::to_integer<unsigned>(hdr[0]) & 1) != 0;
    packet::Rewrite(pkt, v, src, dst, partial);
    if (offload_ && hdr.size() == kVnetHeaderSize) {
      lane.held = lane.joiner.Add(std::span<const std::byte>(hdr.data(), hdr.size() + v.size), v);
    } else {
      lane.joiner.Flush();  // keeps the connection's segments in order
      if (hdr.empty()) {
        WriteDevice(pkt.first(v.size));
      } else {
        lane.Write(std::span<const std::byte>(hdr.data(), hdr.size() + v.size));
      }
    }
  }

  Task<void> Accepted(net::ConnPtr c) {
    const auto remote = c->RemoteAddr();
    auto ip = common::netip::ParseAddr(remote.host);
    if (!ip) co_return;
    const Addr peer = ip->Unmap();
    NatFamily& f = peer.Is4() ? v4_ : v6_;
    bridge::InboundContext m;
    m.Protocol = "tun";
    {
      std::lock_guard lock(mu_);
      auto it = f.by_port.find(remote.port);
      if (peer != f.nat || it == f.by_port.end()) {
        (void)c->Close();
        co_return;
      }
      m.Source = SocksOf(it->second.client);
      m.Destination = SocksOf(it->second.dest);
    }
    auto handler = o_.Handler;
    auto r = co_await handler->NewConnection(std::move(c), std::move(m));
    if (!r) log::Debugln("[TUN] connection ended: {}", r.error().Text());
  }

  // The context a new flow's handler runs on: that of the device queue its
  // first datagram came in on, so that a datagram's way from the device to
  // the tunnel takes no hop between threads (the tunnel runs the flow's
  // session beside it). A stack given its context keeps everything there.
  asio::io_context& FlowContext(const Lane& lane) { return o_.Context != nullptr ? ctx_ : lane.ctx; }

  // On the lane's context. The datagram joins the lane's batch for its flow.
  void HandleUDP(std::span<std::byte> pkt, const packet::View& v, Lane& lane) {
    const AddrPort src(v.src, v.sport), dst(v.dst, v.dport);
    const auto payload = std::span<const std::byte>(pkt.data() + v.payload, v.size - v.payload);
    // Hijacked destinations keep a flow of their own: the handler answers
    // them itself.
    const bool independent = o_.EndpointIndependentNat && !o_.Handler->ShouldHijackDns(dst);
    auto key = std::pair{src, independent ? AddrPort() : dst};
    if (lane.flow && lane.flow_key == key && !lane.flow->Closed()) {
      // What the flow's full queue would drop is not copied first.
      if (lane.flow->Full(lane.batch.size())) return;
      UdpFlow::Append(lane.batch, dst, payload);
      if (lane.batch.size() >= static_cast<std::size_t>(kReadBurst)) lane.HandOver();
      return;
    }
    lane.HandOver();
    std::shared_ptr<UdpFlow> flow, evicted;
    {
      std::lock_guard lock(flows_mu_);
      if (closed_) return;
      if (auto it = flows_.find(key); it != flows_.end() && !it->second->Closed()) {
        flow = it->second;
      } else {
        if (flows_.size() >= o_.MaxUDPFlows) {
          // The longest idle flow makes room.
          auto oldest = flows_.begin();
          for (auto at = flows_.begin(); at != flows_.end(); ++at)
            if (at->second->Last() < oldest->second->Last()) oldest = at;
          evicted = std::move(oldest->second);
          flows_.erase(oldest);
        }
        flow = std::make_shared<UdpFlow>(FlowContext(lane), weak_from_this(), src, dst, o_.UDPTimeout, independent);
        flows_[key] = flow;
        udp_flows_.store(flows_.size());
        asio::co_spawn(flow->Context(), RunFlow(shared_from_this(), key, flow), asio::detached);
      }
    }
    if (evicted) evicted->Close();
    lane.flow = std::move(flow);
    lane.flow_key = key;
    UdpFlow::Append(lane.batch, dst, payload);
  }

  Task<void> RunFlow(std::shared_ptr<SystemStack> /*holder*/, std::pair<AddrPort, AddrPort> key,
                     std::shared_ptr<UdpFlow> flow) {
    bridge::InboundContext m;
    m.Protocol = "tun";
    m.Source = SocksOf(key.first);
    m.Destination = SocksOf(flow->Dst());
    auto handler = o_.Handler;
    auto r = co_await handler->NewPacketConnection(std::make_unique<UdpFlowConn>(flow), std::move(m));
    if (!r) log::Debugln("[TUN] udp flow ended: {}", r.error().Text());
    flow->Close();
    std::lock_guard lock(flows_mu_);
    if (auto it = flows_.find(key); it != flows_.end() && it->second == flow) flows_.erase(it);
    udp_flows_.store(flows_.size());
  }

  void HandleICMP(std::span<std::byte> pkt, const packet::View& v) {
    if (!packet::IsEchoRequest(pkt, v)) return;
    std::vector<std::byte> copy(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(v.size));
    asio::co_spawn(ctx_, Echo(shared_from_this(), std::move(copy), v), asio::detached);
  }

  Task<void> Echo(std::shared_ptr<SystemStack> /*holder*/, std::vector<std::byte> pkt, packet::View v) {
    auto handler = o_.Handler;
    auto prep = co_await handler->PrepareConnection("icmp", v.src, v.dst);
    if (!prep) co_return;
    if (!*prep) {
      packet::MakeEchoReply(pkt, v);
      WriteDevice(pkt);
      co_return;
    }
    co_await Forward(std::move(pkt), v, **prep);
  }

  bool BoundToDevice(int fd) const {
#if defined(SO_BINDTODEVICE)
    if (o_.InterfaceName.empty()) return false;
    char bound[IFNAMSIZ]{};
    socklen_t len = sizeof bound;
    return ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, bound, &len) == 0 && o_.InterfaceName == bound;
#else
    (void)fd;
    return false;
#endif
  }

  // Sends the echo to its destination from a raw socket and turns the
  // matching reply into a packet back to the client.
  Task<void> Forward(std::vector<std::byte> pkt, packet::View v, component::dialer::Control control) {
    const bool v4 = v.version == 4;
    const int protocol = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
      log::Warnln("[ICMP] failed to connect to {}", v.dst.String());
      co_return;
    }
    asio::posix::stream_descriptor sd(ctx_, fd);
    if (control)
      if (auto r = control("icmp", AddrPort(v.dst, 0), fd); !r) {
        log::Warnln("[ICMP] failed to connect to {}", v.dst.String());
        co_return;
      }
    if (BoundToDevice(fd)) {
      // Sent into the device, the echo would come straight back to the stack.
      log::Warnln("[ICMP] failed to connect to {}", v.dst.String());
      co_return;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v4) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      std::memcpy(&s4->sin_addr, v.dst.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      std::memcpy(&s6->sin6_addr, v.dst.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      log::Warnln("[ICMP] failed to connect to {}", v.dst.String());
      co_return;
    }
    const auto msg = std::span(pkt).subspan(v.l4, v.size - v.l4);
    if (::send(fd, msg.data(), msg.size(), 0) < 0) co_return;
    asio::steady_timer timer(ctx_);
    timer.expires_after(o_.EchoTimeout);
    bool timed_out = false;
    timer.async_wait([&sd, &timed_out](const boost::system::error_code& ec) {
      if (ec) return;
      timed_out = true;
      boost::system::error_code ignored;
      sd.cancel(ignored);
    });
    std::vector<std::byte> buf(65536);
    const std::uint8_t want = v4 ? 0 : 129;
    while (!timed_out && !closed_) {
      auto [ec] = co_await sd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      std::span<const std::byte> got(buf.data(), static_cast<std::size_t>(n));
      if (v4) {  // a raw IPv4 socket reads the IP header too
        const std::size_t ihl = static_cast<std::size_t>(std::to_integer<unsigned>(got[0]) & 0x0f) * 4;
        if (ihl < 20 || ihl >= got.size()) continue;
        got = got.subspan(ihl);
      }
      if (got.size() < 8 || std::to_integer<std::uint8_t>(got[0]) != want) continue;
      if (std::memcmp(got.data() + 4, msg.data() + 4, 4) != 0) continue;  // identifier and sequence
      timer.cancel();
      auto reply = packet::BuildEchoReply(v.dst, v.src, got);
      WriteDevice(reply);
      break;
    }
    timer.cancel();
    boost::system::error_code ignored;
    sd.close(ignored);
  }

  friend class UdpFlow;
  StackOptions o_;
  asio::io_context& ctx_;
  asio::steady_timer sweep_;
  std::atomic<int> fd_{-1};
  std::shared_mutex write_mu_;  // replies being written against the descriptor's closing
  std::size_t hdr_ = 0;
  bool offload_ = false;
  bool gather_ = false;
  std::atomic<bool> gso_udp_{true};
  std::atomic<bool> closed_{false};
  std::vector<std::unique_ptr<Lane>> lanes_;  // the first on the stack's context
  std::atomic<std::size_t> dropped_{0};
  std::atomic<std::size_t> udp_flows_{0};
  std::atomic<std::size_t> reassembled_{0}, frag_held_{0}, frag_refused_{0};
  packet::Reassembler frags_;  // on the stack's context
  mutable std::mutex mu_;  // the NAT of both families
  NatFamily v4_, v6_;
  std::mutex flows_mu_;  // the flow table, which every reader and flow touches
  std::map<std::pair<AddrPort, AddrPort>, std::shared_ptr<UdpFlow>> flows_;
};

Task<Result<std::size_t>> UdpFlow::WriteTo(std::span<const std::byte> from, const net::Addr& to) {
  if (closed_) co_return Fail(net::ErrClosed);
  auto stack = stack_.lock();
  if (!stack) co_return Fail(net::ErrClosed);
  // The reply comes from the address the client sent to, whatever answered;
  // under endpoint-independent NAT from whoever answered (of the client's
  // family; a reply that cannot be given as such is dropped).
  AddrPort source = dst_;
  if (independent_) {
    if (auto ip = common::netip::ParseAddr(to.host)) {
      const Addr a = src_.Addr().Is4() ? ip->Unmap() : *ip;
      if (a.Is4() != src_.Addr().Is4()) co_return from.size();
      source = AddrPort(a, to.port);
    }
  }
  last_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  const auto ex = co_await asio::this_coro::executor;
  std::lock_guard lock(run_mu_);
  if (stack->Gathers() && !from.empty()) {
    Gather(*stack, source, from, ex);
    co_return from.size();
  }
  FlushReplies();  // what was gathered goes first
  stack->WriteDevice(packet::BuildUDP(source, src_, from));
  co_return from.size();
}

namespace {
// A frame of gathered replies: the offload header, the IP and UDP headers of
// the run, then the payloads.
constexpr std::size_t kRunPayloadAt = kVnetHeaderSize + packet::kMaxUDPHeaders;
// What one frame carries: the segments the kernel cuts one run into, and
// bytes within an IP packet's length.
constexpr std::size_t kRunSegments = 64;
constexpr std::size_t kRunBytes = 65535 - packet::kMaxUDPHeaders;
// The offload header's values (virtio's).
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoUDPL4 = 5;
}  // namespace

void UdpFlow::Gather(SystemStack& stack, const AddrPort& source, std::span<const std::byte> payload,
                     const asio::any_io_executor& ex) {
  Run& r = run_;
  const bool joins = r.count > 0 && source == r.source && !r.ended && payload.size() <= r.seg &&
                     r.count < kRunSegments && r.frame.size() - kRunPayloadAt + payload.size() <= kRunBytes &&
                     stack.SegmentsUDP();
  if (r.count > 0 && !joins) FlushReplies();
  if (r.count == 0) {
    r.frame.reserve(kRunPayloadAt + 16 * payload.size());
    r.frame.resize(kRunPayloadAt);
    r.source = source;
    r.seg = payload.size();
    r.ended = false;
    if (!r.posted) PostFlush(ex);
  }
  r.frame.insert(r.frame.end(), payload.begin(), payload.end());
  ++r.count;
  if (payload.size() < r.seg) r.ended = true;
}

void UdpFlow::PostFlush(asio::any_io_executor ex) {
  run_.posted = true;
  asio::post(ex, [self = shared_from_this(), ex] {
    std::lock_guard lock(self->run_mu_);
    Run& r = self->run_;
    // A reply came since the last look: the run waits one more round of
    // the context, where the next one may be on its way.
    if (r.count > r.looked) {
      r.looked = r.count;
      return self->PostFlush(ex);
    }
    r.posted = false;
    self->FlushReplies();
  });
}

void UdpFlow::FlushReplies() {
  Run& r = run_;
  r.looked = 0;
  if (r.count == 0) return;
  const std::size_t count = std::exchange(r.count, 0);
  // An idle flow keeps no frame.
  struct Release {
    std::vector<std::byte>& frame;
    ~Release() { std::vector<std::byte>().swap(frame); }
  } release{r.frame};
  auto stack = stack_.lock();
  if (!stack) return;
  const std::size_t total = r.frame.size() - kRunPayloadAt;
  const std::size_t hl = r.source.Addr().Is4() ? 28 : 48;
  std::byte* at = r.frame.data() + kRunPayloadAt - hl;
  packet::PutPartialUDPHeaders(at, r.source, src_, total);
  // The offload header: a partial checksum from the UDP header on, and for
  // a run the segment size the kernel cuts it at.
  std::byte* vh = at - kVnetHeaderSize;
  const bool run = count > 1;
  const std::uint16_t fields[4] = {static_cast<std::uint16_t>(hl), static_cast<std::uint16_t>(run ? r.seg : 0),
                                   static_cast<std::uint16_t>(hl - 8), 6};
  vh[0] = std::byte{kNeedsChecksum};
  vh[1] = std::byte{run ? kGsoUDPL4 : std::uint8_t{0}};
  std::memcpy(vh + 2, fields, sizeof fields);
  if (stack->WriteRun(std::span<const std::byte>(vh, kVnetHeaderSize + hl + total), run)) return;
  // The kernel cuts no UDP runs: one datagram at a time.
  for (std::size_t off = 0; off < total; off += r.seg) {
    const auto one = std::span<const std::byte>(r.frame).subspan(kRunPayloadAt + off, std::min(r.seg, total - off));
    stack->WriteDevice(packet::BuildUDP(r.source, src_, one));
  }
}

}  // namespace

Addr NatAddress(const Prefix& p) {
  auto b = p.Addr().As16();
  for (int i = 15; i >= 0; --i)
    if (++b[static_cast<std::size_t>(i)] != 0) break;
  const Addr a = Addr::From16(b);
  return p.Addr().Is4() ? a.Unmap() : a;
}

Result<StackPtr> NewStack(std::string_view name, StackOptions o) {
  if (name != "gvisor" && name != "system" && name != "mixed") return Fail(ErrUnknownStack);
  return StackPtr(std::make_shared<SystemStack>(std::move(o)));
}

}  // namespace zentra::listener::tun
