/*
 * Routes relay requests to pooled clients and retries once when the chosen client has no stream
 * left. The two public request methods wrap the client call in a small function and pass it to
 * Request, which derives the dialer key, wraps the dial function with Bind, and takes a client
 * from GetClient. Client lists are guarded by one mutex per role and the kept dial results by
 * dial_mu_; neither kind of lock is held while a coroutine waits.
 */
#include "transport/tuic/pool.h"

#include <fmt/format.h>

#include "common/net/packet/packet.h"
#include "common/net/wrappers.h"
#include "log/log.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v5/client.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic {

PoolClient::PoolClient(std::shared_ptr<const v4::ClientOption> v4, std::shared_ptr<const v5::ClientOption> v5,
                       PoolOptions o)
    : v4_(std::move(v4)), v5_(std::move(v5)), opt_(std::move(o)) {}

// The constructor is private, so std::make_shared cannot reach it. The pool must be owned by a
// shared_ptr because requests use weak_from_this and shared_from_this. The null second option is
// what makes NewClient choose version 4.
std::shared_ptr<PoolClient> PoolClient::NewV4(std::shared_ptr<const v4::ClientOption> option, PoolOptions o) {
  std::shared_ptr<PoolClient> p(new PoolClient(std::move(option), nullptr, std::move(o)));
  log::Debugln("New TuicV4 PoolClient at {}", fmt::ptr(p.get()));
  return p;
}

std::shared_ptr<PoolClient> PoolClient::NewV5(std::shared_ptr<const v5::ClientOption> option, PoolOptions o) {
  std::shared_ptr<PoolClient> p(new PoolClient(nullptr, std::move(option), std::move(o)));
  log::Debugln("New TuicV5 PoolClient at {}", fmt::ptr(p.get()));
  return p;
}

PoolClient::~PoolClient() {
  log::Debugln("Close Tuic PoolClient at {}", fmt::ptr(this));
  // The kept transports go with everything on them; the clients close their
  // own connections when their last holder lets go.
  std::lock_guard lock(dial_mu_);
  // The close is posted to the executor that owns the transport, since the last reference to the
  // pool may be dropped on another thread. The task captures the transport itself because the map
  // is cleared right after.
  for (auto& [key, d] : dial_results_) asio::post(d.owner, [t = d.transport] { t->Close(); });
  dial_results_.clear();
}

std::string PoolClient::KeyOf(const constant::Dialer& d) const {
  if (opt_.dialer_key) return opt_.dialer_key(d);
  return fmt::format("{}", fmt::ptr(&d));
}

std::chrono::steady_clock::time_point PoolClient::Now() const {
  return opt_.now ? opt_.now() : std::chrono::steady_clock::now();
}

std::shared_ptr<Client> PoolClient::NewClient(bool udp, const std::string& dialer) {
  Role& role = udp ? udp_ : tcp_;
  std::lock_guard lock(role.mu);
  std::shared_ptr<Client> c = v4_ ? v4::NewClient(v4_, udp, nullptr) : v5::NewClient(v5_, udp, nullptr);
  c->SetLastVisited(Now());
  // New clients go to the front, which gives Clients its order and lets the newest win ties in
  // GetClient.
  role.clients.push_front(Entry{c, dialer});
  return c;
}

std::shared_ptr<Client> PoolClient::GetClient(bool udp, const std::string& dialer) {
  Role& role = udp ? udp_ : tcp_;
  const auto now = Now();
  {
    std::lock_guard lock(role.mu);
    std::shared_ptr<Client> picked;
    for (const auto& e : role.clients) {
      if (e.dialer != dialer) continue;
      // The strict comparison keeps the first match among equals: with 2, 1 and 1 open streams in
      // list order, the second entry is picked.
      if (!picked || e.client->OpenStreams() < picked->OpenStreams()) picked = e.client;
    }
    for (auto it = role.clients.begin(); it != role.clients.end();) {
      const auto& c = it->client;
      // The sweep covers clients of other dialers in this role too. The picked client is spared
      // however long it was idle, as it is about to be used, and one idle for exactly kIdle stays.
      if (c != picked && c->OpenStreams() == 0 && now - c->LastVisited() > kIdle) {
        c->Close();
        it = role.clients.erase(it);
      } else {
        ++it;
      }
    }
    if (picked) {
      picked->SetLastVisited(now);
      return picked;
    }
  }
  // Called after the block has released role.mu, because NewClient locks the same mutex and
  // std::mutex cannot be locked twice by one thread.
  return NewClient(udp, dialer);
}

