// The UDP road: worker queues keyed by client address, the NAT table of
// sessions, one outbound packet connection per session, and the reply loop.

#include "tunnel/udp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/coro/io_pool.h"
#include "common/coro/owned.h"
#include "common/net/contract/batch.h"
#include "common/utils/map_hash.h"
#include "component/loopback/detector.h"
#include "component/nat/nat.h"
#include "log/log.h"
#include "tunnel/routing.h"
#include "dns/slots.h"

namespace zentra::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::Metadata;
using constant::PacketAdapterPtr;
using Addr = common::netip::Addr;

std::atomic<std::chrono::steady_clock::duration::rep> g_timeout{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(60s).count()};

component::nat::Table& Nat() {
  static component::nat::Table table;
  return table;
}

// A session's queue: its datagrams in order, at most `kCapacity`, put in
// one at a time by the worker's `Send` and taken by the send loop all at
// once, so each side takes the lock once per datagram or per batch and the
// two threads seldom meet on it. A side that waits (the loop for a datagram,
// a `Send` for room) is woken once by a post to its own executor.
class SessionQueue {
 public:
  static constexpr std::size_t kCapacity = 128;
  static constexpr auto kTakePoll = std::chrono::microseconds(50);
  enum class Put { kIn, kFull, kClosed };

  // Puts `packet` at the end when there is room; it stays with the caller
  // otherwise.
  Put TryPut(PacketAdapterPtr& packet) {
    std::optional<Waiter> taker;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Put::kClosed;
      if (queued_.size() - head_ == kCapacity) return Put::kFull;
      queued_.push_back(std::move(packet));
      taker.swap(taker_);
    }
    if (taker) Wake(std::move(*taker));
    return Put::kIn;
  }

  // Until a put may find room; false once the queue is closed.
  Task<bool> WaitRoom() {
    co_await Wait([this] { return queued_.size() - head_ < kCapacity; }, putters_);
    std::lock_guard lock(mu_);
    co_return !closed_;
  }

  // Moves up to `max` queued datagrams to the end of `out`, waiting for one
  // when none is queued; false once the queue is closed.
  Task<bool> Take(std::vector<PacketAdapterPtr>& out, std::size_t max) {
    std::chrono::steady_clock::time_point polling_until{};
    for (;;) {
      std::vector<Waiter> putters;
      bool took = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (queued_.size() > head_) {
          took = true;
          for (std::size_t n = std::min(queued_.size() - head_, max); n > 0; --n) out.push_back(std::move(queued_[head_++]));
          if (head_ == queued_.size()) {
            queued_.clear();
            head_ = 0;
          } else if (head_ >= kCapacity) {
            queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
          }
          putters.swap(putters_);
        }
      }
      if (!took) {
        // A flow's next datagrams are usually a few microseconds away: look
        // again at each turn of the context for a while before sleeping, since
        // a sleep and the wake-up that ends it cost far more, and the queue
        // fills meanwhile.
        if (polling_until == std::chrono::steady_clock::time_point{})
          polling_until = std::chrono::steady_clock::now() + kTakePoll;
        if (std::chrono::steady_clock::now() < polling_until) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          continue;
        }
        {
          // The flow rests: the queue gives its room back while it waits.
          std::lock_guard lock(mu_);
          if (queued_.empty()) std::vector<PacketAdapterPtr>().swap(queued_);
        }
        co_await Wait([this] { return queued_.size() > head_; }, taker_);
        continue;
      }
      for (auto& w : putters) Wake(std::move(w));
      co_return true;
    }
  }

  // Closes the queue and wakes every side that waits; returns what it held.
  std::vector<PacketAdapterPtr> Close() {
    std::vector<PacketAdapterPtr> held;
    std::optional<Waiter> taker;
    std::vector<Waiter> putters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (; head_ < queued_.size(); ++head_) held.push_back(std::move(queued_[head_]));
      std::vector<PacketAdapterPtr>().swap(queued_);
      head_ = 0;
      taker.swap(taker_);
      putters.swap(putters_);
    }
    if (taker) Wake(std::move(*taker));
    for (auto& w : putters) Wake(std::move(w));
    return held;
  }

 private:
  struct Waiter {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> resume;
  };
  static void Wake(Waiter w) { asio::post(w.ex, std::move(w.resume)); }
  static void Keep(std::optional<Waiter>& slot, Waiter w) { slot = std::move(w); }
  static void Keep(std::vector<Waiter>& slots, Waiter w) { slots.push_back(std::move(w)); }

  // Suspends until `ready` holds or the queue closes; `ready` is looked at
  // under the lock, and the waiter is kept in `slot` for the other side.
  template <class Ready, class Slot>
  Task<void> Wait(Ready ready, Slot& slot) {
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await: see Task in common/coro/asio.h.
    auto wait = [this, ex, &ready, &slot](auto handler) {
      Waiter w{ex, std::move(handler)};
      {
        std::lock_guard lock(mu_);
        if (!closed_ && !ready()) return Keep(slot, std::move(w));
      }
      Wake(std::move(w));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait), asio::use_awaitable);
  }

  std::mutex mu_;
  // Datagrams from `head_` on wait; room is taken as they come and given back
  // when the flow rests, so that a session at rest holds none.
  std::vector<PacketAdapterPtr> queued_;
  std::size_t head_ = 0;
  bool closed_ = false;
  std::optional<Waiter> taker_;   // the send loop, waiting for a datagram
  std::vector<Waiter> putters_;   // `Send`s waiting for room
};

