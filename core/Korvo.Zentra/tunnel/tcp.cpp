// The stream road: gate, metadata repair, sniffing, the first-byte peek,
// resolution, dialing with retries, tracking, and the relay handed to tasks
// of its own; or, for an inbound that talks to the destination itself, the
// same road without the client connection, ending in the tracked stream.

#include <algorithm>
#include <memory>

#include "common/net/deadline/pipe.h"
#include "common/net/relay.h"
#include "component/loopback/detector.h"
#include "constant/forward_conn.h"
#include "context/conn_context.h"
#include "log/log.h"
#include "tunnel/routing.h"

namespace zentra::tunnel {
namespace {

using namespace std::chrono_literals;
using common::net::BufferedConn;
using constant::Metadata;

constexpr auto kFirstBytePeek = 200ms;
constexpr auto kDialTimeout = 5s;

// The wait for the client's first bytes, which overlaps resolution and
// dialing: it starts when the road reaches it and lasts at most 200 ms. Only
// a dialed connection that waits for its handshake takes those bytes, so the
// wait is done there, for what is left of the 200 ms: a dial that needs no
// early data (most of them) costs no task, timer or read for it.
struct FirstBytes {
  bool wanted = false;  // the sniffer had not read the connection
  common::net::Deadline until{};
};

// Waits, within the window, until the client has sent something (or the
// window passed); the bytes stay buffered.
Task<void> AwaitFirstBytes(BufferedConn& in, const FirstBytes& first) {
  if (!first.wanted || in.Buffered() > 0 || in.FillNow() > 0) co_return;
  if (common::net::Clock::now() >= first.until) co_return;
  (void)in.SetReadDeadline(first.until);
  (void)co_await in.Peek(1);
  (void)in.SetReadDeadline(common::net::kNoDeadline);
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

// One dial; a connection that waits for its handshake gets its first bytes
// from `send_early(conn, early)`, which counts them into `early`.
template <class SendEarly>
Task<Result<constant::ConnPtr>> DialAttempt(const context::Context& ctx, constant::Proxy& proxy, const Metadata& dial,
                                            SendEarly& send_early, std::int64_t& early) {
  auto c = co_await proxy.DialContext(ctx, dial);
  if (!c) co_return Fail(c.error());
  if (!common::net::NeedHandshake(c->get())) co_return std::move(*c);
  auto sent = co_await send_early(**c, early);
  if (sent) co_return std::move(*c);
  auto chain = (*c)->Chains();
  if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return std::move(*c);
  (void)(*c)->Close();
  co_return Fail(sent.error());
}

using TcpTrackerPtr = std::shared_ptr<statistic::TcpTracker>;

// Proxy resolution, the hosts table, dialing with retries, the routing log
// line and the tracker: what both entry points do between the prepared
// metadata and the first byte relayed. `shared` (may be null) is the record's
// shared pointer on a road that reads the record no more once the tracker is
// made: when no one else holds it, the tracker takes the record instead of a
// copy.
template <class SendEarly>
Task<Result<TcpTrackerPtr>> DialTracked(Metadata& m, SendEarly& send_early,
                                        component::loopback::FlowPtr flow = nullptr,
                                        const constant::MetadataPtr* shared = nullptr) {
  auto resolved = co_await ResolveMetadata(m);
  if (!resolved) {
    log::Warnln("[Metadata] parse failed: {}", resolved.error());
    co_return Fail(resolved.error());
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
  // The flow goes with every dial made for it, so that a stream of ours that
  // comes back to one of our inbounds is known as this flow's return.
  auto [ctx, cancel] = flow ? component::loopback::WithFlow(ex, context::Context::Background(), kDialTimeout, flow)
                            : context::WithTimeout(ex, context::Context::Background(), kDialTimeout);
  std::int64_t early = 0;
  auto attempt = [&](const context::Context& c) -> Task<Result<constant::ConnPtr>> {
    auto out = co_await DialAttempt(c, *proxy, *dial, send_early, early);
    // A chain that came back here once too often: no further attempt.
    if (!out && flow && flow->looped.load(std::memory_order_acquire))
      co_return Fail(Errorf("{} to: {}", component::loopback::ErrReject, m.RemoteAddress()));
    co_return out;
  };
  auto on_error = [&](const Error& e) { LogMetadataErr(m, rule, *proxy, e); };
  auto out = co_await Retry<constant::ConnPtr>(ctx, attempt, on_error);
  cancel();
  if (!out) co_return Fail(out.error());

  // One copy of the chain serves the log line and the tracker.
  auto chain = (*out)->Chains();
  LogMetadata(m, rule, chain);
  auto ref = RuleRefOf(rule);
  const bool sole = shared != nullptr && shared->get() == &m && shared->use_count() == 1;
  co_return statistic::NewTCPTracker(std::move(*out), std::move(chain), statistic::DefaultManager(),
                                     sole ? Metadata(std::move(m)) : Metadata(m), ref ? &*ref : nullptr, early, 0,
                                     true);
}

// The checks and repairs of the metadata both entry points start with; false
// when the connection is not to be routed. `pre` is the pre-handling's result.
bool PrepareMetadata(Metadata& m, Result<void>& pre) {
  if (!m.Valid()) {
    log::Warnln("[Metadata] not valid: {}", GoString(m));
    return false;
  }
  FixMetadata(m);
  pre = PreHandleMetadata(m);
  if (!pre) log::Debugln("[Metadata PreHandle] error: {}", pre.error());
  return true;
}

void LogGiveUp(const Metadata& m) {
  log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up", m.SourceDetail(),
               m.RemoteAddress());
}

// The road up to the relay: the tracked outbound connection, or null when
// the connection is not to be relayed.
Task<TcpTrackerPtr> StreamRoad(constant::ConnContext& cc) {
  auto& m = cc.Metadata();
  auto& in = cc.Conn();
  Result<void> pre;
  if (!PrepareMetadata(m, pre)) co_return nullptr;
  in.ResetPeeked();
  bool sniffed = false;
  if (IsSniffing()) {
    if (auto sniffer = Sniffer()) sniffed = co_await sniffer->TCPSniff(in, m);
  }
  if (!pre && !sniffed) {
    LogGiveUp(m);
    co_return nullptr;
  }

  // One of our own streams come back: a return of the flow that dialed it,
  // refused past the bound.
  component::loopback::FlowPtr flow;
  if (auto own = component::loopback::OwnDials()) {
    auto arrived = own->Arrived(m);
    if (!arrived) {
      log::Warnln("[TCP] {} --> {} error: {}", m.SourceDetail(), m.RemoteAddress(), arrived.error());
      co_return nullptr;
    }
    flow = *arrived ? std::move(*arrived) : std::make_shared<component::loopback::Flow>();
  }

  const FirstBytes first{!in.IsPeeked(), common::net::Clock::now() + kFirstBytePeek};
  // The client's bytes sent within the window are the early data.
  auto send_early = [&](constant::Conn& out, std::int64_t& early) -> Task<Result<void>> {
    co_await AwaitFirstBytes(in, first);
    co_return co_await SendEarlyData(out, in, early);
  };
  // Once the tracker is made this road reads the record no more.
  auto tracker = co_await DialTracked(m, send_early, std::move(flow), &cc.SharedMetadata());
  if (!tracker) {
    // The engine's own requests (through a pipe) learn why.
    common::net::deadline::CloseWithReason(in, tracker.error());
    co_return nullptr;
  }
  co_return std::move(*tracker);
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

namespace {

// The tracked stream as its caller holds it: closing it, or letting it go,
// closes the tracker, which leaves the manager with it.
class DialedConn final : public constant::ForwardConn<constant::Conn, TcpTrackerPtr> {
 public:
  using ForwardConn::ForwardConn;
  ~DialedConn() override { (void)Close(); }
  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    return inner_->Close();
  }

 private:
  bool closed_ = false;
};

}  // namespace

Task<Result<constant::DialedStream>> DialTCPStream(constant::MetadataPtr metadata, std::span<const std::byte> first) {
  // A sniffer reads the client's bytes from its connection: that road is the
  // relay's.
  if (IsSniffing()) co_return Fail(constant::ErrDialNotOffered);
  auto& m = *metadata;
  if (!IsHandle(m.Type)) co_return Fail(Error("tunnel: not handling this inbound now"));
  Result<void> pre;
  if (!PrepareMetadata(m, pre)) co_return Fail(Error("invalid metadata"));
  if (!pre) {
    LogGiveUp(m);
    co_return Fail(pre.error());
  }
  bool first_sent = false;
  auto send_early = [&](constant::Conn& out, std::int64_t& early) -> Task<Result<void>> {
    auto written = co_await out.Write(first);
    if (!written) co_return Fail(written.error());
    early = static_cast<std::int64_t>(first.size());
    first_sent = true;
    co_return Result<void>{};
  };
  auto tracker = co_await DialTracked(m, send_early);
  if (!tracker) co_return Fail(tracker.error());
  co_return constant::DialedStream{std::make_unique<DialedConn>(std::move(*tracker)), first_sent};
}

}  // namespace zentra::tunnel
