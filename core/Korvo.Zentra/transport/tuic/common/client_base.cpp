/*
 * Keeps a client's current QUIC connection and the streams and associations counted on it.
 * `GetQuicConn` reuses or dials the link, `Count` takes a place, `OpenStream` opens a relay on the
 * link's executor, and closing the relay leads to `Release`, which gives the place back after a
 * delay. `mu_` guards `link_` and `inputs_`, while `conn_mutex_` keeps dials one at a time. Errors
 * that end a connection come through `Defer` to `ForceClose`, which also ends the associations.
 */
#include "transport/tuic/common/client_base.h"

#include "transport/tuic/common/client_loops.h"

#include <fmt/format.h>

#include "common/net/owned_conn.h"
#include "common/net/packet/packet.h"
#include "common/net/wrappers.h"
#include "component/loopback/detector.h"
#include "log/log.h"
#include "transport/tuic/common/congestion.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic {

namespace {

void CloseLink(const LinkPtr& link, const std::string& reason) {
  link->conn.Post([reason](quic::Connection& c) { c.CloseWithError(kClientCloseCode, reason); });
  link->conn.Close();
  // `direct` is used on the owner only, so it is reset there. The lambda's copy of the link keeps
  // it alive until then.
  asio::post(link->owner, [link] { link->direct.reset(); });
}

}  // namespace

ClientBase::ClientBase(std::string name, bool udp, constant::Dialer* dialer, std::int64_t max_open_streams,
                       std::chrono::milliseconds release_delay)
    : name_(std::move(name)), udp_(udp), dialer_(dialer), max_open_streams_(max_open_streams),
      release_delay_(release_delay) {
  log::Debugln("New {} Client at {}", name_, fmt::ptr(this));
}

ClientBase::~ClientBase() {
  log::Debugln("Close {} Client at {}", name_, fmt::ptr(this));
  ForceClose(nullptr, ErrClientClosed);
}

void ClientBase::Close() {
  // Must come before the count is read. In the other order the last stream could end in between,
  // see `closed_` still false, and leave the connection open.
  closed_ = true;
  if (open_streams_.load() == 0) ForceClose(nullptr, ErrClientClosed);
}

void ClientBase::Release(const LinkPtr& link) {
  // The handler captures the timer, which would otherwise be destroyed on return and cancel the
  // wait. The client is held weakly, so a pending delay does not keep it alive.
  auto timer = std::make_shared<asio::steady_timer>(link->owner, release_delay_);
  std::weak_ptr<ClientBase> weak = weak_from_this();
  timer->async_wait([timer, weak, link](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    // With two streams open, the first expiry leaves 1 and stops here, and only the second goes
    // on. A stream opened during the delay keeps the connection in the same way.
    if (--self->open_streams_ != 0) return;
    if (self->closed_) {
      self->ForceClose(link, ErrClientClosed);
    } else if (link->direct && link->direct->Stat().ended_peer_streams >= kDropAfterEndedPeerStreams) {
      // At rest, and the library keeps a record of each one-way stream the
      // server opened (a UDP answer each in quic mode) until the connection
      // closes: the next request dials a fresh one.
      self->ForceClose(link, ErrClientRested);
    }
  });
}

void ClientBase::Defer(const LinkPtr& link, const std::optional<Error>& err) {
  if (err && IsConnectionError(*err)) ForceClose(link, *err);
}

void ClientBase::Deliver(const LinkPtr& link, std::uint32_t assoc, Bytes command) {
  std::shared_ptr<PacketInput> input;
  {
    std::lock_guard lock(mu_);
    auto it = inputs_.find(assoc);
    // The id alone is not enough: after a redial a new association may have drawn the same id, and
    // a late command from the old link must not reach it.
    if (it == inputs_.end() || it->second.link != link) return;
    input = it->second.input;
  }
  input->Push(std::move(command));
}

void ClientBase::ForceClose(LinkPtr link, const Error& err) {
  std::unordered_map<std::uint32_t, Input> inputs;
  {
    std::lock_guard lock(mu_);
    if (!link) link = link_;
    // An error from an older link leaves a newer `link_` in place.
    if (link && link == link_) link_.reset();
    // Taken out under the lock and closed after it, each input on its own executor.
    inputs.swap(inputs_);
  }
  if (link) CloseLink(link, err.Text());
  // Every association ends, whichever connection it was made on.
  for (auto& [id, in] : inputs) asio::post(in.input->Executor(), [input = in.input] { input->Close(); });
}

Task<Result<LinkPtr>> ClientBase::GetQuicConn(const context::Context& ctx, constant::Dialer& dialer,
                                              const DialFunc& dial) {
  // Of two requests arriving together, the second waits here and then finds the link the first one
  // stored, so only one dial is made.
  co_await conn_mutex_.Acquire();
  struct Permit {
    common::coro::Semaphore& s;
    // Gives the permit back on every way out, failed dials included. Without it the next request
    // would wait forever.
    ~Permit() { s.Release(); }
  } permit{conn_mutex_};
  {
    std::lock_guard lock(mu_);
    // A stored link whose connection has closed is passed over and replaced by the dial below.
    if (link_ && !link_->conn.Closed()) co_return link_;
  }
  auto d = co_await dial(ctx, dialer);
  if (!d) co_return Fail(d.error());
  quic::DialOptions o = DialOptionsFor(d->server);
  // The caller's deadline, if there is one, also bounds the handshake.
  if (auto until = ctx.Deadline()) o.until = *until;
  common::coro::Owned<quic::Transport> transport(d->owner, d->transport);
  auto dialing = transport.Call([o](quic::Transport& t) { return t.Dial(o); });
  auto c = co_await std::move(dialing);
  if (!c) co_return Fail(c.error());
  auto link = std::make_shared<Link>();
  link->conn = common::coro::Owned<quic::Connection>(d->owner, *c);
  const auto controller = Controller();
  auto installing = link->conn.Call(
      [controller](quic::Connection& q) { SetCongestionController(q, controller.first, controller.second); });
  if (auto r = co_await std::move(installing); !r) co_return Fail(r.error());
  // `direct` and `owner` must be set before `Connected`, because the authentication works on
  // `link->direct`.
  link->direct = *c;
  link->owner = d->owner;
  Connected(link);
  {
    std::lock_guard lock(mu_);
    link_ = link;
    // Counting starts over with each new connection, so `Count` has to follow `GetQuicConn`: a
    // place taken earlier would be wiped here.
    open_streams_ = 0;
  }
  co_return link;
}

