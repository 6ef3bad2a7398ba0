#pragma once
// One AnyTLS session: many proxied streams framed over one connection, in
// the client role (it opens streams, pads its first writes and buffers its
// settings until the first stream opens) or the server role (the peer opens
// streams, each handed to a handler).
//
// Frame: command (1 byte), stream id (4, big-endian), data length (2,
// big-endian), data. A session, its streams and its receive task live on one
// executor; a stream is used elsewhere through the owned-connection bridge.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "transport/anytls/padding/padding.h"

namespace zentra::component::tls {
class HeadBodyWriter;
}

namespace zentra::transport::anytls::session {

namespace net = common::net;
using net::Task;

enum Command : std::uint8_t {
  CmdPadding = 0,
  CmdOpenStream = 1,
  CmdData = 2,
  CmdCloseStream = 3,
  CmdSettings = 4,
  CmdAlert = 5,
  CmdUpdatePaddingScheme = 6,
  CmdStreamAck = 7,
  CmdHeartRequest = 8,
  CmdHeartResponse = 9,
  CmdServerSettings = 10,
};

inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxFrameData = 65535;

/// A frame's 7-byte header.
std::array<std::byte, kHeaderSize> FrameHeader(std::uint8_t cmd, std::uint32_t sid, std::size_t length);
/// One frame's bytes: the header, then `data` (at most `kMaxFrameData`).
std::vector<std::byte> Frame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> data = {});

/// The writes that carry `b` under one padded write's `sizes` (check marks
/// as `padding::kCheckMark`): cut to the drawn sizes, the last piece filled
/// up with a padding frame, a padding frame alone where nothing remains, and
/// what the list does not cover as one more write.
std::vector<std::vector<std::byte>> PlanPaddedWrite(std::span<const std::byte> b, const std::vector<std::int64_t>& sizes);

/// The timers of a session; tests shorten them.
struct Timing {
  /// A second or later stream to a version-2 peer must be acknowledged
  /// within this, or the session closes.
  std::chrono::steady_clock::duration open_watchdog = std::chrono::seconds(3);
  /// The write deadline of a control frame.
  std::chrono::steady_clock::duration control_write = std::chrono::seconds(5);
};

class Session;
class StreamConn;

/// One proxied stream of a session; reached through its `StreamConn`.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::uint32_t id, std::shared_ptr<Session> sess);
  ~Stream();

  std::uint32_t Id() const { return id_; }
  Task<Result<std::size_t>> Read(std::span<std::byte> into);
  Task<Result<std::size_t>> Write(std::span<const std::byte> from);
  /// Closes with the closed-pipe error and tells the peer.
  Result<void> Close();
  /// Once: records `err`, ends reading, runs the close hook and tells the
  /// peer; later calls return the first close's error.
  Result<void> CloseWithError(Error err);
  /// The peer closed it, or the session ended: nothing is sent.
  void CloseLocally();
  Result<void> SetReadDeadline(net::Deadline at);
  Result<void> SetWriteDeadline(net::Deadline at);
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;
  /// Server side: the stream's destination was read; acknowledges the stream
  /// to a version-2 peer. Only the first report of a stream sends.
  Task<Result<void>> HandshakeSuccess();
  /// Server side: the stream failed; a version-2 peer gets the text.
  Task<Result<void>> HandshakeFailure(const Error& err);
  /// Runs once, after the stream's first close.
  void SetDieHook(std::function<void()> hook) { die_hook_ = std::move(hook); }
  bool Closed() const { return closed_; }

 private:
  friend class Session;
  // Ends reading: a waiting reader returns, and a hand-over of the receive
  // loop stops (it drops the rest of the frame).
  void EndReading() { (void)pipe_reader_->Close(); }

  std::uint32_t id_;
  std::shared_ptr<Session> sess_;
  // Data arrives through an in-memory pipe: the receive loop reads a frame
  // and writes it into `pipe_writer_`, which completes once the stream's
  // reader has taken every byte from `pipe_reader_` (or the stream closed,
  // when the rest is dropped).
  net::ConnPtr pipe_reader_, pipe_writer_;
  net::deadline::PipeDeadline read_deadline_;
  net::deadline::PipeDeadline write_deadline_;
  bool closed_ = false;
  std::function<void()> die_hook_;
  std::optional<Error> die_err_;
  bool reported_ = false;
};
using StreamPtr = std::shared_ptr<Stream>;