class packetSender final : public constant::PacketSender {
 public:
  explicit packetSender(const asio::any_io_executor&) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }

  void AddMapping(const Metadata& origin, const Metadata& target) override {
    std::string text = origin.Host.empty() ? (origin.DstIP.IsValid() ? origin.DstIP.String() : "<nil>") : origin.Host;
    std::unique_lock lock(mapping_mu_);
    if (auto it = origin_to_target_.find(text); it == origin_to_target_.end() || !it->second.IsValid())
      origin_to_target_[std::move(text)] = target.DstIP;
    if (auto it = target_to_origin_.find(target.DstIP); it == target_to_origin_.end() || !it->second.IsValid())
      target_to_origin_[target.DstIP] = origin.DstIP;
  }

  // Ends the session: the send loop and any `Send` waiting for room stop,
  // what the queue holds is dropped, and so is whatever is sent after.
  void Close() override {
    cancel_();
    for (auto& p : queue_.Close()) p->Drop();
  }

  Task<Result<void>> DoSniff(constant::MetadataPtr) override { co_return Result<void>{}; }

  Task<void> Process(std::shared_ptr<constant::PacketConn> conn, constant::WriteBackProxyPtr wb) override {
    // What is queued already is taken without a trip through the scheduler
    // and written as one batch: one wake-up and one hand-over to the kernel
    // send a whole burst, each datagram still on its own and in order.
    // The batch's lists grow to the largest batch the session has seen, no
    // more: one datagram at a time, a session at rest keeps next to nothing.
    constexpr std::size_t kBatch = 64;
    std::vector<PacketAdapterPtr> taken;
    std::vector<common::net::Addr> to;
    std::vector<common::net::OutDatagram> out;
    bool ended = false;
    // Replies are written by the reply loop, on this same context, so it
    // sees the write-back only where this loop waits: the write-back is
    // pointed at the datagram in hand before each wait, not at every
    // datagram, and reaches the same path as if it were.
    const constant::PacketAdapter* pointed = nullptr;
    auto point = [&](const PacketAdapterPtr& p) {
      if (wb && pointed != p.get()) wb->UpdateWriteBack(p);
      pointed = p.get();
    };
    std::vector<std::size_t> to_of;  // the entry of `to` for each datagram with a target
    while (!ended && co_await queue_.Take(taken, kBatch)) {
      std::size_t ready = 0;  // the leading datagrams of `taken` that have a target
      std::size_t last = 0;   // where the last datagram in order is now
      for (std::size_t i = 0; i < taken.size(); ++i) {
        if (!taken[i]) {
          ended = true;
          taken.resize(i);
          break;
        }
        if (!KnownTarget(taken[i]->Metadata())) {
          point(taken[i]);
          if (!co_await Target(*conn, *taken[i])) {
            last = i;
            continue;  // dropped with the rest below
          }
        }
        const std::uint16_t port = taken[i]->Metadata().DstPort;
        // A run of datagrams to one destination shares its address.
        if (to.empty() || to.back().port != port || to.back().host != last_target_text_)
          to.push_back({"udp", last_target_text_, port});
        to_of.push_back(to.size() - 1);
        last = ready;
        std::swap(taken[ready++], taken[i]);
      }
      if (!taken.empty()) point(taken[last]);
      for (std::size_t i = 0; i < ready; ++i) out.push_back({taken[i]->Data(), &to[to_of[i]]});
      to_of.clear();
      if (!out.empty()) {
        auto w = co_await common::net::WriteBatch(*conn, out);
        if (w) (void)conn->SetReadDeadline(common::net::Clock::now() + UDPTimeout());
      }
      for (auto& p : taken) p->Drop();
      taken.clear();
      to.clear();
      out.clear();
    }
    for (auto& p : taken)
      if (p) p->Drop();
  }

  constant::net_addr RestoreReadFrom(const constant::net_addr& from) const override {
    auto ip = common::netip::ParseAddr(from.host);
    if (!ip) return from;
    std::shared_lock lock(mapping_mu_);
    auto it = target_to_origin_.find(*ip);
    if (it == target_to_origin_.end() || !it->second.IsValid()) return from;
    return {from.network, it->second.String(), from.port};
  }

  Task<void> Send(PacketAdapterPtr packet) override {
    bool stalling = false;
    for (;;) {
      switch (queue_.TryPut(packet)) {
        case SessionQueue::Put::kIn:
          co_return;
        case SessionQueue::Put::kClosed:
          packet->Drop();
          co_return;
        case SessionQueue::Put::kFull:
          break;
      }
      if (!std::exchange(stalling, true)) UDPQueue::StallingHere();
      if (!co_await queue_.WaitRoom()) {
        packet->Drop();
        co_return;
      }
    }
  }

 private:
  // Whether a datagram for `m` goes where the last one went: its target is
  // `last_target_` then, with no look-up and no wait.
  bool KnownTarget(const Metadata& m) const {
    return m.Host.empty() && last_origin_.IsValid() && m.DstIP == last_origin_ && !last_target_text_.empty();
  }

  // The target of one datagram, left in `last_target_` and its text; false
  // (logged) when it has none, and the datagram is dropped.
  Task<bool> Target(constant::PacketConn& conn, constant::PacketAdapter& packet) {
    const Metadata& m = packet.Metadata();
    Addr target;
    // Mappings are never overwritten, so the last address destination's
    // target holds for as long as the session; a flow to one address skips
    // the text and the look-up.
    if (m.Host.empty() && last_origin_.IsValid() && m.DstIP == last_origin_) {
      target = last_target_;
    } else {
      std::shared_lock lock(mapping_mu_);
      auto it = m.Host.empty() ? origin_to_target_.find(m.DstIP.String()) : origin_to_target_.find(m.Host);
      if (it != origin_to_target_.end()) target = it->second;
    }
    if (!target.IsValid()) {
      Metadata copy = m;
      (void)PreHandleMetadata(copy);
      copy = Pure(copy);
      if (!copy.Host.empty()) {
        auto r = co_await conn.ResolveUDP(ctx_, copy);
        if (!r) {
          log::Warnln("[UDP] Resolve Ip error: {}", r.error());
          co_return false;
        }
      }
      if (!copy.DstIP.IsValid()) {
        log::Warnln("[UDP] Destination ip not valid: {}", GoString(copy));
        co_return false;
      }
      AddMapping(m, copy);
      target = copy.DstIP;
    }
    if (target != last_target_ || last_target_text_.empty()) {
      last_target_ = target;
      last_target_text_ = target.Unmap().String();
    }
    last_origin_ = m.Host.empty() ? m.DstIP : Addr{};
    co_return true;
  }

  context::Context ctx_{context::Context::Background()};
  context::CancelFunc cancel_;
  SessionQueue queue_;
  mutable std::shared_mutex mapping_mu_;
  std::unordered_map<std::string, Addr> origin_to_target_;
  std::map<Addr, Addr> target_to_origin_;
  // The send loop's own memo of its last address destination (see above).
  Addr last_origin_;
  Addr last_target_;
  std::string last_target_text_;
};

