#pragma once
// What the TUIC clients of both versions share: one QUIC connection at a
// time, dialled on first use under an awaitable lock and dropped once it has
// ended; the count of open streams and associations with its delayed
// release; and the inputs of the UDP associations. The connection lives on
// its transport's executor; requests from other contexts reach it through
// the bridge. A version adds its authentication, its commands and its
// receive loops.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/coro/owned.h"
#include "common/coro/semaphore.h"
#include "component/loopback/detector.h"
#include "transport/tuic/common/client.h"
#include "transport/tuic/common/input.h"

namespace zentra::transport::tuic {

/// One QUIC connection of a client: reached from anywhere through `conn`,
/// directly only on its owner.
struct Link {
  common::coro::Owned<quic::Connection> conn;
  quic::ConnectionPtr direct;
  asio::any_io_executor owner;
};
using LinkPtr = std::shared_ptr<Link>;

inline const Error ErrClientRested{"tuic: connection dropped at rest"};

class ClientBase : public Client, public std::enable_shared_from_this<ClientBase> {
 public:
  /// A connection at rest (no relay, no association) whose server opened at
  /// least this many one-way streams is dropped: the QUIC library keeps a
  /// record of each until the connection closes, on both sides.
  static constexpr std::size_t kDropAfterEndedPeerStreams = 1024;

  /// `name` ("TuicV5") goes into the debug lines of making and closing.
  ClientBase(std::string name, bool udp, constant::Dialer* dialer, std::int64_t max_open_streams,
             std::chrono::milliseconds release_delay);
  ~ClientBase() override;

  void Close() override;
  constant::Dialer* DialerRef() const override { return dialer_; }
  std::chrono::steady_clock::time_point LastVisited() const override { return last_visited_.load(); }
  void SetLastVisited(std::chrono::steady_clock::time_point t) override { last_visited_.store(t); }
  std::int64_t OpenStreams() const override { return open_streams_.load(); }

  bool Udp() const { return udp_; }
  /// A counted stream or association ended: it stops counting after the
  /// release delay; the last one after `Close` drops the connection.
  void Release(const LinkPtr& link);
  /// A stream that could not be opened gives its count back at once.
  void Uncount() { --open_streams_; }
  /// The outcome of an operation on `link`: an error that ended the
  /// connection drops it.
  void Defer(const LinkPtr& link, const std::optional<Error>& err);
  /// A received `Packet` (its whole command) for association `assoc` of
  /// `link`; dropped when the association is not open there.
  void Deliver(const LinkPtr& link, std::uint32_t assoc, Bytes command);

 protected:
  /// The dial of a new connection: server name, settings, controller.
  virtual quic::DialOptions DialOptionsFor(const net::Addr& server) const = 0;
  /// The congestion controller name and cwnd each new connection gets
  /// (`SetCongestionController`), installed before its first stream.
  virtual std::pair<std::string_view, int> Controller() const = 0;
  /// A new connection is stored: start its authentication and loops.
  virtual void Connected(const LinkPtr& link) = 0;

  /// The current connection, or a new one dialled through `dial`.
  Task<Result<LinkPtr>> GetQuicConn(const context::Context& ctx, constant::Dialer& dialer, const DialFunc& dial);
  /// Counts one more stream or association, refusing the one that would
  /// reach the limit.
  Result<void> Count();
  /// A new association input on `link` under an id from `draw` that no open
  /// association uses; and the action that removes it and releases its count.
  std::pair<std::uint32_t, std::shared_ptr<PacketInput>> AddInput(const LinkPtr& link,
                                                                  const std::function<std::uint32_t()>& draw);
  std::function<void()> RemoveInputAction(const LinkPtr& link, std::uint32_t id, std::shared_ptr<PacketInput> input);
  /// A counted relay stream on `link` with `first` written at once; the
  /// count goes back when it cannot be opened, and after the release delay
  /// once it is closed. The stream is known as one of `flow` (the flow of
  /// the dial's context) to the loop detector while it lives.
  Task<Result<net::ConnPtr>> OpenStream(const LinkPtr& link, Bytes first, component::loopback::FlowPtr flow);
  /// What the client hands out: usable from the caller's context, holding
  /// the client.
  net::ConnPtr HandOut(const LinkPtr& link, net::ConnPtr conn);
  net::PacketConnPtr HandOut(const LinkPtr& link, net::PacketConnPtr pc);
  void ForceClose(LinkPtr link, const Error& err);

 private:
  struct Input {
    std::shared_ptr<PacketInput> input;
    LinkPtr link;
  };

  const std::string name_;
  const bool udp_;
  constant::Dialer* dialer_;
  const std::int64_t max_open_streams_;
  const std::chrono::milliseconds release_delay_;
  common::coro::Semaphore conn_mutex_{1};
  std::mutex mu_;
  LinkPtr link_;
  std::unordered_map<std::uint32_t, Input> inputs_;
  std::atomic<std::int64_t> open_streams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::time_point> last_visited_{};
};

}  // namespace zentra::transport::tuic
