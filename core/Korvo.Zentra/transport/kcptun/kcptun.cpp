/*
 * Builds the layers of a connection and manages their lifetime: a UDP socket, a KCP session,
 * optional compression and a multiplexer on top. `OpenStream` picks a pool slot in turn, dials
 * through `CreateConn` if the slot is unusable, and opens the stream on the executor that owns the
 * session. Sessions that expire are left to the `Scavenger` task, which closes them later so their
 * streams can finish. `conn_mu_` guards the pool and is held across a dial; `scavenger_mu_` guards
 * the hand-over queue and the timer pointer.
 */
#include "transport/kcptun/kcptun.h"

#include <random>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/net/owned_conn.h"
#include "log/log.h"
#include "transport/kcptun/compstream.h"
#include "transport/kcptun/session.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::kcptun {

// One pooled session. Callers may be on other executors, so work on the session is handed over
// through `owned`.
struct Client::Entry {
  asio::any_io_executor ex;
  smux::SessionPtr session;  // lives on ex
  common::coro::Owned<smux::Session> owned;
  std::chrono::steady_clock::time_point expiry;
  std::string local;  // the socket's local address, for the scavenger's log
};

namespace {

const Error ErrConnRange{"kcptun conn must be between 1 and 65535"};

// The built-in key peers and stored profiles rely on, said once per client
// or server. An unknown cipher name falls back to AES without a word, as the
// peers do.
void WarnFallbacks(const Config& given) {
  if (given.Key.empty()) log::Warnln("kcptun: no key set, using the built-in default key");
}

SessionOptions OptionsOf(const Config& c) {
  SessionOptions o;
  o.nodelay = c.NoDelay;
  o.interval = c.Interval;
  o.resend = c.Resend;
  o.nc = c.NoCongestion;
  o.sndwnd = c.SndWnd;
  o.rcvwnd = c.RcvWnd;
  o.mtu = c.MTU;
  o.ack_nodelay = c.AckNodelay;
  return o;
}

// One generator per thread, so concurrent dials need no lock.
std::uint32_t RandomConv() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

// Turns one carrier into streams, each handled in its own task so that a slow one does not hold up
// the accept loop. When accepting fails, the multiplexer is closed.
Task<void> ServeKcpSession(net::ConnPtr carrier, smux::Config cfg, std::function<Task<void>(net::ConnPtr)> handler) {
  auto ex = co_await asio::this_coro::executor;
  if (!VerifySmuxConfig(cfg)) {
    (void)carrier->Close();
    co_return;
  }
  auto mux = smux::Session::Server(ex, std::move(carrier), cfg);
  while (true) {
    auto st = co_await mux->AcceptStream();
    if (!st) break;
    asio::co_spawn(ex, handler(std::move(*st)), asio::detached);
  }
  mux->Close();
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(Config config) {
  // Checked before the defaults are filled in, so 0 passes here as "not set".
  if (config.Conn < 0 || config.Conn > 65535) return Fail(ErrConnRange);
  WarnFallbacks(config);
  config.FillDefaults();
  auto block = config.NewBlock();
  if (!block) return Fail(block.error());
  std::shared_ptr<Client> c(new Client(std::move(config)));
  c->block_ = std::move(*block);
  return c;
}

Client::~Client() {
  Close();
  // Nothing can open streams on the pool any more: sessions without streams
  // end now instead of sending keep-alives for ever.
  for (auto& e : muxes_) {
    if (e) e->owned.Post([](smux::Session& s) {
        if (s.NumStreams() == 0) s.Close();
      });
  }
}

void Client::Close() {
  // Only the first call acts, so the destructor may follow an explicit `Close`.
  if (closed_.exchange(true)) return;
  std::lock_guard lock(scavenger_mu_);
  if (scavenger_timer_) {
    auto t = scavenger_timer_;
    // A timer must not be used from two threads at once, so the cancel runs on its own executor;
    // the captured pointer keeps it alive until then.
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

void Client::CloseSessions() {
  // Under the pool lock only when it is free at once: a dial in progress
  // keeps its entry.
  if (!conn_mu_.TryAcquire()) return;
  for (auto& e : muxes_) {
    if (e) e->owned.Post([](smux::Session& s) { s.Close(); });
    e = nullptr;
  }
  conn_mu_.Release();
}

Task<Result<std::shared_ptr<Client::Entry>>> Client::CreateConn(const context::Context& ctx, const DialFunc& dial) {
  auto d = co_await dial(ctx);
  if (!d) co_return Fail(d.error());
  auto ex = co_await asio::this_coro::executor;
  // The socket is tuned and its address read before `DialSession` takes it over.
  TuneSocket(*d->pc, config_.DSCP, config_.SockBuf);
  const std::string local = d->pc->LocalAddr().String();
  auto kcp = DialSession(ex, std::move(d->pc), d->remote, RandomConv(), block_ ? block_->Clone() : nullptr,
                         config_.DataShard, config_.ParityShard, OptionsOf(config_));
  const auto cfg = config_.SmuxConfig();
  if (auto v = VerifySmuxConfig(cfg); !v) {
    (void)kcp->Close();
    co_return Fail(v.error());
  }
  net::ConnPtr carrier = std::move(kcp);
  if (!config_.NoComp) carrier = std::make_unique<CompStream>(std::move(carrier));
  auto e = std::make_shared<Entry>();
  e->ex = ex;
  e->session = smux::Session::Client(ex, std::move(carrier), cfg);
  e->owned = common::coro::Owned<smux::Session>(ex, e->session);
  e->local = local;
  co_return e;
}

void Client::Scavenge(std::shared_ptr<Entry> e) {
  std::lock_guard lock(scavenger_mu_);
  to_scavenge_.push_back(std::move(e));
}

// Holds the client weakly while waiting, since a strong pointer in this endless loop would keep
// the client from being destroyed.
Task<void> Client::Scavenger(std::weak_ptr<Client> weak, std::shared_ptr<asio::steady_timer> timer) {
  struct Timed {
    std::shared_ptr<Entry> e;
    std::chrono::steady_clock::time_point close_at;
  };
  std::vector<Timed> list;
  while (true) {
    timer->expires_after(std::chrono::seconds(5));
    co_await timer->async_wait(kAwait);
    // The client holds no task alive: once it is gone or closed, so is this.
    auto self = weak.lock();
    if (!self || self->closed_) break;
    {
      std::lock_guard lock(self->scavenger_mu_);
      // A session is closed this long after its dial: with AutoExpire 60 and ScavengeTTL 600,
      // after 660 seconds, at the next sweep.
      for (auto& e : self->to_scavenge_) list.push_back({e, e->expiry + std::chrono::seconds(self->config_.ScavengeTTL)});
      self->to_scavenge_.clear();
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<Timed> kept;
    for (auto& t : list) {
      if (t.e->session->IsClosed()) {
        log::Debugln("scavenger: session normally closed: {}", t.e->local);
      } else if (now >= t.close_at) {
        t.e->owned.Post([](smux::Session& s) { s.Close(); });
        log::Debugln("scavenger: session closed due to ttl: {}", t.e->local);
      } else {
        kept.push_back(std::move(t));
      }
    }
    list = std::move(kept);
  }
}

Task<Result<net::ConnPtr>> Client::OpenStream(const context::Context& ctx, DialFunc dial) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Runs once per client, at the first stream. The scavenger therefore lives on the executor of
  // that first caller.
  std::call_once(once_, [&] {
    numconn_ = static_cast<std::uint16_t>(config_.Conn);
    muxes_.resize(numconn_);
    rr_ = 0;
    if (config_.AutoExpire > 0) {
      std::lock_guard lock(scavenger_mu_);
      scavenger_timer_ = std::make_shared<asio::steady_timer>(ex);
      asio::co_spawn(ex, Scavenger(self, scavenger_timer_), asio::detached);
    }
  });
  co_await conn_mu_.Acquire();
  auto& slot = muxes_[rr_ % numconn_];
  const auto now = std::chrono::steady_clock::now();
  const bool expired = config_.AutoExpire > 0 && slot && now > slot->expiry;
  if (!slot || slot->session->IsClosed() || expired) {
    // The permit is still held here, so other callers wait and cannot dial the same slot twice.
    // Each way out has to release it.
    auto made = co_await CreateConn(ctx, dial);
    if (!made) {
      // `rr_` is not advanced on failure, so the next caller tries this same slot again.
      slot = nullptr;
      conn_mu_.Release();
      co_return Fail(made.error());
    }
    slot = std::move(*made);
    slot->expiry = now + std::chrono::seconds(config_.AutoExpire);
    if (config_.AutoExpire > 0) Scavenge(slot);
  }
  ++rr_;
  // The copy keeps the entry alive once the permit is released, when another caller may replace or
  // clear the slot.
  auto entry = slot;
  conn_mu_.Release();
  // On the session's own executor the stream is returned directly. Elsewhere it is opened by a
  // call to the owner and wrapped, so that later use of it also goes through `entry->ex`.
  if (entry->owned.OnOwner()) co_return co_await entry->session->OpenStream();
  auto open = [](smux::Session& s) { return s.OpenStream(); };
  auto far = co_await entry->owned.Call(std::move(open));
  if (!far) co_return Fail(far.error());
  co_return net::NewOwnedConn(entry->ex, std::move(*far));
}

Result<std::shared_ptr<Server>> Server::New(Config config) {
  WarnFallbacks(config);
  config.FillDefaults();
  auto block = config.NewBlock();
  if (!block) return Fail(block.error());
  std::shared_ptr<Server> s(new Server(std::move(config)));
  s->block_ = std::move(*block);
  return s;
}

Task<Result<void>> Server::Serve(std::shared_ptr<net::PacketConn> pc, std::function<Task<void>(net::ConnPtr)> handler) {
  auto ex = co_await asio::this_coro::executor;
  TuneSocket(*pc, config_.DSCP, config_.SockBuf);
  // The listener gets its own copy of the cipher, leaving `block_` for further calls.
  auto l = Listener::Start(ex, std::move(pc), block_ ? block_->Clone() : nullptr, config_.DataShard,
                           config_.ParityShard);
  const auto options = OptionsOf(config_);
  const auto cfg = config_.SmuxConfig();
  while (true) {
    auto s = co_await l->Accept();
    if (!s) {
      l->Close();
      co_return Fail(s.error());
    }
    (*s)->Configure(options);
    net::ConnPtr carrier = std::move(*s);
    // Must match the client's setting, as nothing here negotiates compression.
    if (!config_.NoComp) carrier = std::make_unique<CompStream>(std::move(carrier));
    asio::co_spawn(ex, ServeKcpSession(std::move(carrier), cfg, handler), asio::detached);
  }
}

}  // namespace zentra::transport::kcptun