struct Session {
  std::shared_ptr<constant::PacketConn> conn;
  constant::WriteBackProxyPtr wb;
};

// The reply loop: every reply goes back to the client as coming from the
// address it asked for; the session ends on idle, read or write-back error.
Task<void> HandleUDPToLocal(constant::WriteBackProxyPtr wb, std::shared_ptr<constant::PacketConn> conn,
                            constant::PacketSenderPtr sender, std::string key, common::netip::AddrPort dial) {
  const common::net::Addr fallback{"udp", dial.Addr().String(), dial.Port()};
  while (true) {
    (void)conn->SetReadDeadline(common::net::Clock::now() + UDPTimeout());
    auto r = co_await conn->WaitReadFrom();
    // An empty datagram is a reply too; only an error ends the session.
    if (r.err && r.data.empty()) break;
    common::net::Addr from = r.addr;
    Result<common::netip::Addr> ip = common::netip::ParseAddr(from.host);
    if (from.Empty()) {
      log::Warnln("server return a nil *net.UDPAddr, force replace to ({}), this may be caused by a wrongly "
                  "implemented server",
                  fallback.String());
      from = fallback;
      ip = dial.Addr();
    } else if (!ip) {
      log::Warnln("server return a [{}]({}) which isn't a *net.UDPAddr, force replace to ({}), this may be caused "
                  "by a wrongly implemented server",
                  from.network, from.String(), fallback.String());
      from = fallback;
      ip = dial.Addr();
    }
    if (ip && !ip->Is4()) from.host = ip->Unmap().String();  // an IPv4 text is its own unmapped form
    from = sender->RestoreReadFrom(from);
    if (auto parsed = common::netip::ParseAddr(from.host)) from.host = parsed->Unmap().String();
    from.network = "udp";
    auto w = co_await wb->WriteBackTo(r.data, from);
    r.put();
    if (!w || r.err) break;
  }
  sender->Close();
  (void)conn->Close();
  Nat().RangeForLocalConn(key, [&](std::string_view remote, const constant::NatTable::LocalConnPtr& c) {
    (void)c->Close();
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, remote);
    return true;
  });
  Nat().DeleteSession(key, sender);
}

