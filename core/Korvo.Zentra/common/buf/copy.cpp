#include "common/buf/copy.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/coro/asio.h"
#include "common/pool/buffer_pool.h"

namespace zentra::common::buf {

namespace {

using net::Conn;

// The layer below `c` when `c` may be skipped in the asked direction.
template <class Replaceable, bool (Replaceable::*kAsk)() const>
Conn* Below(Conn* c) {
  auto* r = net::CapabilityCast<Replaceable>(c);
  if (r == nullptr || !(r->*kAsk)()) return nullptr;
  auto* w = net::CapabilityCast<net::Wrapper>(c);
  return w != nullptr ? net::CapabilityCast<Conn>(w->Upstream()) : nullptr;
}

Conn* InnermostWriter(Conn* w) {
  while (Conn* below = Below<net::ReplaceableWriter, &net::ReplaceableWriter::WriterReplaceable>(w)) w = below;
  return w;
}

struct Reader {
  Conn* conn;
  bool recheck;  // may become skippable: look again after every chunk
};

// Writes the read layers' held bytes to `dst` and goes down to the deepest
// layer that gives the same bytes.
net::Task<Result<Reader>> Settle(Conn& dst, Conn* r, std::int64_t& total) {
  for (;;) {
    if (auto* cached = net::CapabilityCast<net::CachedReader>(r)) {
      for (auto held = cached->ReadCached(); !held.empty(); held = cached->ReadCached()) {
        auto n = co_await dst.Write(held);
        if (!n) co_return Fail(n.error());
        total += static_cast<std::int64_t>(held.size());
      }
    }
    if (Conn* below = Below<net::ReplaceableReader, &net::ReplaceableReader::ReaderReplaceable>(r)) {
      r = below;
      continue;
    }
    auto* rr = net::CapabilityCast<net::ReplaceableReader>(r);
    co_return Reader{r, rr != nullptr && rr->ReaderPossiblyReplaceable()};
  }
}

// The socket below `c` reached through layers that change no bytes (pass-
// through counters, collected into `counters`, and replaceable layers), or
// null (also when there are more counters than the list holds).
template <class Replaceable, bool (Replaceable::*kAsk)() const>
net::SpliceEndpoint* PlainSocket(Conn* c, PassThroughs& counters, Conn** layer = nullptr) {
  for (int depth = 0; c != nullptr && depth < 64; ++depth) {
    if (auto* s = net::CapabilityCast<net::SpliceEndpoint>(c)) {
      if (layer != nullptr) *layer = c;
      return s;
    }
    if (auto* p = net::CapabilityCast<net::PassThrough>(c)) {
      if (!counters.push_back(p)) return nullptr;
    } else if (auto* r = net::CapabilityCast<Replaceable>(c); r == nullptr || !(r->*kAsk)()) {
      return nullptr;
    }
    auto* wrapper = net::CapabilityCast<net::Wrapper>(c);
    if (wrapper == nullptr) return nullptr;
    c = net::CapabilityCast<Conn>(wrapper->Upstream());
  }
  return nullptr;
}

struct SplicePlan {
  net::SpliceEndpoint* from;
  net::ReadinessWaiter* ready;
  net::SpliceEndpoint* to;
  PassThroughs read_counters;
  PassThroughs write_counters;
};

std::optional<SplicePlan> PlanSplice(Conn* dst, Conn* src) {
  SplicePlan plan;
  Conn* from = nullptr;
  plan.from =
      PlainSocket<net::ReplaceableReader, &net::ReplaceableReader::ReaderReplaceable>(src, plan.read_counters, &from);
  if (plan.from == nullptr) return std::nullopt;
  plan.ready = net::CapabilityCast<net::ReadinessWaiter>(from);
  plan.to = PlainSocket<net::ReplaceableWriter, &net::ReplaceableWriter::WriterReplaceable>(dst, plan.write_counters);
  if (plan.ready == nullptr || plan.to == nullptr) return std::nullopt;
  return plan;
}

// A pipe between two splices. A copy holds one only while bytes move: it
// gives it back, empty, before it waits for its source, so idle connections
// hold no descriptors beyond their sockets. Each thread keeps a few idle
// pipes for the next copy.
class PipeLease {
 public:
  PipeLease() {
    auto& idle = Idle();
    if (!idle.empty()) {
      std::memcpy(fds_, idle.back().data(), sizeof fds_);
      idle.pop_back();
    } else if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
    }
  }
  ~PipeLease() {
    if (fds_[0] < 0) return;
    auto& idle = Idle();
    if (empty_ && idle.size() < kKeepIdle) {
      idle.push_back({fds_[0], fds_[1]});
      return;
    }
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  /// Whether the pipe holds no bytes (a pipe with bytes in it is closed, not kept).
  void set_empty(bool empty) { empty_ = empty; }

 private:
  static constexpr std::size_t kKeepIdle = 16;
  static std::vector<std::array<int, 2>>& Idle() {
    // Closed at thread exit.
    struct Pool {
      std::vector<std::array<int, 2>> pipes;
      ~Pool() {
        for (auto [r, w] : pipes) {
          ::close(r);
          ::close(w);
        }
      }
    };
    thread_local Pool pool;
    return pool.pipes;
  }
  int fds_[2] = {-1, -1};
  bool empty_ = true;
};

Error SystemError(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

void IgnoreSigpipe() {
  // A splice into a socket whose peer has gone raises SIGPIPE, which would
  // end the process; the failure is handled as EPIPE instead.
  static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
}

}  // namespace

net::ReadinessWaiter* FindReadiness(Conn* c) {
  for (int depth = 0; c != nullptr && depth < 64; ++depth) {
    if (auto* w = net::CapabilityCast<net::ReadinessWaiter>(c)) return w;
    auto* r = net::CapabilityCast<net::ReplaceableReader>(c);
    const bool through =
        net::CapabilityCast<net::PassThrough>(c) != nullptr || (r != nullptr && r->ReaderReplaceable());
    auto* wrapper = net::CapabilityCast<net::Wrapper>(c);
    if (!through || wrapper == nullptr) return nullptr;
    c = net::CapabilityCast<Conn>(wrapper->Upstream());
  }
  return nullptr;
}

namespace {

// The layer below `c`, reached through layers that change no bytes, whose
// buffer read is its own operation; the pass-through counters on the way go
// into `counters`.
ExtendedConn* OwnBufferReader(Conn* c, PassThroughs& counters) {
  for (int depth = 0; c != nullptr && depth < 64; ++depth) {
    if (net::CapabilityCast<OwnBufferRead>(c) != nullptr) return net::CapabilityCast<ExtendedConn>(c);
    if (auto* p = net::CapabilityCast<net::PassThrough>(c)) {
      if (!counters.push_back(p)) return nullptr;
    } else if (auto* r = net::CapabilityCast<net::ReplaceableReader>(c); r == nullptr || !r->ReaderReplaceable()) {
      return nullptr;
    }
    auto* wrapper = net::CapabilityCast<net::Wrapper>(c);
    if (wrapper == nullptr) return nullptr;
    c = net::CapabilityCast<Conn>(wrapper->Upstream());
  }
  return nullptr;
}

// Copies by buffer reads from `src`, counting what it reads on the layers
// it reads past.
net::Task<Result<std::int64_t>> CopyBuffers(Conn& dst, ExtendedConn& src, PassThroughs counters,
                                            std::int64_t total) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto b = Buffer::NewSize(kCopyBufferSize);
    auto got = co_await src.ReadBuffer(b);
    if (!got) {
      if (got.error().Is(net::ErrEof)) co_return total;
      co_return Fail(got.error());
    }
    for (auto* c : counters) c->Passed(b.Len(), true, ex);
    auto wrote = co_await dst.Write(b.Bytes());
    if (!wrote) co_return Fail(wrote.error());
    total += static_cast<std::int64_t>(b.Len());
  }
}

// One coroutine for the whole copy, the spliced form included, so that a
// copy waiting on its source keeps one frame. With `idle` set it ends
// instead of waiting wherever the source can notify readiness.
net::Task<Result<std::int64_t>> CopyLoop(net::Conn& dst, net::Conn& src, net::ReadinessWaiter** idle,
                                         bool resumed, SocketRoute* route) {
  std::int64_t total = 0;
  Conn* w = InnermostWriter(&dst);
  auto r = co_await Settle(*w, &src, total);
  if (!r) co_return Fail(r.error());
  if (!r->recheck) {
    if (auto plan = PlanSplice(w, r->conn)) {
      // Moves the bytes of one socket to another through a pipe in the
      // kernel, waiting on the sockets when they would block. The
      // descriptors are asked again after every wait: a connection closed
      // meanwhile answers -1.
      IgnoreSigpipe();
      auto ex = co_await asio::this_coro::executor;
      for (auto* c : plan->read_counters) c->Passed(0, true, ex);
      for (auto* c : plan->write_counters) c->Passed(0, false, ex);
      std::optional<PipeLease> pipe;
      // A copy that may go idle starts by waiting, unless it was resumed on
      // readiness: a fresh connection's source has most likely nothing yet,
      // and the wait's peek finds whatever it has. A read that drained the
      // socket lets the wait after it wait for readiness without a try.
      bool wait_first = idle != nullptr && !resumed;
      // A connection's first bytes are most often a short request or answer:
      // one read into a pooled block and one send cost less than two splices
      // through a pipe. Once a read fills the block, bulk follows: the copy
      // splices from then on.
      bool small = true;
      for (;;) {
        if (wait_first) {
          wait_first = false;
          pipe.reset();  // empty: back to the thread's idle pipes while the source is quiet
          if (idle != nullptr && plan->ready->NotifiesReadable()) {
            *idle = plan->ready;
            if (route != nullptr) {
              *route = {plan->ready, plan->to, std::move(plan->read_counters), std::move(plan->write_counters)};
            }
            co_return total;
          }
          auto waited = co_await plan->ready->WaitReadable();
          if (!waited) {
            if (waited.error().Is(net::ErrEof)) co_return total;
            co_return Fail(waited.error());
          }
        }
        const int from = plan->from->SpliceDescriptor();
        if (from < 0) co_return Fail(net::ErrClosed);
        if (small) {
          pool::PooledBuffer block(kSmallCopySize);
          const ssize_t n = ::recv(from, block.data(), block.size(), MSG_DONTWAIT);
          if (n == 0) co_return total;
          if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Fail(SystemError(errno));
            plan->ready->NoteDrained();
            wait_first = true;
            continue;
          }
          // A short read does not prove the socket dry: the peer's end of
          // stream may have come with these bytes, in the same readiness,
          // and a wait for the next one would never end.
          for (auto* c : plan->read_counters) c->Passed(static_cast<std::size_t>(n), true, ex);
          for (ssize_t sent = 0; sent < n;) {
            const int to = plan->to->SpliceDescriptor();
            if (to < 0) co_return Fail(net::ErrClosed);
            const ssize_t m = ::send(to, block.data() + sent, static_cast<std::size_t>(n - sent),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (m < 0) {
              if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Fail(SystemError(errno));
              auto waited = co_await plan->to->WaitWritable();
              if (!waited) co_return Fail(waited.error());
              continue;
            }
            sent += m;
          }
          for (auto* c : plan->write_counters) c->Passed(static_cast<std::size_t>(n), false, ex);
          total += n;
          small = static_cast<std::size_t>(n) < block.size();
          wait_first = small;
          continue;
        }
        if (!pipe) {
          pipe.emplace();
          if (!pipe->ok()) co_return Fail(SystemError(errno));
        }
        const ssize_t n = ::splice(from, nullptr, pipe->write_end(), nullptr, kCopyBufferSize, kSpliceFlags);
        if (n == 0) co_return total;
        if (n < 0) {
          if (errno != EAGAIN) co_return Fail(SystemError(errno));
          wait_first = true;
          continue;
        }
        pipe->set_empty(false);
        for (auto* c : plan->read_counters) c->Passed(static_cast<std::size_t>(n), true, ex);
        for (ssize_t left = n; left > 0;) {
          const int to = plan->to->SpliceDescriptor();
          if (to < 0) co_return Fail(net::ErrClosed);
          const ssize_t m =
              ::splice(pipe->read_end(), nullptr, to, nullptr, static_cast<std::size_t>(left), kSpliceFlags);
          if (m < 0) {
            if (errno != EAGAIN) co_return Fail(SystemError(errno));
            auto waited = co_await plan->to->WaitWritable();
            if (!waited) co_return Fail(waited.error());
            continue;
          }
          left -= m;
        }
        pipe->set_empty(true);
        for (auto* c : plan->write_counters) c->Passed(static_cast<std::size_t>(n), false, ex);
        total += n;
        // A short splice has most likely drained the source: wait for it
        // rather than ask once more only to hear that it would block.
        wait_first = static_cast<std::size_t>(n) < kCopyBufferSize;
      }
    }
  }
  net::ReadinessWaiter* ready = FindReadiness(r->conn);
  {
    PassThroughs counters;
    if (auto* own = OwnBufferReader(r->conn, counters)) co_return co_await CopyBuffers(*w, *own, counters, total);
  }
  auto* keeper = net::CapabilityCast<BlockWriter>(w);
  pool::PooledBuffer block;
  // The source may be drained: wait for it before the next read.
  bool drained = true;
  for (;;) {
    if (ready != nullptr && drained && !std::exchange(resumed, false)) {
      if (idle != nullptr && ready->NotifiesReadable()) {
        *idle = ready;
        if (route != nullptr) route->to = nullptr;
        co_return total;
      }
      auto waited = co_await ready->WaitReadable();
      if (!waited) {
        if (waited.error().Is(net::ErrEof)) co_return total;
        co_return Fail(waited.error());
      }
    }
    if (block.data() == nullptr) block = pool::PooledBuffer(kCopyBufferSize);
    const std::span<std::byte> chunk(block.data(), block.size());
    auto n = co_await r->conn->Read(chunk);
    if (!n) {
      if (n.error().Is(net::ErrEof)) co_return total;
      co_return Fail(n.error());
    }
    // A short read drained the source: hold no block while it is idle.
    drained = ready != nullptr && *n < chunk.size();
    if (keeper != nullptr && *n >= kMinHandedBlock && keeper->TakesBlocks()) {
      // The writer keeps the block; the next read takes a fresh one.
      auto wrote = co_await keeper->WriteBlock(std::move(block), *n);
      if (!wrote) co_return Fail(wrote.error());
    } else {
      auto wrote = co_await w->Write(chunk.first(*n));
      if (!wrote) co_return Fail(wrote.error());
      if (drained) block.Reset();
    }
    total += static_cast<std::int64_t>(*n);
    if (r->recheck) {
      r = co_await Settle(*w, r->conn, total);
      if (!r) co_return Fail(r.error());
      ready = FindReadiness(r->conn);
    }
  }
}

}  // namespace

