#pragma once
// The stream copy routine every relay runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/net/contract/conn.h"
#include "common/pool/buffer_pool.h"

namespace zentra::common::buf {

/// The counting layers above a socket, held in place: a stream has one or two
/// (its tracker, a statistics wrapper). A side with more than `kMax` is not
/// spliced; it is copied by reads and writes, which count on every layer.
class PassThroughs {
 public:
  static constexpr std::size_t kMax = 4;
  /// False when the list is full (`p` is not added).
  [[nodiscard]] bool push_back(net::PassThrough* p) {
    if (n_ == kMax) return false;
    items_[n_++] = p;
    return true;
  }
  net::PassThrough* const* begin() const { return items_.data(); }
  net::PassThrough* const* end() const { return items_.data() + n_; }
  std::size_t size() const { return n_; }

 private:
  std::array<net::PassThrough*, kMax> items_{};
  std::size_t n_ = 0;
};

/// A writer that can keep a copy routine's block instead of copying from it:
/// a queue that hands writes on later (to another thread, say).
class BlockWriter {
 public:
  virtual ~BlockWriter() = default;
  /// Whether the next write may hand its block over; when not, the routine
  /// calls `Write` as usual.
  virtual bool TakesBlocks() const = 0;
  /// As `Write` of the first `n` bytes of `block`, which the writer keeps
  /// until it is done with them.
  virtual net::Task<Result<std::size_t>> WriteBlock(pool::PooledBuffer block, std::size_t n) = 0;
};

/// Reads shorter than this are written from the copy's block as usual: a
/// kept block should carry enough to be worth its room.
inline constexpr std::size_t kMinHandedBlock = 16384;

/// Copies `src` to `dst` until `src` ends (success) or a read or write fails
/// (that failure). Held bytes of the read layers (`CachedReader`) go out first;
/// layers that declare themselves replaceable are skipped on either side, and a
/// layer that may become replaceable is re-examined after every chunk. One
/// pooled block serves the copy while data flows; when the source can tell
/// its readiness (`FindReadiness`) and a read drained it, the block goes back
/// to the pool until more data is ready, so an idle copy holds none. Returns
/// the number of bytes written.
net::Task<Result<std::int64_t>> Copy(net::Conn& dst, net::Conn& src);

/// Where a copy between two plain sockets stands when its source went quiet:
/// the source's readiness, the destination socket, and the counting layers on
/// either side, which must be told of every byte moved below them.
struct SocketRoute {
  net::ReadinessWaiter* ready = nullptr;
  net::SpliceEndpoint* to = nullptr;  ///< null: the copy is not socket to socket
  PassThroughs read_counters;
  PassThroughs write_counters;
};

/// `Copy` for a relay that waits for a quiet source without keeping a task:
/// where `Copy` would wait for the source and the layer it waits on offers
/// `WhenReadable`, it sets `idle` to that layer and returns the bytes written
/// so far. The caller then waits with `WhenReadable` and calls it again with
/// `resumed` set, which reads before it waits. With `route`, a copy that went
/// idle between two plain sockets describes that way there (else its `to` is
/// null).
net::Task<Result<std::int64_t>> CopyUntilIdle(net::Conn& dst, net::Conn& src, net::ReadinessWaiter*& idle,
                                              bool resumed, SocketRoute* route = nullptr);

/// The start of `CopyUntilIdle` (not resumed) where it needs no task: true
/// when the copy would end at once, before moving a byte, to wait for a
/// spliceable source that nothing above holds bytes for (a read-ahead layer
/// that holds none has then given up its buffer); `idle` is then set
/// as that copy would set it, and the counters on the way have seen `ex`.
/// False (nothing done) when the copy must run.
bool IdleAtStart(net::Conn& dst, net::Conn& src, net::ReadinessWaiter*& idle,
                 const boost::asio::any_io_executor& ex, SocketRoute* route = nullptr);

/// The layer that tells when reading `c` would find data: `c` itself or a
/// layer below it reached only through layers that hold no bytes of their
/// own (replaceable readers with nothing held, pass-through counters). Null
/// when there is none, so the reader must be read directly.
net::ReadinessWaiter* FindReadiness(net::Conn* c);

/// Bytes of the block a copy reads into.
inline constexpr std::size_t kCopyBufferSize = 65536;
/// The block a spliced copy reads its first bytes into, before it splices.
inline constexpr std::size_t kSmallCopySize = 16384;

}  // namespace zentra::common::buf