Task<Result<Session>> SessionDial(constant::PacketSenderPtr sender, PacketAdapterPtr first, std::string key) {
  // Datagrams of ours come back to one of our inbounds: a return of the
  // flow that sent them, refused past the bound as streams are (logged once
  // for the chain; the datagrams it still sends are dropped quietly).
  component::loopback::FlowPtr flow;
  if (auto own = component::loopback::OwnDials()) {
    bool first_refusal = false;
    auto arrived = own->ArrivedPacket(first->Metadata(), first_refusal);
    if (!arrived) {
      const Metadata& at = first->Metadata();
      if (first_refusal) log::Warnln("[UDP] {} --> {} error: {}", at.SourceDetail(), at.RemoteAddress(), arrived.error());
      co_return Fail(arrived.error());
    }
    flow = *arrived ? std::move(*arrived) : std::make_shared<component::loopback::Flow>();
  }
  auto m = std::make_shared<Metadata>(first->Metadata());
  if (auto s = co_await sender->DoSniff(m); !s) {
    log::Warnln("[UDP] DoSniff error: {}", s.error());
    co_return Fail(s.error());
  }
  (void)PreHandleMetadata(*m);
  auto resolved = co_await ResolveMetadata(*m);
  if (!resolved) {
    log::Warnln("[UDP] Parse metadata failed: {}", resolved.error());
    co_return Fail(resolved.error());
  }
  auto proxy = resolved->proxy;
  const constant::Rule* rule = resolved->rule.get();
  const Metadata dial = Pure(*m);
  auto ex = co_await asio::this_coro::executor;
  // The flow goes with the session's dials: the packet sockets and streams
  // they open are known as its own.
  auto [ctx, cancel] = flow ? component::loopback::WithFlow(ex, context::Context::Background(), 5s, flow)
                            : context::WithTimeout(ex, context::Context::Background(), 5s);
  auto attempt = [&](const context::Context& c) { return proxy->ListenPacketContext(c, dial); };
  auto on_error = [&](const Error& e) { LogMetadataErr(*m, rule, *proxy, e); };
  auto pc = co_await Retry<constant::PacketConnPtr>(ctx, attempt, on_error);
  cancel();
  if (!pc) co_return Fail(pc.error());
  LogMetadata(*m, rule, **pc);
  auto ref = RuleRefOf(rule);
  std::shared_ptr<constant::PacketConn> tracker =
      statistic::NewUDPTracker(std::move(*pc), statistic::DefaultManager(), *m, ref ? &*ref : nullptr, 0, 0, true);
  sender->AddMapping(first->Metadata(), dial);
  auto wb = component::nat::NewWriteBackProxy(first);
  asio::co_spawn(ex, HandleUDPToLocal(wb, tracker, sender, std::move(key), dial.AddrPort()), asio::detached);
  co_return Session{tracker, wb};
}

