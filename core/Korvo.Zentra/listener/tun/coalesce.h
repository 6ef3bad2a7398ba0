#pragma once
// Joins consecutive TCP segments of one connection, read from the device in
// one burst, into one offload frame before they are written back: the kernel
// then receives the run as one large segment (as its own receive offload
// would) instead of one segment at a time. Frames carry the device's offload
// header; anything that cannot be joined goes out as it came, in order.
//
// The payloads are not copied: a held segment's bytes must stay in place
// until the next `Flush`, or until `Add` has written them.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "listener/tun/packet.h"

namespace zentra::listener::tun::packet {

class Coalescer {
 public:
  /// Where frames go: the pieces of one frame (offload header, then the
  /// packet), to be written as one.
  using Sink = std::function<void(std::span<const iovec> frame)>;
  explicit Coalescer(Sink sink) : sink_(std::move(sink)) {}

  /// Takes a frame whose packet `v` describes (the frame holds exactly the
  /// offload header and `v.size` bytes); writes it now or holds it to join.
  /// Returns whether its bytes are held (they must stay until `Flush`).
  bool Add(std::span<const std::byte> frame, const View& v);
  /// Writes what is held.
  void Flush();
  /// Frames written that joined two segments or more (for tests).
  std::size_t Joined() const { return joined_; }

 private:
  bool Joins(std::span<const std::byte> frame, const View& v) const;
  void Out(std::span<const std::byte> frame);

  Sink sink_;
  std::vector<std::byte> head_;  // offload header, IP and TCP headers of the run
  std::vector<iovec> parts_;     // head_, then each segment's payload
  std::size_t count_ = 0;        // segments held
  std::size_t length_ = 0;       // IP length of the run
  std::size_t segment_ = 0;      // payload size of each but the last
  std::size_t l4_ = 0, tcp_header_ = 0;
  int version_ = 0;
  std::uint32_t next_seq_ = 0;
  std::size_t joined_ = 0;
};

}  // namespace zentra::listener::tun::packet
