/*
 * Queues an association's commands between the tasks that push them and the reader that pops them,
 * and converts addresses between the TUIC and engine forms. The timer serves both as read deadline
 * and as wake-up: every change of state cancels it, and `Pop` then looks at the state again.
 */
#include "transport/tuic/common/input.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic {

void PacketInput::Push(Bytes command) {
  if (closed_ || queue_.size() >= limit_) return;
  queue_.push_back(std::move(command));
  timer_.cancel();
}

Task<Result<Bytes>> PacketInput::Pop() {
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed);
    // Tested before the deadline, so a command already queued is still handed out after the
    // deadline has passed.
    if (!queue_.empty()) {
      Bytes out = std::move(queue_.front());
      queue_.pop_front();
      co_return out;
    }
    if (deadline_ != net::kNoDeadline && net::Clock::now() >= deadline_) co_return Fail(net::ErrDeadlineExceeded);
    timer_.expires_at(deadline_ == net::kNoDeadline ? net::Deadline::max() : deadline_);
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void PacketInput::SetReadDeadline(net::Deadline at) {
  deadline_ = at;
  timer_.cancel();
}

void PacketInput::Close() {
  closed_ = true;
  // Commands not yet popped are discarded, not drained.
  queue_.clear();
  timer_.cancel();
}

net::Addr ToNetAddr(const Address& a) {
  if (a.TYPE == kAddressDomain) {
    std::string name;
    // Skips the length byte that precedes the name in `ADDR`.
    if (!a.ADDR.empty()) name.assign(reinterpret_cast<const char*>(a.ADDR.data()) + 1, a.ADDR.size() - 1);
    return {"udp", std::move(name), a.PORT};
  }
  auto ap = a.UDPAddr();
  if (!ap.Addr().IsValid()) return {"udp", "", a.PORT};
  return {"udp", ap.Addr().Unmap().String(), a.PORT};
}

Address NewAddressFromAddr(const net::Addr& a) {
  if (auto ip = common::netip::ParseAddr(a.host)) return NewAddressAddrPort({*ip, a.port});
  constant::Metadata m;
  m.Host = a.host;
  m.DstPort = a.port;
  return NewAddress(m);
}

}  // namespace zentra::transport::tuic