Task<void> RunSession(constant::PacketSenderPtr sender, PacketAdapterPtr first, std::string key) {
  auto s = co_await SessionDial(sender, first, key);
  if (!s) {
    sender->Close();
    Nat().DeleteSession(key, sender);
    co_return;
  }
  co_await sender->Process(s->conn, s->wb);
  // The send loop stops once the session ends: by its reply loop, which has
  // closed the connection already, or from outside, when the reply loop has
  // yet to hear of it.
  (void)s->conn->Close();
}

Task<void> HandleUDPConn(PacketAdapterPtr packet, asio::io_context* session) {
  auto& m = packet->Metadata();
  if (!IsHandle(m.Type)) {
    packet->Drop();
    co_return;
  }
  if (!m.Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: {}", GoString(m));
    co_return;
  }
  FixMetadata(m);
  // Pre-handling only tests here; it can change nothing without the DNS side.
  if (NeedLookupIP(m) || (dns::slots::HostAlias.Filled() && !m.Host.empty())) {
    Metadata copy = m;
    if (auto r = PreHandleMetadata(copy); !r) {
      packet->Drop();
      log::Debugln("[Metadata PreHandle] error: {}", r.error());
      co_return;
    }
  }
  asio::any_io_executor ex = session ? session->get_executor() : co_await asio::this_coro::executor;
  const std::string& key = packet->Key();
  auto [sender, loaded] = Nat().GetOrCreate(key, [&] {
    auto s = NewPacketSender(ex);
    if (IsSniffing()) {
      if (auto sniffer = Sniffer()) return sniffer->UDPSniff(packet, std::move(s));
    }
    return s;
  });
  if (!loaded) asio::co_spawn(ex, RunSession(sender, packet, key), asio::detached);
  co_await sender->Send(std::move(packet));
}

// The worker queues, spread over the engine's I/O contexts; a session's
// packets all go to one queue, so they stay in order. A datagram read on a
// pool context goes to one of that context's queues, whose worker takes the
// session step there. When its replies can leave from any thread and the
// engine has more than one processor, a new session for it runs on another
// context: the reader's thread reads and steps, the session's thread sends
// out (the bulk of the work, in the kernel), side by side, and each client's
// datagrams still pass one queue and one session in order. A datagram whose
// reader is busy with each one (`UDPPacketStepsBeside`: a user-space stack)
// goes, step and session, to a queue of another context; such datagrams
// cross over together, one hand-over per queue and turn of the reading
// context, and no more than a queue's worth may be on the way. A reader that
// waits for room (see `WaitUDPRoom`) waits while more than half a queue is
// handed over and not yet taken. It never waits for a worker held up by a
// full session queue: that queue drops, and the inbound's other clients go
// on. Right before each hand-over a reader also asks whether the queues it
// feeds have room for one more (see `HasUDPRoom`): a reader held in a read
// since it last looked (a TUN flow, among many on one context) may find them
// filled by others meanwhile, and waits instead of handing on what a full
// queue would drop. Datagrams handed on off the pool cross to a queue's
// context one by one; no more than a queue's worth may be on the way.
struct Worker final : UDPQueue::Observer {
  common::coro::Owned<UDPQueue> queue;
  // The pool context that runs it.
  asio::io_context* home = nullptr;
  // On the way to the queue.
  std::atomic<std::size_t> crossing{0};
  // Handed over (on the way or in the queue) and not yet taken.
  std::atomic<std::size_t> pending{0};
  // The worker waits for a session queue to take more.
  std::atomic<bool> stalled{false};
  // Bit i: pool context i waits for this queue's counts to go down.
  std::atomic<std::uint64_t> waiting{0};

  void Left(std::size_t n) override;
  void Stalled(bool s) override;
  // Whether a reader is to wait before it hands this queue more.
  bool Behind() const;
  // Whether one more datagram, after `gathered` that the reader holds for
  // this queue and has not handed over yet, would find no room: dropped on
  // the way, or by the queue itself while its worker takes its datagrams.
  bool Full(std::size_t gathered) const;
};

