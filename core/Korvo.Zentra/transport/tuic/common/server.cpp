/*
 * Implements the shared server parts: the one-time authentication result that commands wait for,
 * and the UDP packet object passed on for routing. Such a packet carries its payload inward and
 * also holds what an answer needs: the connection handle, the version's encoder and the
 * association's closed flag. Answers are run through the connection handle, not directly on the
 * connection.
 */
#include "transport/tuic/common/server.h"

#include <fmt/format.h>

#include "common/utils/uuid.h"
#include "transport/tuic/common/input.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic {

Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}

std::string UuidText(const std::array<std::uint8_t, 16>& raw) {
  common::utils::UUID u;
  std::copy(raw.begin(), raw.end(), u.begin());
  return common::utils::UUIDString(u);
}

bool AuthSettlement::Settle(bool ok, std::string user) {
  // The first result stands: a time-out that comes after a success changes nothing.
  if (settled_) return false;
  ok_ = ok;
  user_ = std::move(user);
  // Set after the result and before the signal, so a woken waiter finds `Ok` and `User` already
  // final.
  settled_ = true;
  signal_.NotifyAll();
  return true;
}

Task<void> AuthSettlement::Wait() {
  if (settled_) co_return;
  auto ex = co_await asio::this_coro::executor;
  // The wait loop tests the flag again after each wake-up, so waking alone does not let a command
  // through.
  net::deadline::Parker p(ex, {&signal_});
  while (!settled_) co_await p.Park();
}

namespace {

class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr, public PacketSource {
 public:
  ServerPacket(common::coro::Owned<quic::Connection> conn, std::shared_ptr<std::atomic<bool>> write_closed,
               AnswerFn answer, Bytes data, net::Addr from, net::Addr raw, net::Addr in, std::uint32_t assoc)
      : conn_(std::move(conn)), write_closed_(std::move(write_closed)), answer_(std::move(answer)),
        data_(std::move(data)), from_(std::move(from)), raw_(std::move(raw)), in_(std::move(in)), assoc_(assoc) {}

  std::span<const std::byte> Data() const override { return data_; }
  // Swapping with an empty buffer releases the memory, which `clear` would not do; `Data` is empty
  // from then on.
  void Drop() override { Bytes().swap(data_); }
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return in_; }
  net::Addr RawAddr() const override { return raw_; }
  std::uint32_t Assoc() const override { return assoc_; }

  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net::Addr& from) override {
    // The flag is shared with the association, so packets handed out earlier also stop answering
    // once it is set.
    if (write_closed_->load()) co_return Fail(net::ErrClosed);
    // `data` is captured as a view, so the caller's buffer must stay valid until this write has
    // finished. The answer function is copied into the closure.
    auto send = [data, addr = NewAddressFromAddr(from), answer = answer_](quic::Connection& c) -> Task<Result<void>> {
      co_return co_await answer(c, data, addr);
    };
    auto sending = conn_.Call(std::move(send));
    auto sent = co_await std::move(sending);
    // An answer too large for the relay mode is dropped, as a network drops
    // what it cannot carry: the association goes on with the next one.
    if (!sent && !sent.error().Is(quic::ErrDatagramTooLarge)) co_return Fail(sent.error());
    // The full size is reported even for an answer dropped as too large.
    co_return data.size();
  }

 private:
  common::coro::Owned<quic::Connection> conn_;
  std::shared_ptr<std::atomic<bool>> write_closed_;
  AnswerFn answer_;
  Bytes data_;
  net::Addr from_, raw_, in_;
  std::uint32_t assoc_;
};

}  // namespace

constant::UDPPacketPtr NewServerPacket(common::coro::Owned<quic::Connection> conn,
                                       std::shared_ptr<std::atomic<bool>> write_closed, AnswerFn answer, Bytes data,
                                       const std::string& connection_uuid, std::uint32_t assoc, net::Addr raw,
                                       net::Addr in) {
  // The name stands in the host field and the port is 0: this identifies an association and is no
  // address to dial. Connection uuid U and association 7 give "tuic-U-7".
  net::Addr from{"tuic", fmt::format("tuic-{}-{}", connection_uuid, assoc), 0};
  return std::make_shared<ServerPacket>(std::move(conn), std::move(write_closed), std::move(answer), std::move(data),
                                        std::move(from), std::move(raw), std::move(in), assoc);
}

}  // namespace zentra::transport::tuic
