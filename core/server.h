#pragma once
// The engine's one connection to the app: dialed at start, read line by line,
// written by any task one whole line at a time.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "core/action.h"

namespace core {

/// Lines from the app longer than this end the session.
inline constexpr std::size_t kMaxLine = 64u << 20;
/// The longest line the engine sends: the app drops longer ones unread.
inline constexpr std::size_t kMaxReplyLine = 64u << 20;
/// Unwritten output beyond this is dropped (the app has stopped reading).
inline constexpr std::size_t kMaxPendingOutput = 256u << 20;
/// Unwritten records (every push: log lines, delay results, connection
/// records, loaded providers) beyond this drop the
/// oldest of them: a record the app reads seconds late is worth little,
/// and a stalled app must not make the engine hold everything it would
/// have said. Replies are never dropped for them.
inline constexpr std::size_t kMaxPendingRecords = 4u << 20;

class AppLink {
 public:
  explicit AppLink(asio::io_context& io);

  /// Dials the app: TCP 127.0.0.1 when the whole address is a decimal integer,
  /// else a unix-domain socket at that path.
  zentra::Result<void> Dial(std::string_view address);

  /// Queues one reply as one line; never blocks and never interleaves with
  /// other lines. A reply longer than `kMaxReplyLine`, or one that would take
  /// what waits unwritten past `kMaxPendingOutput`, goes as an error text in
  /// its place (logged): a reply is never dropped without a word.
  void Send(const ActionResult& record);
  /// Answers the action `id` of `method` with an error text saying why its
  /// reply cannot be sent (`why`), in the reply's place; logged.
  void Refuse(const std::string& id, const std::string& method, std::string_view why);
  /// As `Send` for a record the app may miss (a log line): while the app
  /// does not read, the oldest such records beyond `kMaxPendingRecords` are
  /// dropped; their count is logged once it reads again.
  void SendRecord(const ActionResult& record);
  /// As `SendRecord` for a ready line (newline included), written within
  /// `kBatchDelay` together with the lines queued meanwhile: a burst of
  /// records costs one wake-up of the link's thread and one write.
  void SendBatched(std::string line);

  /// Records dropped since the start, for the app that stopped reading.
  std::uint64_t DroppedRecords() const;
  static constexpr std::chrono::milliseconds kBatchDelay{10};

  /// Sends and resumes once the line has been written, the link has closed or
  /// `timeout` has passed.
  zentra::Task<void> SendAndFlush(const ActionResult& record, std::chrono::milliseconds timeout);

  /// Reads actions until the connection ends or a line does not decode;
  /// `on_action` must not block.
  zentra::Task<void> ReadLoop(std::function<void(Action)> on_action);

  asio::strand<asio::io_context::executor_type>& Strand() { return strand_; }

 private:
  struct Line {
    std::string text;
    bool record = false;    // may be dropped for a stalled app
    std::uint64_t seq = 0;  // its place among the lines queued
  };
  // Queues a line; kStart when the caller must start a writer. A line over
  // the bound of what waits is refused, unless `forced` (a reply's short
  // error text in its place).
  enum class Queued { kRefused, kWaiting, kStart };
  Queued Queue(std::string line, bool batched, bool record, bool forced = false);
  // Drops the oldest records until those pending fit their bound (mu_ held).
  void DropOldRecords();
  zentra::Task<void> WriteLoop();
  zentra::Task<void> DelayedWrite();
  zentra::Task<void> WaitWritten(std::uint64_t target, std::chrono::milliseconds timeout);
  // Wakes the flushes waiting for lines to be written (on the strand).
  void WakeFlushes();

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::generic::stream_protocol::socket socket_;

  std::vector<asio::steady_timer*> flushes_;  // on the strand

  mutable std::mutex mu_;
  std::deque<Line> pending_;
  std::size_t pending_bytes_ = 0;
  std::size_t pending_record_bytes_ = 0;
  std::uint64_t dropped_ = 0;           // records dropped since the start
  std::uint64_t dropped_unlogged_ = 0;  // of those, not yet logged
  bool writing_ = false;
  bool batch_armed_ = false;  // a delayed writer is on its way
  bool open_ = false;
  std::uint64_t queued_seq_ = 0;   // the place of the last line queued
  std::uint64_t written_seq_ = 0;  // the place of the last line written
};

/// Dials the app and serves it on the engine's I/O pool until the connection
/// ends; the exit status when dialling fails (else the process ends).
int ServeApp(std::string_view address);

}  // namespace core