struct Workers {
  std::vector<std::unique_ptr<Worker>> queues;
  // For each pool context: its own queues, and those of the contexts beside
  // it, whose threads run the sessions of its datagrams that may reply from
  // anywhere (its own, on one processor).
  struct Context {
    asio::io_context* io;
    std::vector<Worker*> own, beside;
    bool spread = false;  // `beside` runs on other threads
  };
  std::vector<Context> contexts;
};

Workers& InitUDP() {
  static Workers* workers = [] {
    auto* w = new Workers;  // lives for the process
    auto& pool = common::coro::IoPool::Get();
    const auto n = UDPWorkerCount(common::coro::IoPool::UsableCpus());
    std::vector<const asio::io_context*> owner;
    for (std::size_t i = 0; i < n; ++i) {
      auto& io = pool.Context(i);
      auto q = std::make_shared<UDPQueue>(io.get_executor());
      w->queues.push_back(std::make_unique<Worker>());
      Worker* worker = w->queues.back().get();
      q->Watch(worker);
      asio::co_spawn(io, q->Run(), asio::detached);
      worker->queue = common::coro::Owned<UDPQueue>(io.get_executor(), std::move(q));
      worker->home = &io;
      owner.push_back(&io);
    }
    // On one processor the contexts only take turns: sessions stay put.
    const bool spread = common::coro::IoPool::UsableCpus() > 1;
    for (std::size_t c = 0; c < pool.Size(); ++c) {
      Workers::Context ctx{&pool.Context(c), {}, {}};
      for (std::size_t i = 0; i < n; ++i) (owner[i] == ctx.io ? ctx.own : ctx.beside).push_back(w->queues[i].get());
      if (ctx.own.empty()) ctx.own = ctx.beside;
      ctx.spread = spread && !ctx.beside.empty();
      if (!ctx.spread) ctx.beside = ctx.own;
      w->contexts.push_back(std::move(ctx));
    }
    return w;
  }();
  return *workers;
}

// A reader waits for room (see `WaitUDPRoom`) while more than this is on the
// way to one queue, or handed over and not yet taken: half its capacity, so
// that a batch of up to as many more read before the next wait still fits.
constexpr std::size_t kRoomLimit = UDPQueue::kCapacity / 2;

// A reader that waits for room looks again at each turn of its context for
// this long before it sleeps until the worker tells it: the worker and the
// sessions make room within a few hundred microseconds, and a sleep with the
// wake-up that ends it costs about as much again on a loaded machine.
constexpr auto kRoomPoll = std::chrono::microseconds(200);

// The timers that readers on this thread wait on for room; a wake cancels
// them all and each looks again.
thread_local std::vector<asio::steady_timer*> t_room_waiters;

// Wakes the contexts whose bits are set in `waiting`.
void WakeWaiting(std::uint64_t waiting) {
  auto& contexts = InitUDP().contexts;
  for (std::size_t i = 0; i < contexts.size() && waiting != 0; ++i) {
    if ((waiting & (std::uint64_t{1} << (i % 64))) == 0) continue;
    asio::post(*contexts[i].io, [] {
      for (auto* t : t_room_waiters) t->cancel();
    });
  }
}

void Worker::Left(std::size_t n) {
  pending.fetch_sub(n);
  if (waiting.load() != 0 && !Behind()) WakeWaiting(waiting.exchange(0));
}

void Worker::Stalled(bool s) {
  stalled.store(s);
  // Readers waiting for this worker go on (and its queue drops).
  if (s && waiting.load() != 0) WakeWaiting(waiting.exchange(0));
}

bool Worker::Behind() const {
  return crossing.load() > kRoomLimit || (pending.load() > kRoomLimit && !stalled.load());
}

bool Worker::Full(std::size_t gathered) const {
  constexpr auto kCap = UDPQueue::kCapacity;
  return crossing.load(std::memory_order_relaxed) + gathered >= kCap ||
         (pending.load(std::memory_order_relaxed) + gathered >= kCap && !stalled.load(std::memory_order_relaxed));
}

