/*
 * Keeps client sessions for reuse and opens streams on them. CreateStream takes the newest idle
 * session, or dials one through CreateSession, and has AnyTLSOpenOnOwner open the stream on the
 * session's own context. The stream's die hook leads to ReturnToPool, which lists the session as
 * idle again; the session's own die hook takes it out of both tables. The two tables have a mutex
 * each, and sessions are closed with neither held, since closing runs a hook that locks both in
 * turn.
 */
#include "transport/anytls/pool.h"

#include "common/net/deadline/pipe.h"
#include "common/net/deadline/watcher.h"
#include "common/net/owned_conn.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::anytls {
namespace deadline = common::net::deadline;

struct Pool::Entry {
  asio::any_io_executor ex;
  session::SessionPtr session;  // used on `ex` only
  common::coro::Owned<session::Session> owned;
  std::uint64_t seq = 0;
  std::chrono::steady_clock::time_point idle_since;  // under the idle lock
  std::atomic<bool> dead{false};

  // Closes the session on its own context.
  void CloseSession() {
    owned.Post([](session::Session& s) { (void)s.Close(); });
  }
};

namespace {

// The cut is at 5 s, not 6: 5 s gives 30 s, while 5.5 s stays as it is. Zero and negative values
// become 30 s too.
std::chrono::steady_clock::duration AtLeastSix(std::chrono::steady_clock::duration d) {
  return d <= std::chrono::seconds(5) ? std::chrono::seconds(30) : d;
}

// On the session's context: a stream with its hook into the pool and its
// first bytes written.
Task<Result<net::ConnPtr>> AnyTLSOpenOnOwner(std::weak_ptr<Pool> pool, std::shared_ptr<Pool::Entry> e,
                                             std::vector<std::byte> first,
                                             std::function<void(std::weak_ptr<Pool>, std::shared_ptr<Pool::Entry>)> back) {
  auto s = e->session;
  auto st = co_await s->OpenStream();
  // A failed open closes the session: it is off the idle list and no stream would hand it back.
  if (!st) {
    (void)s->Close();
    co_return Fail(Errorf("failed to create stream: {}", st.error()));
  }
  (*st)->SetDieHook([pool, e, back] { back(pool, e); });
  auto conn = std::make_unique<session::StreamConn>(*st);
  // On a new session this write also carries out the settings and open frames the session has held
  // back; with `first` empty they wait for the caller's first write.
  if (!first.empty()) {
    if (auto w = co_await conn->Write(first); !w) {
      (void)conn->Close();
      co_return Fail(w.error());
    }
  }
  co_return net::ConnPtr(std::move(conn));
}

}  // namespace

Pool::Pool(DialOutFunc dial, padding::SlotPtr slot, PoolOptions options)
    : dial_(std::move(dial)), padding_(std::move(slot)), options_(std::move(options)) {
  options_.check_interval = AtLeastSix(options_.check_interval);
  options_.idle_timeout = AtLeastSix(options_.idle_timeout);
}

std::shared_ptr<Pool> Pool::New(DialOutFunc dial, padding::SlotPtr slot, PoolOptions options) {
  auto p = std::shared_ptr<Pool>(new Pool(std::move(dial), std::move(slot), std::move(options)));
  if (p->options_.sweep_executor) {
    // The sweep holds the pool weakly, so it does not keep it alive, and stops once the pool is
    // gone or closed. Without an executor no sweep starts, and IdleCleanupExpTime has to be called
    // directly.
    std::weak_ptr<Pool> weak = p;
    deadline::StartRoutine(
        p->options_.sweep_executor, p->options_.check_interval,
        [weak] {
          auto pool = weak.lock();
          return !pool || pool->die_.load();
        },
        [weak] {
          if (auto pool = weak.lock())
            pool->IdleCleanupExpTime(std::chrono::steady_clock::now() - pool->options_.idle_timeout);
        });
  }
  return p;
}

Pool::~Pool() { (void)Close(); }

// Keys are `~seq`, so the first key belongs to the highest number: of sessions 1 and 2, `~2 < ~1`
// and session 2 comes out. Lookup and removal share one lock, so two callers cannot get the same
// session.
std::shared_ptr<Pool::Entry> Pool::GetIdleSession() {
  std::lock_guard lock(idle_mu_);
  auto it = idle_.Begin();
  if (!it.IsNotEnd()) return nullptr;
  auto e = it.Value();
  idle_.Remove(it.Key());
  return e;
}

