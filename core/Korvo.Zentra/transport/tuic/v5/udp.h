#pragma once
// The UDP relay of TUIC version 5: the packet connection of one association
// (both ends), the cutting of payloads too large for one datagram into
// fragments, and their reassembly.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include "common/net/packet/packet.h"
#include "transport/quic/quic.h"
#include "transport/tuic/common/client.h"
#include "transport/tuic/common/input.h"
#include "transport/tuic/v5/protocol.h"

namespace zentra::transport::tuic::v5 {

/// The largest payload a client is asked to relay in one datagram.
inline constexpr std::size_t LargestFragmentPayload = 1170;
/// The largest UDP payload a `Packet` carries.
inline constexpr std::size_t kMaxPayload = 65535;

/// Bounds of one association's reassembly: packets being put together at
/// once (the least recently touched goes first), bytes held, and the time a
/// packet id may wait for its next fragment.
struct DefragLimits {
  std::size_t bags = 64;
  std::size_t bytes = 1 << 20;
  std::chrono::seconds max_age{10};
};

/// Puts fragments together again, per packet id. Not shared between
/// executors.
class Defragger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Defragger(Clock now = nullptr, DefragLimits limits = {});

  /// The complete packet (a whole one unchanged, or the joined fragments with
  /// fragment 0's head and address), or nothing while fragments are missing
  /// or when the fragment is dropped.
  std::optional<Packet> Feed(Packet p);
  std::size_t Bags() const { return bags_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point touched;
    std::list<std::uint16_t>::iterator order;
  };
  void Remove(std::map<std::uint16_t, Bag>::iterator it);
  std::chrono::steady_clock::time_point Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
  }

  Clock now_;
  DefragLimits limits_;
  std::map<std::uint16_t, Bag> bags_;
  std::list<std::uint16_t> order_;  // least recently touched first
  std::size_t bytes_ = 0;
};

/// What one association's packet connection is made from.
struct PacketConnOptions {
  std::uint16_t assoc = 0;
  quic::ConnectionPtr conn;
  UdpRelayMode mode = UdpRelayMode::kNative;
  std::size_t max_packet = LargestFragmentPayload;
  /// Client: the association's received commands; server: none.
  std::shared_ptr<PacketInput> input;
  /// Client: told the outcome of every write and of the close.
  std::function<void(const std::optional<Error>&)> on_result;
  /// Client: runs once, after closing.
  std::function<void()> on_close;
  /// Server: set once the client has dissociated.
  std::shared_ptr<std::atomic<bool>> write_closed;
};

/// The packet connection of one association, on the connection's executor.
/// Writes build a `Packet` with a fresh id and send it in the association's
/// mode; reads give the input's packets, reassembled.
net::packet::EnhancePacketConnPtr NewPacketConn(PacketConnOptions o, Defragger::Clock now = nullptr);

/// Sends `payload` as one association's packet (the server's answers use it
/// directly). Native mode cuts a payload larger than `max_packet` into
/// fragments, and once more, from the limit it names, when a datagram is too
/// large.
Task<Result<void>> SendPacket(quic::Connection& conn, std::uint16_t assoc, UdpRelayMode mode, std::size_t max_packet,
                              std::span<const std::byte> payload, const Address& addr);

/// Cuts `p` (its whole payload in `DATA`) into fragments of `size` bytes and
/// sends each as a datagram; the first error stops it.
Result<void> FragWriteNative(quic::Connection& conn, Bytes& scratch, std::size_t size, const Packet& p);

}  // namespace zentra::transport::tuic::v5
