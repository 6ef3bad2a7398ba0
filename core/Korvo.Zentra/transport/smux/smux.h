#pragma once
// The "smux" stream multiplexer, versions 1 and 2, client and server sides:
// many streams in one carrier connection, in frames of
// version ‖ command ‖ length (LE16) ‖ stream id (LE32) ‖ data.
//
// Version 1 has no per-stream flow control: the session bounds the bytes it
// holds for all its streams together (`MaxReceiveBuffer`) and stops reading
// the carrier while that is full, so one stream whose reader stalls stalls
// the whole session (the library peers behave the same). Version 2 adds a
// per-stream window (UPD frames), so a slow stream only holds itself up.
//
// A session and its streams live on the executor they were made on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/coro/semaphore.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "transport/smux/read_ahead.h"

namespace zentra::transport::smux {

namespace net = common::net;
using net::Task;

/// A frame with an unknown version or command, a bad length or a stream id
/// used twice: the session ends.
inline const Error ErrInvalidProtocol{"smux: invalid protocol"};
/// The session is gone (closed, or its carrier failed).
inline const Error ErrBrokenPipe{"broken pipe"};
/// A server session holds as many streams as it takes.
inline const Error ErrTooManyStreams{"smux: too many streams"};
/// A new stream on a session that has used up its stream ids.
inline const Error ErrGoAway{"stream id overflows, should start a new connection"};

inline constexpr std::uint8_t kCmdSYN = 0, kCmdFIN = 1, kCmdPSH = 2, kCmdNOP = 3, kCmdUPD = 4;
inline constexpr std::size_t kHeaderSize = 8;

struct Config {
  int Version = 1;
  /// Largest data frame sent; longer writes are cut.
  std::size_t MaxFrameSize = 32768;
  /// Bytes held for all streams before the carrier is no longer read.
  std::size_t MaxReceiveBuffer = 4 * 1024 * 1024;
  /// Version 2: the window each stream announces.
  std::size_t MaxStreamBuffer = 65536;
  bool KeepAlive = true;
  std::chrono::milliseconds KeepAliveInterval{10000};
  std::chrono::milliseconds KeepAliveTimeout{30000};
  /// Server side: streams the peer may hold open at once.
  std::size_t MaxAcceptStreams = 1024;
};

/// One frame header.
std::array<std::byte, kHeaderSize> Header(std::uint8_t version, std::uint8_t cmd, std::uint16_t length,
                                          std::uint32_t sid);

class Session;

namespace detail {
// What a stream shares with its session. Readers on other contexts take the
// held bytes (`TryRead`); everything else belongs to the session's executor.
struct StreamState final : SharedRead, std::enable_shared_from_this<StreamState> {
  StreamState(const asio::any_io_executor& ex, std::uint32_t sid) : id(sid), read_dl(ex), write_dl(ex) {}
  std::size_t TryRead(std::span<std::byte> into) override;
  bool AwaitReadable(std::move_only_function<void()> wake) override { return held.Await(std::move(wake)); }
  void Kick() override { held.Kick(); }
  std::uint32_t id;
  HeldBytes held;
  // Bytes taken by other threads whose accounting has not reached the session.
  std::atomic<std::size_t> unreported{0};
  std::weak_ptr<Session> session;
  bool fin_recv = false;
  bool fin_sent = false;
  bool closed = false;  // closed by us
  std::optional<Error> err;
  net::deadline::Notifier readable;
  net::deadline::Notifier window;
  net::deadline::PipeDeadline read_dl, write_dl;
  // Version 2 accounting.
  std::uint32_t num_read = 0, incr = 0, num_written = 0;
  std::uint32_t peer_consumed = 0, peer_window = 262144;
};
}  // namespace detail

class Session : public std::enable_shared_from_this<Session> {
 public:
  /// A session over `carrier`; its loops start at once. The client side
  /// opens odd stream ids, the server side even ones.
  static std::shared_ptr<Session> Client(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config = {});
  static std::shared_ptr<Session> Server(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config = {});
  ~Session();

  /// A new stream (its SYN is sent before this returns).
  Task<Result<net::ConnPtr>> OpenStream();
  /// The next stream the peer opened.
  Task<Result<net::ConnPtr>> AcceptStream();
  /// Streams open now (neither closed by us nor removed).
  std::size_t NumStreams() const { return streams_.size(); }
  bool IsClosed() const { return closed_; }
  /// Ends the session: the carrier is closed and every stream fails.
  void Close();
  /// Why the session ended, once it has.
  const std::optional<Error>& Err() const { return err_; }
  const asio::any_io_executor& Executor() const { return ex_; }
  net::Conn& Carrier() { return *carrier_; }

 private:
  friend class StreamConn;
  friend struct detail::StreamState;
  Session(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config, bool client);
  void Start();
  static Task<void> RecvLoop(std::shared_ptr<Session> self);
  static Task<void> KeepAliveLoop(std::shared_ptr<Session> self);
  static Task<void> SendFin(std::shared_ptr<Session> self, std::shared_ptr<detail::StreamState> st);
  Task<Result<void>> WriteFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> data);
  // `data` (the pieces' bytes end to end) as PSH frames of at most
  // MaxFrameSize, in one carrier write.
  Task<Result<void>> WriteData(std::uint32_t sid, std::span<const std::span<const std::byte>> data);
  void End(const Error& err);
  void Return(std::size_t n);
  void Drop(std::uint32_t sid);
  // The accounting of bytes a reader took, on the session's executor: the
  // receive budget and (version 2) the window update.
  void Consumed(detail::StreamState& st, std::size_t n);
  static Task<void> SendUpd(std::shared_ptr<Session> self, std::uint32_t sid, std::uint32_t num_read);
  std::shared_ptr<detail::StreamState> NewState(std::uint32_t sid);
  // Stream side.
  Task<Result<std::size_t>> StreamRead(detail::StreamState& st, std::span<std::byte> into);
  Task<Result<std::size_t>> StreamWrite(detail::StreamState& st, std::span<const std::span<const std::byte>> from);

  asio::any_io_executor ex_;
  net::ConnPtr carrier_;
  Config config_;
  std::uint8_t version_;
  bool client_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, std::shared_ptr<detail::StreamState>> streams_;
  std::deque<std::shared_ptr<detail::StreamState>> accepts_;
  net::deadline::Notifier accept_ready_;
  common::coro::Semaphore write_lock_{1};
  std::vector<std::byte> frame_buf_;
  // A gathered data write's frame headers and the pieces it hands the carrier.
  std::vector<std::array<std::byte, kHeaderSize>> headers_;
  std::vector<std::span<const std::byte>> parts_;
  ReadAhead reader_;  // the receive loop's only
  Wakes wakes_;       // the receive loop's only
  std::int64_t bucket_;
  net::deadline::Notifier bucket_ready_;
  asio::steady_timer keepalive_timer_;
  bool data_ready_ = false;
  std::atomic<bool> closed_ = false;
  std::optional<Error> err_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace zentra::transport::smux
