#pragma once
// The AnyTLS session pool: a stream on the newest idle session, or on a new
// one; sessions return to the pool when their stream closes and leave it
// when they stay idle too long (a minimum number always stays). Each pooled
// session carries one stream at a time.
//
// A session lives on the context that dialed it; a stream for a caller on
// another context crosses through the owned-connection bridge.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "common/coro/owned.h"
#include "common/net/contract/conn.h"
#include "context/context.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/session.h"
#include "transport/anytls/skiplist/skiplist.h"

namespace zentra::transport::anytls {

namespace net = common::net;
using net::Task;

/// Opens a new authenticated connection to the server.
using DialOutFunc = std::function<Task<Result<net::ConnPtr>>(const context::Context&)>;

struct PoolOptions {
  /// 5 s or less (none included) means 30 s.
  std::chrono::steady_clock::duration check_interval{};
  std::chrono::steady_clock::duration idle_timeout{};
  int min_idle_session = 0;
  /// Where the idle sweep runs.
  asio::any_io_executor sweep_executor;
  session::Timing timing;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> New(DialOutFunc dial, padding::SlotPtr slot, PoolOptions options);
  ~Pool();

  /// A stream on an idle or new session with `first` written as its first
  /// bytes. Fails with "failed to create session: %w" or "failed to create
  /// stream: %w"; a failed first write closes the stream and is returned as
  /// it is. After `Close`, "io: read/write on closed pipe".
  Task<Result<net::ConnPtr>> CreateStream(const context::Context& ctx, std::span<const std::byte> first);
  /// Closes every session; streams that close later close their sessions.
  Result<void> Close();

  std::chrono::steady_clock::duration CheckInterval() const { return options_.check_interval; }
  std::chrono::steady_clock::duration IdleTimeout() const { return options_.idle_timeout; }
  /// Sequence numbers of the idle sessions, newest first.
  std::vector<std::uint64_t> IdleSeqs();
  std::size_t Sessions();
  /// One sweep: idle sessions idle since before `expiry` close, the newest
  /// `min_idle_session` of them excepted (their idle time restarts).
  void IdleCleanupExpTime(std::chrono::steady_clock::time_point expiry);

  struct Entry;

 private:
  Pool(DialOutFunc dial, padding::SlotPtr slot, PoolOptions options);
  Task<Result<std::shared_ptr<Entry>>> CreateSession(const context::Context& ctx);
  std::shared_ptr<Entry> GetIdleSession();
  void ReturnToPool(const std::shared_ptr<Entry>& e);

  DialOutFunc dial_;
  padding::SlotPtr padding_;
  PoolOptions options_;
  std::atomic<bool> die_{false};
  std::atomic<std::uint64_t> session_counter_{0};
  std::mutex idle_mu_;
  skiplist::SkipList<std::uint64_t, std::shared_ptr<Entry>> idle_;
  std::mutex sessions_mu_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> sessions_;
};

}  // namespace zentra::transport::anytls
