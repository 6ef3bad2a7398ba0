#pragma once
// KCP sessions over UDP: the packet pipeline (KCP ‖ FEC ‖ cipher) and the
// session as a stream connection, dialled by the client over a socket it
// owns, or accepted by a listener that shares its socket among the sessions
// of every peer address. A session, its socket's sender and its listener
// live on one executor.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/net/contract/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "transport/kcptun/crypt.h"

namespace zentra::transport::kcptun {

namespace net = common::net;
using net::Task;

/// The KCP settings a session is put into after it is made.
struct SessionOptions {
  int nodelay = 0, interval = 50, resend = 0, nc = 0;
  int sndwnd = 128, rcvwnd = 512;
  int mtu = 1350;
  bool ack_nodelay = false;
};

class Sender;
struct SessionCore;

/// A KCP session as a stream connection (stream mode, no write delay).
class Session final : public net::Conn {
 public:
  explicit Session(std::shared_ptr<SessionCore> core);
  ~Session() override;
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Result<void> SetDeadline(net::Deadline at) override;
  Result<void> SetReadDeadline(net::Deadline at) override;
  Result<void> SetWriteDeadline(net::Deadline at) override;
  /// Socket errors, or closed by either side.
  bool Broken() const;
  /// Puts the session into `options` (the listener's sessions start with
  /// KCP's own settings).
  void Configure(const SessionOptions& options);

 private:
  std::shared_ptr<SessionCore> core_;
};

/// Makes a client session with `conv` to `remote` over `pc`, which it owns
/// from now on. `crypt` may be null ("null").
std::unique_ptr<Session> DialSession(const asio::any_io_executor& ex, net::PacketConnPtr pc, net::Addr remote,
                                     std::uint32_t conv, CryptPtr crypt, int data_shards, int parity_shards,
                                     const SessionOptions& options);

/// Sets the DSCP mark and the socket buffers of `pc` when it is a plain UDP
/// socket (zero leaves a setting as it is).
void TuneSocket(net::PacketConn& pc, int dscp, int sockbuf);

/// Accepts KCP sessions on a socket it shares with them (and does not own).
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static std::shared_ptr<Listener> Start(const asio::any_io_executor& ex, std::shared_ptr<net::PacketConn> pc,
                                         CryptPtr crypt, int data_shards, int parity_shards);
  ~Listener();
  /// The next new session; fails once the socket failed or `Close` ran.
  Task<Result<std::unique_ptr<Session>>> Accept();
  /// Stops accepting; sessions accepted so far go on.
  void Close();

 private:
  Listener(const asio::any_io_executor& ex, std::shared_ptr<net::PacketConn> pc, CryptPtr crypt, int ds, int ps);
  static Task<void> ReadLoop(std::shared_ptr<Listener> self);
  friend struct SessionCore;
  asio::any_io_executor ex_;
  std::shared_ptr<net::PacketConn> pc_;
  std::shared_ptr<Sender> sender_;
  CryptPtr crypt_;
  int data_shards_, parity_shards_;
  std::map<std::string, std::weak_ptr<SessionCore>> sessions_;
  std::deque<std::shared_ptr<SessionCore>> accepts_;
  net::deadline::Notifier accept_ready_;
  bool closed_ = false;
  std::optional<Error> err_;
};

}  // namespace zentra::transport::kcptun