Result<void> ClientBase::Count() {
  // With a limit of 100, the step from 98 to 99 passes, while the one from 99 to 100 is undone and
  // refused, so at most 99 are open at once.
  if (++open_streams_ >= max_open_streams_) {
    --open_streams_;
    return Fail(ErrTooManyStreams);
  }
  return {};
}

std::pair<std::uint32_t, std::shared_ptr<PacketInput>> ClientBase::AddInput(
    const LinkPtr& link, const std::function<std::uint32_t()>& draw) {
  auto input = std::make_shared<PacketInput>(link->owner);
  std::lock_guard lock(mu_);
  std::uint32_t id = 0;
  // `draw` runs with `mu_` held, so it must not call anything that takes that lock. Drawing and
  // inserting under one lock keeps two associations from getting the same id.
  do {
    id = draw();
  } while (inputs_.contains(id));
  inputs_.emplace(id, Input{input, link});
  return {id, input};
}

std::function<void()> ClientBase::RemoveInputAction(const LinkPtr& link, std::uint32_t id,
                                                    std::shared_ptr<PacketInput> input) {
  std::weak_ptr<ClientBase> weak = weak_from_this();
  return [weak, link, id, input] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->inputs_.find(id);
      // The input is compared as well, since `ForceClose` may have emptied the map and the id may
      // now belong to another association.
      if (it != self->inputs_.end() && it->second.input == input) self->inputs_.erase(it);
    }
    self->Release(link);
  };
}

// Has to run on the link's owner, as it uses `direct`. The client is held weakly, so a slow write
// does not prolong its life.
Task<void> SendAuthenticate(std::weak_ptr<ClientBase> weak, LinkPtr link, Bytes command) {
  std::optional<Error> failed;
  auto s = co_await link->direct->OpenUniStream(false);
  if (!s) {
    failed = s.error();
  } else {
    auto w = co_await (*s)->Write(command);
    if (!w) failed = w.error();
    (void)(*s)->CloseWrite();
  }
  if (auto self = weak.lock()) self->Defer(link, failed);
}

// Opens the stream of one proxied connection on the owner and writes its
// first command at once, before any data.
Task<Result<net::ConnPtr>> OpenRelay(quic::Connection& c, Bytes first, std::weak_ptr<ClientBase> weak, LinkPtr link,
                                     component::loopback::FlowPtr flow) {
  auto s = co_await c.OpenStream(false);
  if (!s) {
    if (auto self = weak.lock()) self->Uncount();  // no stream: the count goes back at once
    co_return Fail(s.error());
  }
  // Known as the stream of `flow` until it goes: should it come back to one
  // of our inbounds, that is a return of `flow` (nothing of it is sent yet).
  std::shared_ptr<void> carried;
  // The registration is held by the release action below, so it lasts until the stream connection
  // closes and drops that action.
  if (auto own = component::loopback::OwnDials())
    carried = own->Carry(std::move(flow), c.LocalAddr().port, c.RemoteAddr().port,
                         component::loopback::InnerId(component::loopback::Inner::kQuicStream,
                                                      static_cast<std::uint64_t>((*s)->StreamID())));
  auto release = [weak, link, carried = std::move(carried)] {
    if (auto self = weak.lock()) self->Release(link);
  };
  // From here on closing `conn` gives the count back through `Release`. That is why a failed first
  // write closes it and does not call `Uncount`.
  auto conn = NewStreamConn(std::move(*s), c.LocalAddr(), c.RemoteAddr(), std::move(release));
  auto w = co_await conn->Write(first);
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  co_return conn;
}

Task<Result<net::ConnPtr>> ClientBase::OpenStream(const LinkPtr& link, Bytes first, component::loopback::FlowPtr flow) {
  std::weak_ptr<ClientBase> weak = weak_from_this();
  auto open = [first = std::move(first), weak, link, flow = std::move(flow)](quic::Connection& c) {
    return OpenRelay(c, first, weak, link, flow);
  };
  auto opening = link->conn.Call(std::move(open));
  auto conn = co_await std::move(opening);
  if (!conn) {
    // Drops the link if the error ended the connection, so that the next request dials again.
    Defer(link, conn.error());
    co_return Fail(conn.error());
  }
  co_return HandOut(link, std::move(*conn));
}

// The handed-out connection holds a strong reference to the client, so the client, whose
// destructor closes the link, lives at least as long. This needs the client to be owned by a
// `shared_ptr`.
net::ConnPtr ClientBase::HandOut(const LinkPtr& link, net::ConnPtr conn) {
  return std::make_unique<net::RefConn>(net::ForCaller(link->conn, std::move(conn)), shared_from_this());
}

net::PacketConnPtr ClientBase::HandOut(const LinkPtr& link, net::PacketConnPtr pc) {
  return net::packet::NewRefPacketConn(net::ForCaller(link->conn, std::move(pc)), shared_from_this());
}

}  // namespace zentra::transport::tuic
