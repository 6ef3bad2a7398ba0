#include "common/net/relay.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/buf/copy.h"
#include "common/coro/asio.h"
#include "common/net/deadline/signal.h"
#include "common/pool/buffer_pool.h"

namespace zentra::common::net {

void CloseWrite(Conn& c) {
  if (auto* h = FindCapability<HalfCloser>(&c)) {
    (void)h->CloseWrite();
    return;
  }
  (void)c.Close();
}

bool NeedHandshake(Layer* layer) {
  auto* h = FindCapability<HandshakeWaiter>(layer);
  return h != nullptr && h->NeedHandshake();
}

namespace {

struct RelayState;

// Bytes an idle direction between two sockets receives into when data comes:
// a short request or answer whole.
constexpr std::size_t kIdleReceive = 64;

// One direction of a relay: copies `src` to `dst`.
struct RelayDirection {
  RelayState* relay;
  Conn* dst;
  Conn* src;
  ReadinessWaiter* idle = nullptr;  // where the copy waits while its source is quiet
  // Set while the quiet copy runs socket to socket: the wait then receives
  // into `received` and the relay sends the burst on itself, without a task.
  buf::SocketRoute route{};
  std::array<std::byte, kIdleReceive> received{};
};

// What the two directions of one relay share. A direction copies on a task
// of its own while data flows; when its source goes quiet the task ends and
// the direction waits on the socket with a plain handler, so an idle relay
// keeps no task, frame or buffer. The last direction to end closes both
// connections and ends the relay.
struct RelayState {
  RelayState(const asio::any_io_executor& executor, Conn& left, Conn& right)
      : ex(executor), dirs{{{this, &left, &right}, {this, &right, &left}}} {}
  asio::any_io_executor ex;
  std::array<RelayDirection, 2> dirs;
  int running = 2;
  bool done = false;
  deadline::Notifier finished;
  // What a spawned relay owns; released with the state.
  ConnPtr own_left;
  std::shared_ptr<Conn> own_right;
};

// Whether the layer that half-closes `c` is a plain socket.
bool HalfClosesAsASocket(Layer* c) {
  for (int depth = 0; c != nullptr && depth < 64; ++depth) {
    if (CapabilityCast<HalfCloser>(c) != nullptr) return CapabilityCast<SpliceEndpoint>(c) != nullptr;
    auto* wrapper = CapabilityCast<Wrapper>(c);
    if (wrapper == nullptr) return false;
    c = wrapper->Upstream();
  }
  return false;
}

// A direction whose source ended cleanly half-closes its destination; a
// failed one (an error or an exception) closes it.
void EndDirection(RelayState& relay, RelayDirection& d, bool ok) {
  if (ok) {
    // The last direction closes both connections next. A plain socket (the
    // layer that splices) ends its stream on close with the same FIN a
    // half-close sends, so it is not half-closed first.
    if (relay.running > 1 || !HalfClosesAsASocket(d.dst)) CloseWrite(*d.dst);
  } else {
    (void)d.dst->Close();
  }
  if (--relay.running > 0) return;
  (void)relay.dirs[0].dst->Close();
  (void)relay.dirs[1].dst->Close();
  relay.done = true;
  relay.finished.NotifyAll();
}

void RunDirection(std::shared_ptr<RelayDirection> d, bool resumed);
void SendBurst(std::shared_ptr<RelayDirection> d, std::size_t n);

void WaitDirection(std::shared_ptr<RelayDirection> d) {
  ReadinessWaiter* idle = std::exchange(d->idle, nullptr);
  if (d->route.to != nullptr && d->route.ready == idle && idle->ReceivesWhenReady()) {
    const std::span<std::byte> into(d->received);
    idle->WhenReceived(into, [d = std::move(d)](Result<std::size_t> got) mutable {
      if (got) return SendBurst(std::move(d), *got);
      EndDirection(*d->relay, *d, got.error().Is(ErrEof));
    });
    return;
  }
  idle->WhenReadable([d = std::move(d)](Result<void> ready) mutable {
    if (ready) return RunDirection(std::move(d), true);
    // As the copy would have ended on this wait.
    EndDirection(*d->relay, *d, ready.error().Is(ErrEof));
  });
}

// What a burst does once all of it is written: the source's end or failure
// that came with it ends the direction; a burst that filled its block goes on
// as a copy (bulk follows); a short one waits for the source again.
void AfterBurst(std::shared_ptr<RelayDirection> d, std::size_t n, bool filled, const std::optional<Error>& end) {
  for (auto* c : d->route.write_counters) c->Passed(n, false, d->relay->ex);
  if (end) return EndDirection(*d->relay, *d, end->Is(ErrEof));
  if (filled) return RunDirection(std::move(d), true);
  d->idle = d->route.ready;
  WaitDirection(std::move(d));
}

// Sends what the destination socket takes without waiting: the number of
// bytes it took (fewer when it would block), or the failure.
Result<std::size_t> SendNow(buf::SocketRoute& route, std::span<const std::byte> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int to = route.to->SpliceDescriptor();
    if (to < 0) return Fail(ErrClosed);
    const ssize_t m = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m > 0) {
      sent += static_cast<std::size_t>(m);
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
    break;
  }
  return sent;
}

// Writes the rest of a burst the destination would not take at once.
Task<Result<void>> SendRest(buf::SocketRoute& route, std::span<const std::byte> rest) {
  while (!rest.empty()) {
    auto waited = co_await route.to->WaitWritable();
    if (!waited) co_return Fail(waited.error());
    auto sent = SendNow(route, rest);
    if (!sent) co_return Fail(sent.error());
    rest = rest.subspan(*sent);
  }
  co_return Result<void>{};
}

// The `n` bytes the idle wait received (more that came with them are read
// behind them, so that the burst leaves in one write), sent straight to the
// destination socket as the copy would.
void SendBurst(std::shared_ptr<RelayDirection> d, std::size_t n) {
  auto& route = d->route;
  const auto& ex = d->relay->ex;
  std::span<const std::byte> burst(d->received.data(), n);
  pool::PooledBuffer block;
  std::optional<Error> end;
  bool filled = false;
  if (n == d->received.size()) {
    block = pool::PooledBuffer(buf::kSmallCopySize);
    std::memcpy(block.data(), d->received.data(), n);
    auto more = route.ready->ReadNow({block.data() + n, block.size() - n});
    if (more) n += *more;
    else end = more.error();
    burst = {block.data(), n};
    filled = n == block.size();
  }
  for (auto* c : route.read_counters) c->Passed(n, true, ex);
  auto sent = SendNow(route, burst);
  if (!sent) return EndDirection(*d->relay, *d, false);
  if (*sent < n) {
    // The destination is full: a task writes the rest.
    auto rest = burst.subspan(*sent);
    auto* r = &route;
    asio::co_spawn(ex, SendRest(*r, rest),
                   [d = std::move(d), block = std::move(block), n, filled, end](std::exception_ptr e,
                                                                                Result<void> wrote) mutable {
                     if (e || !wrote) return EndDirection(*d->relay, *d, false);
                     AfterBurst(std::move(d), n, filled, end);
                   });
    return;
  }
  AfterBurst(std::move(d), n, filled, end);
}

void RunDirection(std::shared_ptr<RelayDirection> d, bool resumed) {
  auto copy = buf::CopyUntilIdle(*d->dst, *d->src, d->idle, resumed, &d->route);
  const auto& ex = d->relay->ex;
  asio::co_spawn(ex, std::move(copy), [d = std::move(d)](std::exception_ptr e, Result<std::int64_t> copied) mutable {
    if (!e && copied.has_value() && d->idle != nullptr) return WaitDirection(std::move(d));
    EndDirection(*d->relay, *d, !e && copied.has_value());
  });
}

void StartRelay(const std::shared_ptr<RelayState>& state) {
  // Each handle keeps the whole state alive and names its direction. A
  // direction whose copy would only start to wait for its source at once
  // waits without that task.
  for (auto& d : state->dirs) {
    std::shared_ptr<RelayDirection> handle(state, &d);
    if (buf::IdleAtStart(*d.dst, *d.src, d.idle, state->ex, &d.route))
      WaitDirection(std::move(handle));
    else
      RunDirection(std::move(handle), false);
  }
}

}  // namespace

