#pragma once
// The "yamux" stream multiplexer, client and server sides: 12-byte
// big-endian headers (version 0 ‖ type ‖ flags ‖ stream id ‖ length), data
// and window-update frames carrying SYN/ACK/FIN/RST, pings and go-away.
// Every stream has a receive window (256 KiB to start; a client's grows to
// 1 MiB once read from); sending beyond it, an id opened twice or an unknown
// frame type ends the session with go-away (protocol error).
//
// A session and its streams live on the executor they were made on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "common/coro/semaphore.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "transport/smux/read_ahead.h"

namespace zentra::transport::yamux {

namespace net = common::net;
using net::Task;

inline const Error ErrProtocol{"yamux: protocol error"};
inline const Error ErrRecvWindowExceeded{"yamux: recv window exceeded"};
inline const Error ErrSessionShutdown{"session shutdown"};
inline const Error ErrStreamReset{"stream reset"};
inline const Error ErrRemoteGoAway{"remote end is not accepting connections"};
inline const Error ErrStreamsExhausted{"streams exhausted"};

inline constexpr std::uint8_t kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3;
inline constexpr std::uint16_t kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
/// The receive window a client stream grows to once read from (one window
/// of 256 KiB holds a fast download up on the peer's window updates); a
/// server's streams keep the initial window, so a client cannot make it hold
/// more.
inline constexpr std::uint32_t kClientRecvWindow = 1024 * 1024;
inline constexpr std::size_t kHeaderSize = 12;

struct Config {
  /// Server side: streams the peer may hold open at once; more are reset.
  std::size_t MaxAcceptStreams = 256;
  /// Largest data frame sent.
  std::size_t MaxFrameSize = 64 * 1024;
};

std::array<std::byte, kHeaderSize> Header(std::uint8_t type, std::uint16_t flags, std::uint32_t sid,
                                          std::uint32_t length);

class Session;

namespace detail {
// What a stream shares with its session. Readers on other contexts take the
// held bytes (`TryRead`); everything else belongs to the session's executor.
struct StreamState final : smux::SharedRead, std::enable_shared_from_this<StreamState> {
  StreamState(const asio::any_io_executor& ex, std::uint32_t sid) : id(sid), read_dl(ex), write_dl(ex) {}
  std::size_t TryRead(std::span<std::byte> into) override;
  bool AwaitReadable(std::move_only_function<void()> wake) override { return held.Await(std::move(wake)); }
  void Kick() override { held.Kick(); }
  std::uint32_t id;
  smux::HeldBytes held;
  std::atomic<bool> reporting{false};  // an accounting run is on its way to the session
  std::weak_ptr<Session> session;
  std::uint32_t recv_window = kInitialWindow;  // what the peer may still send
  std::uint32_t send_window = kInitialWindow;  // what we may still send
  bool need_syn = false;                       // our SYN has not gone out yet
  bool need_ack = false;                       // our ACK has not gone out yet
  bool fin_recv = false, fin_sent = false, reset = false, closed = false;
  net::deadline::Notifier readable, writable;
  net::deadline::PipeDeadline read_dl, write_dl;
};
}  // namespace detail

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Client(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config = {});
  static std::shared_ptr<Session> Server(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config = {});
  ~Session();

  /// A new stream; its SYN goes out now (with a zero window update).
  Task<Result<net::ConnPtr>> OpenStream();
  Task<Result<net::ConnPtr>> AcceptStream();
  std::size_t NumStreams() const { return streams_.size(); }
  bool IsClosed() const { return closed_; }
  /// Sends go-away (normal) and closes the carrier.
  void Close();
  const std::optional<Error>& Err() const { return err_; }

 private:
  friend class StreamConn;
  friend struct detail::StreamState;
  std::shared_ptr<detail::StreamState> NewState(std::uint32_t sid);
  // After a reader took bytes, on the session's executor: credits the peer
  // once half a window has been read.
  void Consumed(detail::StreamState& st);
  Session(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config, bool client);
  static Task<void> RecvLoop(std::shared_ptr<Session> self);
  static Task<void> SendControl(std::shared_ptr<Session> self, std::uint8_t type, std::uint16_t flags,
                                std::uint32_t sid, std::uint32_t length);
  // One frame; its data is the pieces' bytes end to end.
  Task<Result<void>> WriteFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t sid, std::uint32_t length,
                                std::span<const std::span<const std::byte>> data);
  void End(const Error& err);
  void ProtocolError(const Error& err);
  std::uint16_t SendFlags(detail::StreamState& st);
  Task<Result<std::size_t>> StreamRead(detail::StreamState& st, std::span<std::byte> into);
  Task<Result<std::size_t>> StreamWrite(detail::StreamState& st, std::span<const std::span<const std::byte>> from);
  void StreamClose(const std::shared_ptr<detail::StreamState>& st, bool half);

  asio::any_io_executor ex_;
  net::ConnPtr carrier_;
  Config config_;
  bool client_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, std::shared_ptr<detail::StreamState>> streams_;
  std::deque<std::shared_ptr<detail::StreamState>> accepts_;
  net::deadline::Notifier accept_ready_;
  common::coro::Semaphore write_lock_{1};
  std::vector<std::byte> frame_buf_;
  std::vector<std::span<const std::byte>> parts_;  // a gathered frame's pieces
  smux::ReadAhead reader_;  // the receive loop's only
  smux::Wakes wakes_;       // the receive loop's only
  bool remote_goaway_ = false;
  std::atomic<bool> closed_ = false;
  std::optional<Error> err_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace zentra::transport::yamux
