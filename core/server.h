#pragma once
// The engine's one connection to the app: dialed at start, read line by line,
// written by any task one whole line at a time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "core/action.h"

namespace core {

/// Lines from the app longer than this end the session.
inline constexpr std::size_t kMaxLine = 64u << 20;
/// Unwritten output beyond this is dropped (the app has stopped reading).
inline constexpr std::size_t kMaxPendingOutput = 256u << 20;

class AppLink {
 public:
  explicit AppLink(asio::io_context& io);

  /// Dials the app: TCP 127.0.0.1 when the whole address is a decimal integer,
  /// else a unix-domain socket at that path.
  zentra::Result<void> Dial(std::string_view address);

  /// Queues one record as one line; never blocks and never interleaves with
  /// other lines. Failures drop the record.
  void Send(const ActionResult& record);

  /// Sends and waits (up to `timeout`) until the line has been written.
  void SendAndWait(const ActionResult& record, std::chrono::milliseconds timeout);

  /// Reads actions until the connection ends or a line does not decode;
  /// `on_action` must not block.
  zentra::Task<void> ReadLoop(std::function<void(Action)> on_action);

  asio::strand<asio::io_context::executor_type>& Strand() { return strand_; }

 private:
  zentra::Task<void> WriteLoop();

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::generic::stream_protocol::socket socket_;

  std::mutex mu_;
  std::condition_variable written_cv_;
  std::deque<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  bool writing_ = false;
  bool open_ = false;
  std::uint64_t queued_seq_ = 0;
  std::uint64_t written_seq_ = 0;
};

/// Dials the app and serves it until the connection ends; the exit status.
int ServeApp(std::string_view address);

}  // namespace core
