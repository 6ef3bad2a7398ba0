#pragma once
// Packet connections with a zero-copy read: `WaitReadFrom` hands over the next
// datagram in a block the connection took from the shared pool, with the
// release function that gives the block back. The datagram can then travel to
// the next layer without a copy; whoever consumes it releases it.
//
// Also here: a wrapper that keeps an owner object alive for as long as the
// connection exists, and one that serialises writes from several tasks.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/buf/buffer.h"
#include "common/net/contract/conn.h"
#include "common/net/contract/forward_conn.h"

struct sockaddr;

namespace zentra::common::net::packet {

/// Bytes of the block a zero-copy read receives into.
inline constexpr std::size_t kReadBlockSize = 16384;
/// The largest datagram a read hands over whole.
inline constexpr std::size_t kMaxDatagramSize = 65535;

/// Gives a datagram's storage back to its owner. Calling it releases at once;
/// destroying it unreleased releases too, so a dropped datagram never leaks.
/// It may run on any task, also after the connection was closed.
class PutFunc {
 public:
  PutFunc() = default;
  /// Owns `b`; releasing gives it back to the pool.
  explicit PutFunc(buf::Buffer b) : buffer_(std::move(b)) {}
  /// Runs `fn` to release storage some other owner holds.
  explicit PutFunc(std::function<void()> fn) : fn_(std::move(fn)) {}
  PutFunc(PutFunc&&) = default;
  PutFunc& operator=(PutFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      buffer_ = std::move(o.buffer_);
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  ~PutFunc() { (*this)(); }

  /// Whether there is anything to give back.
  explicit operator bool() const { return !buffer_.IsNull() || fn_ != nullptr; }
  void operator()() {
    buffer_ = buf::Buffer();
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  buf::Buffer buffer_;
  std::function<void()> fn_;
};

/// One zero-copy read. `data` stays valid until `put` runs; when `data` is
/// empty, `put` is empty too. `addr` and `err` are as the read below gave them:
/// `addr` may be set beside an error, and data may come with an error (handle
/// the data first).
struct WaitRead {
  std::span<std::byte> data;
  PutFunc put;
  Addr addr;
  std::optional<Error> err;
};

/// A packet connection with the zero-copy read. One reading task at a time.
class EnhancePacketConn : public virtual PacketConn {
 public:
  virtual Task<WaitRead> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::unique_ptr<EnhancePacketConn>;

/// The base of a layer over an enhanced packet connection: it owns the wrapped
/// connection and forwards closing, the address and the deadlines to it, so
/// that a layer writes only its reads and writes.
class ForwardEnhancePacketConn : public ForwardConn<EnhancePacketConn, EnhancePacketConnPtr> {
 public:
  using ForwardConn::ForwardConn;
};

/// The zero-copy read of any packet connection: its own `ReadFrom` into a
/// block taken from the pool.
Task<WaitRead> WaitReadWithReadFrom(PacketConn& pc);

/// The cheapest enhanced form of `pc`, by the first rule that fits: a system
/// UDP socket reads with `recvmsg` on its descriptor; an enhanced connection
/// comes back unchanged; a buffer packet connection reads through packet
/// buffers (its read waiter when it has one); anything else reads with its own
/// `ReadFrom` into a pooled block.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);

/// `pc` enhanced, holding `owner` for as long as the wrapper exists (closing
/// does not release it). When `pc` is a buffer packet connection the result is
/// one too.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> owner);

/// `pc` enhanced, with `WriteTo` (and `WritePacket`, for a buffer packet
/// connection) serialised by one lock, so that many tasks may write; reads take
/// no lock. It does not declare its writer replaceable, so a copy routine never
/// writes past it.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

/// The engine's UDP address of a system socket address: IPv4 keeps its 4-byte
/// form; an IPv6 zone is the decimal interface index, empty for index 0. None
/// for other families or no address.
std::optional<Addr> FromSockaddr(const ::sockaddr* sa, std::size_t len);

}  // namespace zentra::common::net::packet