// Wraps a dial function so that a result already kept under this key is returned without dialing.
// The wrapper holds the pool weakly, so a client that stores it does not keep the pool alive; once
// the pool is gone it simply dials and keeps nothing.
DialFunc PoolClient::Bind(DialFunc dial, std::string dialer) {
  std::weak_ptr<PoolClient> weak = weak_from_this();
  return [weak, dial = std::move(dial), dialer = std::move(dialer)](
             const context::Context& ctx, constant::Dialer& d) -> Task<Result<DialResult>> {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->dial_mu_);
      if (auto it = self->dial_results_.find(dialer); it != self->dial_results_.end()) co_return it->second;
    }
    // The lookup's lock and its strong reference have ended by here, so a slow dial neither blocks
    // other users of the map nor extends the pool's life.
    auto r = co_await dial(ctx, d);
    if (!r) co_return Fail(r.error());
    if (r->shareable) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->dial_mu_);
        self->dial_results_[dialer] = *r;
      }
    }
    co_return r;
  };
}

// Runs `op` on the least loaded client, and once more on a new client if the first reports
// ErrTooManyStreams. Other errors, and whatever the second attempt returns, go straight to the
// caller. Both attempts use the same bound dial function, so the new client can share a kept
// transport.
template <class Op>
auto PoolClient::Request(bool udp, constant::Dialer& dialer, DialFunc dial, Op op)
    -> decltype(op(std::declval<Client&>(), dial)) {
  const std::string key = KeyOf(dialer);
  DialFunc bound = Bind(std::move(dial), key);
  auto client = GetClient(udp, key);
  auto r = co_await op(*client, bound);
  if (!r && r.error().Is(ErrTooManyStreams)) {
    client = NewClient(udp, key);
    r = co_await op(*client, bound);
  }
  co_return r;
}

Task<Result<net::ConnPtr>> PoolClient::DialContextWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                             constant::Dialer& dialer, DialFunc dial) {
  // Capturing by reference works because this coroutine stays suspended in its own frame until the
  // request has finished.
  auto op = [&ctx, &m, &dialer](Client& c, const DialFunc& d) { return c.DialContextWithDialer(ctx, m, dialer, d); };
  auto requesting = Request(false, dialer, std::move(dial), op);
  auto r = co_await std::move(requesting);
  if (!r) co_return Fail(r.error());
  co_return std::make_unique<net::RefConn>(std::move(*r), shared_from_this());
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacketWithDialer(const context::Context& ctx,
                                                                    const constant::Metadata& m,
                                                                    constant::Dialer& dialer, DialFunc dial) {
  auto op = [&ctx, &m, &dialer](Client& c, const DialFunc& d) { return c.ListenPacketWithDialer(ctx, m, dialer, d); };
  auto requesting = Request(true, dialer, std::move(dial), op);
  auto r = co_await std::move(requesting);
  if (!r) co_return Fail(r.error());
  co_return net::packet::NewRefPacketConn(std::move(*r), shared_from_this());
}

std::vector<std::shared_ptr<Client>> PoolClient::Clients(bool udp) {
  Role& role = udp ? udp_ : tcp_;
  std::lock_guard lock(role.mu);
  std::vector<std::shared_ptr<Client>> out;
  // The copies keep the clients alive after the lock is released, even if a later request retires
  // them from the list.
  for (const auto& e : role.clients) out.push_back(e.client);
  return out;
}

std::size_t PoolClient::Transports() {
  std::lock_guard lock(dial_mu_);
  return dial_results_.size();
}

}  // namespace zentra::transport::tuic
