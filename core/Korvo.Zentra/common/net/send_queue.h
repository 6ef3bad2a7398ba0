#pragma once
// The sending side of a record layer whose reads must sometimes send
// records of their own (an answer, an alert) while a writer may be waiting
// for the peer to read.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/coro/asio.h"
#include "common/coro/semaphore.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::common::net {

/// Records join `queue` right after they were sealed, so the queue holds them
/// in the order of their sequence numbers; whoever holds `write_mu` sends the
/// queue until it is empty. A writer waits for its own records to go out; a
/// read appends what it must send itself and hands it to a task of its own,
/// so that it never parks behind a writer waiting for the peer to read.
/// Shared with the sends still on their way, it may outlive its connection.
struct SendQueue {
  ConnPtr inner;
  coro::Semaphore write_mu{1};
  std::string queue;
  std::string in_flight;             // the bytes being written now
  std::optional<Error> write_error;  // the stream is cut short past a failed write
  bool background = false;           // a background send waits for `write_mu`
  int sending = 0;                   // background sends not yet done
  bool close_when_sent = false;

  void Append(std::string_view records) { queue += records; }
  /// Sends what waits, the caller's own records among it, then returns.
  static Task<Result<void>> Send(std::shared_ptr<SendQueue> q);
  /// Has what waits sent by a task of its own on `ex`.
  static void SendInBackground(const std::shared_ptr<SendQueue>& q, const boost::asio::any_io_executor& ex);
  /// Ends reads at once and closes `inner` once the background sends are
  /// done, giving them `grace` at most.
  void CloseAfterSending(Clock::duration grace);

 private:
  static Task<Result<void>> SendLocked(SendQueue& q);
  static Task<void> SendLater(std::shared_ptr<SendQueue> q);
};

}  // namespace zentra::common::net
