#include "listener/inbound/packet.h"

#include "listener/inbound/inbound.h"

namespace zentra::listener::inbound {
namespace {
Task<Result<std::size_t>> Send(std::shared_ptr<common::net::socket::UdpConn> s, std::vector<std::byte> data,
                               common::net::Addr to) {
  co_return co_await s->WriteTo(data, to);
}
}  // namespace

void PooledPacket::Drop() {
  std::lock_guard lock(mu_);
  if (buf_.data != nullptr) (void)common::pool::Put(std::exchange(buf_, {}));
  payload_ = {};
}

Task<Result<std::size_t>> PooledPacket::SendToClient(std::vector<std::byte> data) {
  auto send = asio::co_spawn(IoContext(), Send(socket_, std::move(data), from_), asio::use_awaitable);
  co_return co_await std::move(send);
}

}  // namespace zentra::listener::inbound