// The pool context whose thread is calling, or null.
const Workers::Context* Here() {
  const auto* current = common::coro::IoPool::Current();
  if (current == nullptr) return nullptr;
  thread_local const asio::execution_context* t_io = nullptr;
  thread_local const Workers::Context* t_here = nullptr;
  if (t_io != current) {
    t_here = nullptr;
    for (const auto& c : InitUDP().contexts)
      if (c.io == current) t_here = &c;
    t_io = current;
  }
  return t_here;
}

// Posts `batch` to its queue, counted in `crossing` until it is there and in
// `pending` until its worker takes each.
void HandOver(Worker& w, std::vector<PacketAdapterPtr> batch) {
  w.pending.fetch_add(batch.size(), std::memory_order_relaxed);
  w.crossing.fetch_add(batch.size(), std::memory_order_relaxed);
  w.queue.Post([&w, batch = std::move(batch)](UDPQueue& q) mutable {
    w.crossing.fetch_sub(batch.size());
    if (w.waiting.load() != 0 && !w.Behind()) WakeWaiting(w.waiting.exchange(0));
    for (auto& p : batch) q.Offer(std::move(p));
  });
}

// What a reading context has gathered for other contexts' queues in its
// current turn (datagrams whose step runs beside the reader), by queue;
// handed over when the turn ends, one hand-over per queue.
struct Outgoing {
  std::vector<std::pair<Worker*, std::vector<PacketAdapterPtr>>> by_queue;
  bool flush_posted = false;
};
thread_local Outgoing t_outgoing;

void FlushOutgoing() {
  auto& out = t_outgoing;
  out.flush_posted = false;
  for (auto& [w, batch] : out.by_queue)
    if (!batch.empty()) HandOver(*w, std::exchange(batch, {}));
}

// Gathers `adapter` for `w`, a queue of another context.
void Gather(const Workers::Context& here, Worker& w, PacketAdapterPtr adapter) {
  auto& out = t_outgoing;
  auto at = std::find_if(out.by_queue.begin(), out.by_queue.end(), [&](const auto& e) { return e.first == &w; });
  if (at == out.by_queue.end()) at = out.by_queue.insert(out.by_queue.end(), {&w, {}});
  auto& batch = at->second;
  // The reader's own gathering counts too: one shared count per hand-over,
  // not per datagram.
  if (w.crossing.load(std::memory_order_relaxed) + batch.size() >= UDPQueue::kCapacity) {
    adapter->Drop();
    return;
  }
  batch.push_back(std::move(adapter));
  if (batch.size() == UDPQueue::kCapacity / 2) HandOver(w, std::exchange(batch, {}));
  if (!out.flush_posted) {
    out.flush_posted = true;
    asio::post(*here.io, FlushOutgoing);  // runs once the reader lets its context go on
  }
}

}  // namespace

std::size_t UDPWorkerCount(unsigned cpus) { return std::max<std::size_t>(cpus, 4); }

// The queue whose worker runs a session step on this thread; a step waits
// only in a session's `Send`.
static thread_local UDPQueue* t_stepping = nullptr;

bool UDPQueue::Offer(PacketAdapterPtr packet, asio::io_context* session) {
  // The channel takes the packet only when it has room for it.
  if (ch_.try_send(boost::system::error_code{}, std::move(packet), session)) return true;
  packet->Drop();
  if (observer_) observer_->Left(1);
  return false;
}

void UDPQueue::Report() {
  if (taken_ > 0 && observer_) observer_->Left(taken_);
  taken_ = 0;
}

void UDPQueue::StallingHere() {
  UDPQueue* q = std::exchange(t_stepping, nullptr);
  if (q == nullptr) return;
  q->Report();
  q->stalled_ = true;
  if (q->observer_) q->observer_->Stalled(true);
}

Task<void> UDPQueue::Run() {
  // Drains what is queued before waiting again: a batch read by the inbound
  // is handled in one wake-up. Takes are told a few at a time: each telling
  // touches what the readers share.
  constexpr std::size_t kTell = 16;
  PacketAdapterPtr packet;
  asio::io_context* session = nullptr;
  auto take = [&](boost::system::error_code, PacketAdapterPtr a, asio::io_context* s) {
    packet = std::move(a);
    session = s;
  };
  while (true) {
    if (!ch_.try_receive(take)) {
      Report();
      boost::system::error_code ec;
      std::tie(ec, packet, session) = co_await ch_.async_receive(kAwait);
      if (ec) co_return;
    }
    if (++taken_ == kTell) Report();
    t_stepping = this;
    co_await HandleUDPConn(std::move(packet), session);
    t_stepping = nullptr;
    if (stalled_) {
      stalled_ = false;
      if (observer_) observer_->Stalled(false);
    }
    packet.reset();
  }
}

