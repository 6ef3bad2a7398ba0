/*
 * Carries TCP streams and UDP associations over a QUIC link to a TUIC v4 server. Both dial methods
 * first obtain a link from GetQuicConn and then pass Count before opening anything on it.
 * Connected starts the per-link coroutines: one sends the authentication, another either watches
 * for the end of the link or receives UDP traffic. Link errors seen by the end watcher or by an
 * association go to Defer, reached through a weak pointer so that neither keeps the client alive.
 */
#include "transport/tuic/v4/client.h"

#include <random>

#include "common/net/buffered_conn.h"
#include "common/net/wrappers.h"
#include "transport/tuic/common/client_loops.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v4/udp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v4 {

namespace {

// A TCP-role connection runs no receive loop; this notices its end, so that
// the next request dials anew.
Task<void> WatchEnd(std::weak_ptr<ClientBase> weak, LinkPtr link) {
  auto err = co_await link->direct->Done();
  if (auto self = weak.lock()) self->Defer(link, err);
}

// Reads the server's `Response`: 0xFF refuses, any other value takes.
Task<Result<void>> CheckResponse(net::Conn& c, std::chrono::milliseconds timeout) {
  // The deadline is one absolute point for the whole response; a zero or negative timeout sets
  // none, so the read may then wait indefinitely.
  if (timeout.count() > 0) (void)c.SetReadDeadline(net::Clock::now() + timeout);
  ConnReader r(c);
  auto response = co_await ReadResponse(r);
  if (!response) {
    (void)c.Close();
    co_return Fail(response.error());
  }
  // A refusal closes the stream just as a failed read does, so a caller that gets an error has
  // nothing left to close.
  if (!response->IsSucceed()) {
    (void)c.Close();
    co_return Fail(ErrConnectFailed);
  }
  (void)c.SetReadDeadline(net::kNoDeadline);
  co_return Result<void>{};
}

// The udp flag is fixed at construction and decides which loop Connected starts. The dial methods
// do not test it, so packet connections belong on a client built with udp set, as otherwise no
// receive loop is started.
class ClientImpl final : public ClientBase {
 public:
  // The base is initialised before opt_, so o is still valid when its limits are read, although it
  // is moved from later in the same list.
  ClientImpl(std::shared_ptr<const ClientOption> o, bool udp, constant::Dialer* dialer)
      : ClientBase("TuicV4", udp, dialer, o->MaxOpenStreams, o->ReleaseDelay), opt_(std::move(o)) {}

