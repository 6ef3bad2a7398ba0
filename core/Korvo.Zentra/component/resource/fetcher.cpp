/*
 * Moves content from a vehicle or the local copy through one gate, LoadBuf, which compares
 * digests, parses, writes and publishes under a single lock on a worker thread. Initial prefers
 * the local copy, falls back to a pull, and then starts either a timed loop or, for a file
 * vehicle, a watcher; both lead back to Update. Close cancels the shared context, which ends the
 * loop's sleep, and drops the watcher.
 */
#include "component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/coro/worker.h"
#include "log/log.h"

namespace zentra::component::resource {
namespace {

using namespace std::chrono_literals;

// Waits `d` or until `ctx` ends; false when it ended.
Task<bool> Sleep(const context::Context& ctx, Nanos d) {
  if (ctx.Done()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  // FirstPullPeriod gives a negative wait when a pull is overdue; it is raised to zero, so the
  // timer fires at once.
  auto timer = std::make_shared<asio::steady_timer>(executor, std::max(d, Nanos::zero()));
  // The context may end on another thread and an asio timer must not be used from two threads at
  // once, so the cancel is posted to the executor. The shared pointer keeps the timer alive for a
  // cancel that runs after this coroutine has returned.
  auto stop = ctx.AfterFunc([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kAwait);
  stop();
  co_return !ctx.Done();
}

// Any stat failure gives nullopt, which Initial takes as "no local copy". A directory at the path
// still yields a time.
std::optional<WallTime> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// With an interval of 1 h and an age of 20 min the wait is 40 min; at an age of 2 h it is -1 h.
// The outer min matters when the age is negative, as with a file time in the future: the wait then
// stays at one interval.
Nanos FirstPullPeriod(Nanos interval, Nanos age, const slowdown::Backoff& backoff) {
  Nanos period = std::min(interval, interval - age);
  if (backoff.Attempt() > 0) period = std::min(period, backoff.ForAttempt(backoff.Attempt()));
  return period;
}

Nanos NextPullPeriod(Nanos interval, const slowdown::Backoff& backoff) {
  if (backoff.Attempt() > 0) return std::min(interval, backoff.ForAttempt(backoff.Attempt()));
  return interval;
}

slowdown::Backoff PullBackoff(Nanos interval) { return slowdown::Backoff(2, false, std::min<Nanos>(interval, 10s), interval); }

std::shared_ptr<FetcherCore> FetcherCore::New(std::string name, Nanos interval, VehiclePtr vehicle, Parser parser,
                                              OnUpdate on_update, asio::any_io_executor executor) {
  std::shared_ptr<FetcherCore> f(new FetcherCore(interval));
  std::tie(f->ctx_, f->cancel_) = context::WithCancel(context::Context::Background());
  f->name_ = std::move(name);
  f->vehicle_ = std::move(vehicle);
  f->parser_ = std::move(parser);
  f->on_update_ = std::move(on_update);
  f->executor_ = std::move(executor);
  return f;
}

WallTime FetcherCore::UpdatedAt() const {
  std::lock_guard lock(mu_);
  return updated_at_;
}

// Holds mu_ from the digest check to the end of on_update_, so loads are published one at a time.
// The parser and on_update_ must therefore not call UpdatedAt or Close on this fetcher, as the
// mutex is not recursive.
Result<Loaded<Payload>> FetcherCore::LoadBuf(std::optional<std::string> bytes, HashType hash, bool write_back) {
  std::lock_guard lock(mu_);
  const WallTime now = std::chrono::system_clock::now();
  if (hash == hash_) {
    // Touching the file records the check on disk, so that after a restart Initial measures the
    // age from now and not from the last change.
    if (write_back) {
      (void)::utimensat(AT_FDCWD, vehicle_->Path().c_str(), nullptr, 0);
    }
    updated_at_ = now;
    backoff_.Reset();
    return Loaded<Payload>{{}, true};
  }
  // Nothing to parse: reported as unchanged with no value, and the stored time and digest stay as
  // they were.
  if (!bytes) return Loaded<Payload>{{}, true};
  auto value = parser_(*bytes);
  // hash_ keeps its old value, so the same bad content is parsed again at the next pull instead of
  // passing as unchanged.
  if (!value) {
    backoff_.AddAttempt();
    return Fail(value.error());
  }
  backoff_.Reset();
  if (write_back) {
    if (auto w = vehicle_->Write(*bytes); !w) return Fail(w.error());
  }
  updated_at_ = now;
  // Recorded only after the write succeeded; otherwise a retry with the same bytes would be
  // skipped as unchanged.
  hash_ = hash;
  // Must come before the return below, which moves the value out.
  if (on_update_) on_update_(*value);
  return Loaded<Payload>{std::move(*value), false};
}

Task<Result<Loaded<Payload>>> FetcherCore::LoadBufOnWorker(std::optional<std::string> bytes, HashType hash,
                                                            bool write_back) {
  auto load = [self = shared_from_this(), bytes = std::move(bytes), hash, write_back]() mutable {
    return self->LoadBuf(std::move(bytes), hash, write_back);
  };
  co_return co_await common::coro::RunBlocking(std::move(load));
}

Task<Result<Loaded<Payload>>> FetcherCore::Update() {
  // The digest is copied out so that the mutex is not held across the co_await. Another load may
  // change hash_ meanwhile, which is why LoadBuf compares again under the lock.
  HashType held;
  {
    std::lock_guard lock(mu_);
    held = hash_;
  }
  auto content = co_await vehicle_->Read(ctx_, held);
  if (!content) {
    backoff_.AddAttempt();
    co_return Fail(content.error());
  }
  // For a file vehicle the source is the local file itself, so there is no separate copy to write.
  const bool write_back = vehicle_->Type() != VehicleType::File;
  co_return co_await LoadBufOnWorker(std::move(content->bytes), content->hash, write_back);
}

Task<Result<Loaded<Payload>>> FetcherCore::SideUpdate(std::string bytes) {
  const HashType hash = HashType::Of(bytes);
  co_return co_await LoadBufOnWorker(std::move(bytes), hash, true);
}

Task<Result<Payload>> FetcherCore::Initial() {
  const std::string path = vehicle_->Path();
  if (auto mtime = ModTime(path)) {
    auto read = [path] { return ReadFileBounded(path); };
    auto content = co_await common::coro::RunBlocking(std::move(read));
    std::optional<std::string> bytes;
    // A failed read leaves bytes unset; LoadBuf then reports success without a value, and Initial
    // returns an empty payload instead of pulling.
    if (content) bytes = std::move(*content);
    const HashType hash = HashType::Of(bytes ? std::string_view(*bytes) : std::string_view());
    auto loaded = co_await LoadBufOnWorker(std::move(bytes), hash, false);
    {
      std::lock_guard lock(mu_);
      // LoadBuf may have stamped the current time. The file's own time is put back, because
      // PullLoop derives the first wait from it.
      updated_at_ = *mtime;
    }
    if (loaded) {
      const bool force = interval_ < std::chrono::system_clock::now() - *mtime;
      if (auto started = StartPullLoop(force); !started) co_return Fail(started.error());
      co_return std::move(loaded->value);
    }
  }
  auto updated = co_await Update();
  // Started before the pull's error is returned, so a failed first download is tried again by the
  // loop.
  if (auto started = StartPullLoop(false); !started) co_return Fail(started.error());
  if (!updated) co_return Fail(updated.error());
  co_return std::move(updated->value);
}

Result<void> FetcherCore::StartPullLoop(bool force) {
  if (vehicle_->Type() != VehicleType::File) {
    if (interval_ > Nanos::zero()) asio::co_spawn(executor_, PullLoop(shared_from_this(), force), asio::detached);
    return {};
  }
  // The fetcher owns the watcher, so a strong reference in its callback would form a cycle and
  // keep both alive.
  std::weak_ptr<FetcherCore> weak = weak_from_this();
  auto watcher = FileWatcher::Start(executor_, vehicle_->Path(), [weak] {
    if (auto self = weak.lock()) asio::co_spawn(self->executor_, self->UpdateWithLog(self), asio::detached);
  });
  if (!watcher) return Fail(watcher.error());
  std::lock_guard lock(mu_);
  if (watcher_) watcher_->Close();
  watcher_ = std::move(*watcher);
  // Close cancels ctx_ before it takes mu_. If it ran while the watcher was starting, it found
  // nothing to close, and the ended context is noticed here.
  if (ctx_.Done()) watcher_->Close();
  return {};
}

Task<void> FetcherCore::PullLoop(std::shared_ptr<FetcherCore> self, bool force) {
  // The age is taken before a forced refresh, which therefore is followed at
  // once by a regular pull.
  const Nanos age = std::chrono::system_clock::now() - UpdatedAt();
  if (force) {
    log::Warnln("[Provider] {} not updated for a long time, force refresh", name_);
    co_await UpdateWithLog(self);
  }
  Nanos period = FirstPullPeriod(interval_, age, backoff_);
  for (;;) {
    if (!co_await Sleep(ctx_, period)) co_return;
    co_await UpdateWithLog(self);
    period = NextPullPeriod(interval_, backoff_);
  }
}

Task<void> FetcherCore::UpdateWithLog(std::shared_ptr<FetcherCore> self) {
  (void)self;  // held for the task's life
  auto r = co_await Update();
  if (!r) {
    log::Warnln("[Provider] {} pull error: {}", name_, r.error().Text());
  } else if (r->same) {
    log::Debugln("[Provider] {}'s content doesn't change", name_);
  } else {
    log::Infoln("[Provider] {}'s content update", name_);
  }
}

Result<void> FetcherCore::Close() {
  // Cancelled before locking, which the check at the end of StartPullLoop relies on. The lock then
  // waits for a load in progress.
  cancel_();
  std::lock_guard lock(mu_);
  if (watcher_) watcher_->Close();
  watcher_.reset();
  return {};
}

}  // namespace zentra::component::resource
