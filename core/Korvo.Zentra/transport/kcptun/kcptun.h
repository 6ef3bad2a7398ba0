#pragma once
// The kcptun carrier: streams of a multiplexer (smux) over KCP sessions, with
// snappy compression between the two unless turned off. The client keeps a
// small pool of sessions to its server and opens each stream on the next in
// turn; the server serves KCP on a UDP socket and hands every stream to a
// handler.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/coro/owned.h"
#include "common/coro/semaphore.h"
#include "common/net/contract/conn.h"
#include "context/context.h"
#include "transport/kcptun/config.h"
#include "transport/smux/smux.h"

namespace zentra::transport::kcptun {

namespace net = common::net;
using net::Task;

/// Gives a UDP socket toward the server and the server's address.
struct Dialed {
  net::PacketConnPtr pc;
  net::Addr remote;
};
using DialFunc = std::function<Task<Result<Dialed>>(const context::Context&)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  /// A client for `config` (defaults filled on its own copy). Refuses a
  /// "conn" outside 1 to 65535; warns once when it falls back to the
  /// built-in key or to "aes".
  static Result<std::shared_ptr<Client>> New(Config config);
  /// Ends the pool's sessions that carry no stream.
  ~Client();

  /// A new stream on the next session of the pool, dialling that session
  /// through `dial` when it is missing, dead or expired.
  Task<Result<net::ConnPtr>> OpenStream(const context::Context& ctx, DialFunc dial);
  /// Stops the scavenger; sessions stay until they fail.
  void Close();
  /// Ends every session of the pool (their streams fail); the next stream
  /// dials afresh.
  void CloseSessions();
  const Config& Settings() const { return config_; }

  struct Entry;

 private:
  explicit Client(Config config) : config_(std::move(config)) {}
  Task<Result<std::shared_ptr<Entry>>> CreateConn(const context::Context& ctx, const DialFunc& dial);
  void Scavenge(std::shared_ptr<Entry> e);
  static Task<void> Scavenger(std::weak_ptr<Client> weak, std::shared_ptr<asio::steady_timer> timer);

  Config config_;
  CryptPtr block_;
  std::once_flag once_;
  common::coro::Semaphore conn_mu_{1};
  std::uint16_t numconn_ = 0;
  std::uint16_t rr_ = 0;
  std::vector<std::shared_ptr<Entry>> muxes_;
  // The scavenger's queue and switch.
  std::mutex scavenger_mu_;
  std::vector<std::shared_ptr<Entry>> to_scavenge_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<asio::steady_timer> scavenger_timer_;
};

class Server {
 public:
  /// A server for `config` (defaults filled on its own copy); warns once when
  /// it falls back to the built-in key or to "aes".
  static Result<std::shared_ptr<Server>> New(Config config);
  /// Serves KCP on `pc` (which stays the caller's) until reading it fails;
  /// each stream goes to `handler` in a task of its own, on this executor.
  Task<Result<void>> Serve(std::shared_ptr<net::PacketConn> pc, std::function<Task<void>(net::ConnPtr)> handler);
  const Config& Settings() const { return config_; }

 private:
  explicit Server(Config config) : config_(std::move(config)) {}
  Config config_;
  CryptPtr block_;
};

}  // namespace zentra::transport::kcptun