  Task<Result<net::ConnPtr>> DialContextWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                   constant::Dialer& dialer, DialFunc dial) override {
    auto link = co_await GetQuicConn(ctx, dialer, dial);
    if (!link) co_return Fail(link.error());
    if (auto counted = Count(); !counted) co_return Fail(counted.error());
    Connect connect;
    connect.ADDR = NewAddress(m);
    Bytes buf;
    connect.WriteTo(buf);
    // The encoded Connect request goes along with the opening of the stream, so no separate write
    // is needed here.
    auto opened = co_await OpenStream(*link, std::move(buf), component::loopback::FlowOf(ctx));
    if (!opened) co_return Fail(opened.error());
    auto buffered = net::NewBufferedConn(std::move(*opened));
    const auto timeout = opt_->RequestTimeout;
    if (opt_->FastOpen) {
      // Taken before the move empties buffered; the pointee stays at the same address, now owned
      // by the EarlyConn whose callback uses it.
      auto* raw = buffered.get();
      auto ex = co_await asio::this_coro::executor;
      // With FastOpen the caller gets the connection before the server has answered, so a refusal
      // shows up only when the callback runs, not as a dial error.
      co_return std::make_unique<net::EarlyConn>(ex, std::move(buffered),
                                                 [raw, timeout] { return CheckResponse(*raw, timeout); });
    }
    if (auto ok = co_await CheckResponse(*buffered, timeout); !ok) co_return Fail(ok.error());
    co_return std::move(buffered);
  }

  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, const constant::Metadata&,
                                                          constant::Dialer& dialer, DialFunc dial) override {
    auto got = co_await GetQuicConn(ctx, dialer, dial);
    if (!got) co_return Fail(got.error());
    LinkPtr link = *got;
    if (auto counted = Count(); !counted) co_return Fail(counted.error());
    auto [id, input] = AddInput(link, [] {
      static thread_local std::mt19937_64 rng(std::random_device{}());
      // Keeps the upper half of the draw: 0x1122334455667788 gives the id 0x11223344. The
      // generator is per thread, so it needs no lock.
      return static_cast<std::uint32_t>(rng() >> 32);
    });
    std::weak_ptr<ClientBase> weak = weak_from_this();
    AssociationOptions o;
    o.input = input;
    o.on_result = [weak, link](const std::optional<Error>& err) {
      if (auto self = weak.lock()) self->Defer(link, err);
    };
    o.on_close = RemoveInputAction(link, id, input);
    const auto mode = opt_->RelayMode;
    // Clamped before the cast, since -1 would otherwise turn into a huge size_t; it becomes 0
    // instead.
    const auto max = static_cast<std::size_t>(std::max(opt_->MaxUdpRelayPacketSize, 0));
    // Made on the owner, where the connection handle may be read.
    auto make = [o, link, id = id, mode, max](quic::Connection&) mutable -> net::PacketConnPtr {
      // Changes the lambda's own copy of the options, so the outer o still holds on_close for the
      // failure path below.
      o.conn = link->direct;
      return NewPacketConn(id, std::move(o), mode, max);
    };
    auto making = link->conn.Call(std::move(make));
    auto pc = co_await std::move(making);
    if (!pc) {
      // No packet connection came back to run on_close later, so the input registered by AddInput
      // is removed here.
      o.on_close();
      co_return Fail(pc.error());
    }
    co_return HandOut(link, std::move(*pc));
  }

 private:
  quic::DialOptions DialOptionsFor(const net::Addr& server) const override {
    quic::DialOptions o;
    o.remote = server;
    o.tls = opt_->TlsConfig;
    o.config = opt_->QuicConfig;
    o.early = opt_->ReduceRtt;
    // Must follow the assignment of o.config, which would otherwise replace what was selected.
    SelectController(opt_->CongestionController, o.config);
    return o;
  }
  std::pair<std::string_view, int> Controller() const override { return {opt_->CongestionController, opt_->CWND}; }

  // Everything is spawned detached on the link's owner, so this returns without waiting and an
  // authentication failure is not reported to its caller.
  void Connected(const LinkPtr& link) override {
    std::weak_ptr<ClientBase> weak = weak_from_this();
    v4::Authenticate a;
    a.TKN = opt_->Token;
    Bytes b;
    a.WriteTo(b);
    asio::co_spawn(link->owner, SendAuthenticate(weak, link, std::move(b)), asio::detached);
    if (!Udp()) {
      asio::co_spawn(link->owner, WatchEnd(weak, link), asio::detached);
    } else if (opt_->RelayMode == UdpRelayMode::kNative) {
      // Only kNative receives datagrams; any other relay mode falls through to packet streams.
      asio::co_spawn(link->owner, ReceiveDatagrams<Commands>(weak, link, true), asio::detached);
    } else {
      asio::co_spawn(link->owner, ReceivePacketStreams<Commands>(weak, link), asio::detached);
    }
  }

  std::shared_ptr<const ClientOption> opt_;
};

}  // namespace

// Shared ownership is required: weak_from_this would otherwise yield an empty pointer, and the
// callbacks would silently skip Defer.
std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, constant::Dialer* dialer) {
  return std::make_shared<ClientImpl>(std::move(option), udp, dialer);
}

}  // namespace zentra::transport::tuic::v4
