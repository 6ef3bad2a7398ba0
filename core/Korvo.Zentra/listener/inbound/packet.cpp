#include "listener/inbound/packet.h"


namespace zentra::listener::inbound {

namespace socket = common::net::socket;

PacketSocket::PacketSocket(std::unique_ptr<socket::UdpConn> s)
    : raw_(std::move(s)), socket_(raw_->Executor(), raw_), local_(raw_->LocalAddr()) {}

Task<Result<std::size_t>> PacketSocket::SendTo(std::span<const std::byte> data, asio::ip::udp::endpoint to) const {
  if (socket_.OnOwner()) co_return co_await raw_->WriteToEndpoint(data, to);
  auto send = [data, to](socket::UdpConn& s) { return s.WriteToEndpoint(data, to); };
  auto sent = socket_.Call(std::move(send));
  co_return co_await std::move(sent);
}

void PacketSocket::Close() {
  std::call_once(closed_, [this] {
    // No send starts once the bridge is closed, and the port is free before
    // the caller goes on; the socket itself closes on its own context, which
    // may be busy, so nobody waits for it.
    socket_.Close();
    auto raw = raw_;
    if (common::coro::RunningIn(raw->Executor())) {
      (void)raw->Close();
      return;
    }
    raw->ReleaseAddress();
    asio::post(raw->Executor(), [raw] { (void)raw->Close(); });
  });
}

void PooledPacket::Drop() {
  std::lock_guard lock(mu_);
  if (buf_.data != nullptr) (void)common::pool::Put(std::exchange(buf_, {}));
  payload_ = {};
}

}  // namespace zentra::listener::inbound