Task<void> Relay(Conn& left, Conn& right) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(ex, left, right);
  StartRelay(state);
  deadline::Parker parker(ex, {&state->finished});
  while (!state->done) co_await parker.Park();
}

void SpawnRelay(const asio::any_io_executor& ex, ConnPtr left, std::shared_ptr<Conn> right) {
  auto state = std::make_shared<RelayState>(ex, *left, *right);
  state->own_left = std::move(left);
  state->own_right = std::move(right);
  StartRelay(state);
}

void MaskWebSocket(std::uint32_t key, std::span<std::byte> payload) {
  std::byte* p = payload.data();
  std::size_t n = payload.size();
  if (n >= 8) {
    const std::uint64_t pattern = std::uint64_t{key} * 4294967297ULL;
    auto xor_words = [&](std::size_t block) {
      while (n >= block) {
        for (std::size_t i = 0; i < block; i += 8) {
          std::uint64_t v;
          std::memcpy(&v, p + i, 8);
          v ^= pattern;
          std::memcpy(p + i, &v, 8);
        }
        p += block;
        n -= block;
      }
    };
    for (std::size_t block : {128, 64, 32, 16, 8}) xor_words(block);
  }
  if (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    v ^= key;
    std::memcpy(p, &v, 4);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) {
    *p ^= static_cast<std::byte>(key & 0xff);
    key = (key >> 8) | (key << 24);
  }
}

}  // namespace zentra::common::net
