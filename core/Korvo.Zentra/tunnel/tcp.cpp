// The stream road: gate, metadata repair, sniffing, the first-byte peek,
// resolution, dialing with retries, tracking, and the relay handed to tasks
// of its own.

#include <algorithm>
#include <memory>

#include "common/coro/semaphore.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay.h"
#include "context/conn_context.h"
#include "log/log.h"
#include "tunnel/routing.h"

namespace zentra::tunnel {
namespace {

using namespace std::chrono_literals;
using common::coro::Semaphore;
using common::net::BufferedConn;
using constant::Metadata;

constexpr auto kFirstBytePeek = 200ms;
constexpr auto kDialTimeout = 5s;

// Waits up to 200 ms for the client's first bytes, then gives the peek lock
// back; runs beside resolution and dialing.
Task<void> FirstBytePeek(BufferedConn& in, Semaphore& peek_lock) {
  (void)in.SetReadDeadline(common::net::Clock::now() + kFirstBytePeek);
  (void)co_await in.Peek(1);
  (void)in.SetReadDeadline(common::net::kNoDeadline);
  peek_lock.Release();
}

// Sends the bytes the client already sent as the first write of a dialed
// connection that waits for its handshake.
Task<Result<void>> SendEarlyData(constant::Conn& out, BufferedConn& in, std::int64_t& early) {
  auto peeked = co_await in.Peek(in.Buffered());
  auto n = peeked.bytes.size();
  auto written = co_await out.Write(peeked.bytes);
  if (!written) co_return Fail(written.error());
  early = static_cast<std::int64_t>(n);
  std::vector<std::byte> sink(std::max<std::size_t>(n, 1));
  while (n > 0) {
    auto r = co_await in.Read(std::span(sink.data(), n));
    if (!r) break;
    n -= *r;
  }
  co_return Result<void>{};
}

Task<Result<constant::ConnPtr>> DialAttempt(const context::Context& ctx, constant::Proxy& proxy, const Metadata& dial,
                                            BufferedConn& in, Semaphore& peek_lock, std::int64_t& early) {
  auto c = co_await proxy.DialContext(ctx, dial);
  if (!c) co_return Fail(c.error());
  if (!common::net::NeedHandshake(c->get())) co_return std::move(*c);
  co_await peek_lock.Acquire();
  auto sent = co_await SendEarlyData(**c, in, early);
  peek_lock.Release();
  if (sent) co_return std::move(*c);
  auto chain = (*c)->Chains();
  if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return std::move(*c);
  (void)(*c)->Close();
  co_return Fail(sent.error());
}

using TcpTrackerPtr = std::shared_ptr<statistic::TcpTracker>;

// Everything after the peek started, up to the relay: the tracked outbound
// connection, ready to relay, or null. `lock_held` tells the caller that the
// peek lock is held (taken for the relay: the peek task is over).
Task<TcpTrackerPtr> RouteToTracker(constant::ConnContext& cc, Semaphore& peek_lock, bool& lock_held) {
  auto& m = cc.Metadata();
  auto& in = cc.Conn();
  auto resolved = co_await ResolveMetadata(m);
  if (!resolved) {
    log::Warnln("[Metadata] parse failed: {}", resolved.error());
    common::net::deadline::CloseWithReason(in, resolved.error());
    co_return nullptr;
  }
  auto proxy = resolved->proxy;
  const constant::Rule* rule = resolved->rule.get();

  // Only when the hosts table changes the destination.
  std::unique_ptr<Metadata> pure;
  const Metadata* dial = &m;
  if (!m.Host.empty()) {
    if (auto hosts = component::resolver::HostsSlot.Load()) {
      auto addrs = hosts->Search(m.Host);
      if (!addrs.empty()) {
        auto ip = RandIP(addrs);
        if (!FakeIPRange().Contains(ip)) {
          m.DstIP = ip;
          m.DNSMode = constant::DNSMode::DNSHosts;
          pure = std::make_unique<Metadata>(Pure(m));
          dial = pure.get();
        }
      }
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), kDialTimeout);
  std::int64_t early = 0;
  auto attempt = [&](const context::Context& c) { return DialAttempt(c, *proxy, *dial, in, peek_lock, early); };
  auto on_error = [&](const Error& e) { LogMetadataErr(m, rule, *proxy, e); };
  auto out = co_await Retry<constant::ConnPtr>(ctx, attempt, on_error);
  cancel();
  if (!out) {
    // The engine's own requests (through a pipe) learn why.
    common::net::deadline::CloseWithReason(in, out.error());
    co_return nullptr;
  }

  LogMetadata(m, rule, **out);
  auto ref = RuleRefOf(rule);
  auto tracker = statistic::NewTCPTracker(std::move(*out), statistic::DefaultManager(), m, ref ? &*ref : nullptr,
                                          early, 0, true);
  (void)in.SetReadDeadline(common::net::Clock::now());
  co_await peek_lock.Acquire();
  lock_held = true;
  (void)in.SetReadDeadline(common::net::kNoDeadline);
  co_return tracker;
}

// The road up to the relay: the tracked outbound connection, or null when
// the connection is not to be relayed.
Task<TcpTrackerPtr> StreamRoad(constant::ConnContext& cc) {
  auto& m = cc.Metadata();
  auto& in = cc.Conn();
  if (!m.Valid()) {
    log::Warnln("[Metadata] not valid: {}", GoString(m));
    co_return nullptr;
  }
  FixMetadata(m);
  auto pre = PreHandleMetadata(m);
  if (!pre) log::Debugln("[Metadata PreHandle] error: {}", pre.error());
  in.ResetPeeked();
  bool sniffed = false;
  if (IsSniffing()) {
    if (auto sniffer = Sniffer()) sniffed = co_await sniffer->TCPSniff(in, m);
  }
  if (!pre && !sniffed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up", m.SourceDetail(),
                 m.RemoteAddress());
    co_return nullptr;
  }

  Semaphore peek_lock(1);
  if (!in.IsPeeked()) {
    co_await peek_lock.Acquire();
    asio::co_spawn(co_await asio::this_coro::executor, FirstBytePeek(in, peek_lock), asio::detached);
  }
  bool lock_held = false;
  auto tracker = co_await RouteToTracker(cc, peek_lock, lock_held);
  if (!lock_held) {
    // The peek task reads the connection: it must be over before it closes.
    (void)in.SetReadDeadline(common::net::Clock::now());
    co_await peek_lock.Acquire();
  }
  peek_lock.Release();
  co_return tracker;
}

}  // namespace

Task<void> HandleTCP(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  auto cc = context::NewConnContext(std::move(conn), std::move(metadata));
  if (IsHandle(cc->Metadata().Type)) {
    if (auto tracker = co_await StreamRoad(*cc)) {
      // The relay owns what it needs and runs on tasks of its own: every
      // frame of the set-up (this one and the inbound's above it) ends here
      // instead of staying for the connection's life.
      common::net::SpawnRelay(co_await asio::this_coro::executor, cc->TakeConn(), std::move(tracker));
      co_return;
    }
  }
  (void)cc->Conn().Close();
}

}  // namespace zentra::tunnel