/// A stream as the engine's stream connection; closing it (or dropping it)
/// closes the stream.
class StreamConn final : public net::Conn {
 public:
  explicit StreamConn(StreamPtr s) : s_(std::move(s)) {}
  ~StreamConn() override { (void)s_->Close(); }
  Stream& Get() const { return *s_; }
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return s_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return s_->Write(from); }
  Result<void> Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override {
    (void)s_->SetWriteDeadline(at);
    return s_->SetReadDeadline(at);
  }
  Result<void> SetReadDeadline(net::Deadline at) override { return s_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return s_->SetWriteDeadline(at); }

 private:
  StreamPtr s_;
};

/// Gets each stream the peer opens (server role), on a task of its own.
using NewStreamHandler = std::function<Task<void>(std::unique_ptr<StreamConn>)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  /// A client session over `conn` (a TLS connection after its preamble).
  static std::shared_ptr<Session> NewClientSession(asio::any_io_executor ex, net::ConnPtr conn, padding::SlotPtr slot,
                                                   Timing timing = {});
  /// A server session; `on_new_stream` gets the streams the client opens.
  static std::shared_ptr<Session> NewServerSession(asio::any_io_executor ex, net::ConnPtr conn,
                                                   NewStreamHandler on_new_stream, padding::SlotPtr slot,
                                                   Timing timing = {});
  ~Session();

  /// Client: queues the settings and starts the receive task, returning at
  /// once. Server: runs the receive loop until the session ends.
  Task<void> Run();
  bool IsClosed() const { return closed_; }
  /// Client: a new stream toward the server; its open frame goes out with
  /// its first data.
  Task<Result<StreamPtr>> OpenStream();
  /// Closes the session and all its streams; a second call returns the
  /// closed-pipe error.
  Result<void> Close();
  /// Runs once, when the session closes.
  void SetDieHook(std::function<void()> hook) { die_hook_ = std::move(hook); }
  const asio::any_io_executor& Executor() const { return ex_; }
  std::uint8_t PeerVersion() const { return peer_version_; }
  net::Conn& Conn() { return *conn_; }

  /// Sequence number and idle time, kept for the session pool.
  std::uint64_t seq = 0;
  std::chrono::steady_clock::time_point idle_since{};

 private:
  friend class Stream;
  Session(asio::any_io_executor ex, net::ConnPtr conn, bool client, NewStreamHandler h, padding::SlotPtr slot,
          Timing timing);
  Task<void> RecvLoop();
  Task<Result<void>> RecvOnce(bool& settings_received, bool& stop);
  Task<Result<void>> HandOver(Stream& s, std::size_t len);
  Task<Result<std::size_t>> WriteDataFrame(std::uint32_t sid, std::span<const std::byte> data);
  Task<Result<std::size_t>> WriteControlFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> data);
  Task<Result<std::size_t>> WriteConn(std::span<const std::byte> head, std::span<const std::byte> data);
  Task<Result<void>> StreamClosed(std::uint32_t sid);
  void SpawnNewStream(StreamPtr s);

  asio::any_io_executor ex_;
  net::ConnPtr conn_;
  component::tls::HeadBodyWriter* head_body_ = nullptr;  // conn_'s, when it offers one
  bool conn_busy_ = false;  // a write is on the connection
  net::deadline::Notifier conn_released_;
  std::map<std::uint32_t, StreamPtr> streams_;
  std::uint32_t stream_id_ = 0;
  bool closed_ = false;
  std::function<void()> die_hook_;
  std::function<void()> syn_done_;
  padding::SlotPtr padding_;
  std::uint8_t peer_version_ = 0;
  bool is_client_;
  bool send_padding_;
  bool buffering_ = false;
  std::vector<std::byte> buffer_;
  std::vector<std::byte> out_;   // the write being assembled
  std::vector<std::byte> rbuf_;  // the frame being received
  std::uint32_t pkt_counter_ = 0;
  NewStreamHandler on_new_stream_;
  Timing timing_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace zentra::transport::anytls::session
