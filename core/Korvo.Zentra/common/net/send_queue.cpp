#include "common/net/send_queue.h"

namespace zentra::common::net {

namespace {
// An idle connection keeps no bulk-sized buffers.
constexpr std::size_t kIdleCapacity = 16 * 1024;
}  // namespace

Task<Result<void>> SendQueue::SendLocked(SendQueue& q) {
  // Records sealed while a write is on its way join the next one: a bulk
  // writer's records go out together, in writes as large as it sealed.
  while (!q.queue.empty()) {
    // Records after a write that failed could not be opened by the peer.
    if (q.write_error) co_return Fail(*q.write_error);
    q.in_flight.clear();
    q.in_flight.swap(q.queue);
    auto w = co_await q.inner->Write(std::as_bytes(std::span(q.in_flight.data(), q.in_flight.size())));
    if (!w) {
      q.write_error = w.error();
      q.queue.clear();
      co_return Fail(w.error());
    }
  }
  if (q.in_flight.capacity() > kIdleCapacity) std::string().swap(q.in_flight);
  if (q.queue.capacity() > kIdleCapacity) std::string().swap(q.queue);
  if (q.write_error) co_return Fail(*q.write_error);
  co_return Result<void>{};
}

Task<Result<void>> SendQueue::Send(std::shared_ptr<SendQueue> q) {
  co_await q->write_mu.Acquire();
  auto result = co_await SendLocked(*q);
  q->write_mu.Release();
  co_return result;
}

void SendQueue::SendInBackground(const std::shared_ptr<SendQueue>& q, const boost::asio::any_io_executor& ex) {
  if (q->queue.empty() || q->background) return;
  q->background = true;
  ++q->sending;
  boost::asio::co_spawn(ex, SendLater(q), boost::asio::detached);
}

Task<void> SendQueue::SendLater(std::shared_ptr<SendQueue> q) {
  co_await q->write_mu.Acquire();
  // From here on, what joins the queue goes out in the loop below, or by a
  // send that starts after it.
  q->background = false;
  (void)co_await SendLocked(*q);
  q->write_mu.Release();
  if (--q->sending == 0 && q->close_when_sent) (void)q->inner->Close();
}

void SendQueue::CloseAfterSending(std::chrono::steady_clock::duration grace) {
  close_when_sent = true;
  (void)inner->SetReadDeadline(Clock::now());
  (void)inner->SetWriteDeadline(Clock::now() + grace);
}

}  // namespace zentra::common::net