constant::PacketSenderPtr NewPacketSender(const asio::any_io_executor& ex) {
  return std::make_shared<packetSender>(ex);
}

void SetUDPTimeout(std::chrono::steady_clock::duration d) { g_timeout.store(d.count()); }
std::chrono::steady_clock::duration UDPTimeout() { return std::chrono::steady_clock::duration(g_timeout.load()); }

constant::NatTable& UDPNatTable() { return Nat(); }

void EndUDPSessionOf(std::string_view key) {
  // Its send loop stops, and then its outbound connection closes, which ends
  // the reply loop; the entry goes at once, so that the client's next
  // datagram starts a new session rather than meet the ending one.
  if (auto sender = Nat().Sender(key)) {
    sender->Close();
    Nat().DeleteSession(key, sender);
  }
}

bool HasUDPRoom() {
  const auto* here = Here();
  if (here == nullptr) return true;
  for (const auto& [w, batch] : t_outgoing.by_queue)
    if (w->Full(batch.size())) return false;
  for (const Worker* w : here->own)
    if (w->queue.OnOwner() && w->Full(0)) return false;
  return true;
}

Task<void> WaitUDPRoom() {
  const auto* here = Here();
  if (here == nullptr) co_return;
  // What this turn gathered goes now, so that the counts below are whole.
  FlushOutgoing();
  const std::uint64_t bit = std::uint64_t{1} << (static_cast<std::size_t>(here - InitUDP().contexts.data()) % 64);
  std::optional<asio::steady_timer> timer;
  const auto look_until = std::chrono::steady_clock::now() + kRoomPoll;
  for (;;) {
    // The workers of this context run only once the reader lets the context
    // go on, so several readers here (a TUN device's flows) would each hand
    // a batch over before any is taken.
    Worker* full = nullptr;
    for (auto& [w, batch] : t_outgoing.by_queue)
      if (w->Behind()) full = w;
    for (Worker* w : here->own)
      if (w->queue.OnOwner() && w->Behind()) full = w;
    if (full == nullptr) co_return;
    if (std::chrono::steady_clock::now() < look_until) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    full->waiting.fetch_or(bit);
    if (!full->Behind()) continue;  // taken meanwhile
    // Woken by the worker's takes or its stall; the timer only bounds the
    // wait should a context stop running its worker.
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(20ms);
    t_room_waiters.push_back(&*timer);
    (void)co_await timer->async_wait(kAwait);
    std::erase(t_room_waiters, &*timer);
  }
}

void HandleUDP(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  auto& workers = InitUDP();
  const auto placement = packet->Placement();
  const bool anywhere = placement != constant::UDPPlacement::kReader;
  const bool step_beside = placement == constant::UDPPlacement::kBeside;
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  // A client's datagrams all come in on one socket, read on one context, so
  // they all reach the same queue and its session sees them in order.
  // Elsewhere than on a pool context any queue may take it.
  const auto hash = common::utils::MapHash(adapter->Key());
  const Workers::Context* here = Here();
  if (here == nullptr) {
    auto& w = *workers.queues[hash % workers.queues.size()];
    if (w.crossing.load(std::memory_order_relaxed) >= UDPQueue::kCapacity) {
      adapter->Drop();
      return;
    }
    HandOver(w, {std::move(adapter)});
    return;
  }
  if (step_beside && here->spread) {
    Gather(*here, *here->beside[hash % here->beside.size()], std::move(adapter));
    return;
  }
  auto& w = *here->own[hash % here->own.size()];
  if (!w.queue.OnOwner()) {  // a context without queues of its own
    HandOver(w, {std::move(adapter)});
    return;
  }
  asio::io_context* session = anywhere && here->spread ? here->beside[hash % here->beside.size()]->home : nullptr;
  w.pending.fetch_add(1, std::memory_order_relaxed);
  w.queue.Post([&adapter, session](UDPQueue& q) { q.Offer(std::move(adapter), session); });
}

}  // namespace zentra::tunnel