bool IdleAtStart(net::Conn& dst, net::Conn& src, net::ReadinessWaiter*& idle, const asio::any_io_executor& ex,
                 SocketRoute* route) {
  // As `Settle` goes down, where no layer holds bytes (one that does goes
  // the long way: its bytes are written first). A read-ahead layer that
  // holds none (what a handshake read through it leaves) is skipped as the
  // copy skips it, and gives its buffer up as it would.
  std::array<net::CachedReader*, 4> emptied{};
  std::size_t n_emptied = 0;
  Conn* r = &src;
  for (;;) {
    Conn* below = Below<net::ReplaceableReader, &net::ReplaceableReader::ReaderReplaceable>(r);
    if (auto* cached = net::CapabilityCast<net::CachedReader>(r)) {
      if (below == nullptr || n_emptied == emptied.size()) return false;
      emptied[n_emptied++] = cached;
    }
    if (below == nullptr) break;
    r = below;
  }
  if (auto* rr = net::CapabilityCast<net::ReplaceableReader>(r); rr != nullptr && rr->ReaderPossiblyReplaceable())
    return false;
  auto plan = PlanSplice(InnermostWriter(&dst), r);
  if (!plan || !plan->ready->NotifiesReadable()) return false;
  // Replaceable, so they hand over nothing.
  for (std::size_t i = 0; i < n_emptied; ++i) (void)emptied[i]->ReadCached();
  // What the spliced copy does before its first wait.
  for (auto* c : plan->read_counters) c->Passed(0, true, ex);
  for (auto* c : plan->write_counters) c->Passed(0, false, ex);
  idle = plan->ready;
  if (route != nullptr) {
    *route = {plan->ready, plan->to, std::move(plan->read_counters), std::move(plan->write_counters)};
  }
  return true;
}

// Not coroutines themselves: the loop's frame is the only one.
net::Task<Result<std::int64_t>> Copy(net::Conn& dst, net::Conn& src) {
  return CopyLoop(dst, src, nullptr, false, nullptr);
}

net::Task<Result<std::int64_t>> CopyUntilIdle(net::Conn& dst, net::Conn& src, net::ReadinessWaiter*& idle,
                                              bool resumed, SocketRoute* route) {
  idle = nullptr;
  return CopyLoop(dst, src, &idle, resumed, route);
}

}  // namespace zentra::common::buf
