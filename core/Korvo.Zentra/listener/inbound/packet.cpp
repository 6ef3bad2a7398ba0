#include "listener/inbound/packet.h"

#include <array>
#include <cstring>
#include <memory>

#include "common/coro/io_pool.h"
#include "common/net/socket/socket_conn.h"


namespace zentra::listener::inbound {

namespace socket = common::net::socket;

PacketSocket::PacketSocket(std::unique_ptr<socket::UdpConn> s)
    : raw_(std::move(s)), socket_(raw_->Executor(), raw_), local_(raw_->LocalAddr()) {}

Task<Result<std::size_t>> PacketSocket::SendTo(std::span<const std::byte> data, asio::ip::udp::endpoint to) const {
  if (socket_.OnOwner()) co_return co_await raw_->WriteToEndpoint(data, to);
  // From a session on another context: straight to the kernel, which takes
  // sends from any thread; only a full send buffer waits on the owner.
  if (closed_flag_.load(std::memory_order_acquire)) co_return Fail(common::coro::ErrOwnerGone);
  if (auto sent = raw_->SendNow(data, to)) co_return std::move(*sent);
  auto send = [data, to](socket::UdpConn& s) { return s.WriteToEndpoint(data, to); };
  auto sent = socket_.Call(std::move(send));
  co_return co_await std::move(sent);
}

void PacketSocket::Close() {
  std::call_once(closed_, [this] {
    closed_flag_.store(true, std::memory_order_release);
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

Task<void> ReadPackets(PacketSocketPtr s, std::shared_ptr<std::atomic<bool>> closed, constant::Tunnel& tunnel,
                       PacketHandler handle) {
  constexpr std::size_t kBatch = 32;
  auto& reader = s->Reader();
  reader.GrowReceiveBuffer();
  std::array<common::pool::Buffer, kBatch> bufs;
  std::array<socket::UdpConn::Slot, kBatch> slots;
  // A datagram longer than its block goes on into the slot's share of this
  // room and travels whole in a block its size. The room is not touched
  // (nor paged in) until such a datagram comes.
  constexpr std::size_t kSpill = 65536 - 16384;
  const std::unique_ptr<std::byte[]> spill(new std::byte[kBatch * kSpill]);
  for (std::size_t i = 0; i < kBatch; ++i) {
    bufs[i] = common::pool::Get(16384);
    slots[i].into = bufs[i].Bytes();
    slots[i].spill = {spill.get() + i * kSpill, kSpill};
  }
  struct PutBack {
    std::array<common::pool::Buffer, kBatch>& b;
    ~PutBack() {
      for (auto& x : b) (void)common::pool::Put(x);
    }
  } put_back{bufs};
  for (;;) {
    auto got = co_await reader.ReadBatch(slots);
    if (!got) {
      if (closed->load()) co_return;
      continue;
    }
    for (std::size_t i = 0; i < *got; ++i) {
      // Other readers on this context may have filled the queues while this
      // one waited for the batch.
      if (!tunnel.HasUDPRoom()) co_await tunnel.WaitUDPRoom();
      const std::size_t n = slots[i].n, head = slots[i].into.size();
      if (n > head) {
        auto whole = common::pool::Get(static_cast<std::ptrdiff_t>(n));
        std::memcpy(whole.data, bufs[i].data, head);
        std::memcpy(whole.data + head, slots[i].spill.data(), n - head);
        handle(whole, n, slots[i].from);
        continue;
      }
      auto buf = std::exchange(bufs[i], common::pool::Get(16384));
      slots[i].into = bufs[i].Bytes();
      handle(buf, n, slots[i].from);
    }
    // What the batch handed on (to workers here, or gathered for other
    // contexts) goes on before the next read.
    co_await tunnel.WaitUDPRoom();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

std::size_t PacketContextIndex(std::size_t contexts, std::size_t turn) {
  if (contexts < 2) return 0;
  if (contexts == 2) return (1 + turn) % 2;  // the first beside Home, as with more
  return 1 + turn % (contexts - 1);
}

asio::io_context& PacketContext() {
  static std::atomic<std::size_t> turn{0};
  auto& pool = common::coro::IoPool::Get();
  return pool.Context(PacketContextIndex(pool.Size(), turn.fetch_add(1, std::memory_order_relaxed)));
}

PacketFlow::PacketFlow(PacketSocketPtr s, const asio::ip::udp::endpoint& c)
    : socket(std::move(s)), client(c), from(socket::FromEndpoint("udp", c.address(), c.port())), key(from.String()) {}

void PooledPacket::Drop() {
  if (dropped_.exchange(true, std::memory_order_acq_rel)) return;
  if (buf_.data != nullptr) (void)common::pool::Put(std::exchange(buf_, {}));
  payload_ = {};
}

std::pair<FlowMemo::Entry*, bool> FlowMemo::Find(const PacketSocketPtr& s, const asio::ip::udp::endpoint& client) {
  for (auto& e : entries_)
    if (e.flow && e.flow->client == client) return {&e, true};
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % kSize;
  e = Entry{};
  e.flow = std::make_shared<const PacketFlow>(s, client);
  return {&e, false};
}

}  // namespace zentra::listener::inbound