Task<Result<std::shared_ptr<Pool::Entry>>> Pool::CreateSession(const context::Context& ctx) {
  auto conn = co_await dial_(ctx);
  if (!conn) co_return Fail(conn.error());
  auto ex = co_await asio::this_coro::executor;
  auto e = std::make_shared<Entry>();
  e->ex = ex;
  e->session = session::Session::NewClientSession(ex, std::move(*conn), padding_, options_.timing);
  e->owned = common::coro::Owned<session::Session>(ex, e->session);
  e->seq = ++session_counter_;
  e->session->seq = e->seq;
  // Weak pointers, as the entry owns the session and the session owns this hook: a strong one
  // would make a cycle.
  std::weak_ptr<Pool> weak = weak_from_this();
  std::weak_ptr<Entry> weak_e = e;
  e->session->SetDieHook([weak, weak_e, seq = e->seq] {
    if (auto entry = weak_e.lock()) entry->dead = true;
    auto pool = weak.lock();
    if (!pool) return;
    // Declared before the lock so that it dies after it: if this was the last reference, the entry
    // is destroyed with the mutex free.
    std::shared_ptr<Entry> keep;
    {
      std::lock_guard lock(pool->idle_mu_);
      pool->idle_.Remove(~seq);
    }
    {
      std::lock_guard lock(pool->sessions_mu_);
      auto it = pool->sessions_.find(seq);
      if (it != pool->sessions_.end()) {
        keep = std::move(it->second);
        pool->sessions_.erase(it);
      }
    }
  });
  {
    // Entry and hook are in place before Run, which can close the session: the hook then finds the
    // entry to remove.
    std::lock_guard lock(sessions_mu_);
    sessions_[e->seq] = e;
  }
  co_await e->session->Run();
  co_return e;
}

void Pool::ReturnToPool(const std::shared_ptr<Entry>& e) {
  // Runs on the session's context, as its stream closes.
  if (e->dead || e->session->IsClosed()) return;
  if (die_) {
    e->CloseSession();
    return;
  }
  std::lock_guard lock(idle_mu_);
  e->idle_since = std::chrono::steady_clock::now();
  idle_.Insert(~e->seq, e);
}

Task<Result<net::ConnPtr>> Pool::CreateStream(const context::Context& ctx, std::span<const std::byte> first) {
  auto self = shared_from_this();
  if (die_) co_return Fail(deadline::ErrClosedPipe);
  auto e = GetIdleSession();
  if (!e) {
    auto made = co_await CreateSession(ctx);
    if (!made) co_return Fail(Errorf("failed to create session: {}", made.error()));
    e = std::move(*made);
  }
  std::vector<std::byte> bytes(first.begin(), first.end());
  // Made here, in a member, because ReturnToPool is private and AnyTLSOpenOnOwner is a free
  // function. With the pool gone the session has nowhere to return to and closes at once.
  std::function<void(std::weak_ptr<Pool>, std::shared_ptr<Entry>)> back = [](std::weak_ptr<Pool> pool,
                                                                             std::shared_ptr<Entry> e) {
    if (auto p = pool.lock()) {
      p->ReturnToPool(e);
    } else if (!e->session->IsClosed()) {
      (void)e->session->Close();
    }
  };
  std::weak_ptr<Pool> weak = self;
  if (e->owned.OnOwner()) {
    auto here = AnyTLSOpenOnOwner(weak, e, std::move(bytes), back);
    co_return co_await std::move(here);
  }
  // A session of another context: the stream is opened there and crosses.
  auto open = [weak, e, bytes = std::move(bytes), back](session::Session&) mutable {
    return AnyTLSOpenOnOwner(weak, e, std::move(bytes), back);
  };
  auto far = co_await e->owned.Call(std::move(open));
  if (!far) {
    if (far.error().Is(common::coro::ErrOwnerGone))
      co_return Fail(Errorf("failed to create stream: {}", deadline::ErrClosedPipe));
    co_return Fail(far.error());
  }
  co_return net::NewOwnedConn(e->ex, std::move(*far));
}

Result<void> Pool::Close() {
  if (die_.exchange(true)) return {};
  std::map<std::uint64_t, std::shared_ptr<Entry>> all;
  {
    // Swapped out first: each closing session's hook locks `sessions_mu_` and would erase from the
    // map being walked. Idle sessions leave `idle_` through the same hook.
    std::lock_guard lock(sessions_mu_);
    all.swap(sessions_);
  }
  for (auto& [_, e] : all) e->CloseSession();
  return {};
}

std::vector<std::uint64_t> Pool::IdleSeqs() {
  std::lock_guard lock(idle_mu_);
  std::vector<std::uint64_t> out;
  for (auto it = idle_.Begin(); it.IsNotEnd(); it.MoveToNext()) out.push_back(it.Value()->seq);
  return out;
}

std::size_t Pool::Sessions() {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

// Walks newest first, and fresh sessions count toward the minimum. With a minimum of 2, session 5
// fresh and 4 and 3 stale, 5 and 4 stay, 4 with its clock restarted, and 3 closes.
void Pool::IdleCleanupExpTime(std::chrono::steady_clock::time_point expiry) {
  std::vector<std::shared_ptr<Entry>> to_close;
  {
    std::lock_guard lock(idle_mu_);
    int kept = 0;
    std::vector<std::uint64_t> gone;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.Begin(); it.IsNotEnd(); it.MoveToNext()) {
      auto& e = it.Value();
      if (e->idle_since >= expiry) {
        ++kept;
      } else if (kept < options_.min_idle_session) {
        ++kept;
        e->idle_since = now;
      } else {
        gone.push_back(it.Key());
        to_close.push_back(e);
      }
    }
    // Removed after the walk, so the list does not change under its iterator, yet under the same
    // lock, so no caller can be given a session about to close.
    for (auto k : gone) idle_.Remove(k);
  }
  for (auto& e : to_close) e->CloseSession();
}

}  // namespace zentra::transport::anytls
