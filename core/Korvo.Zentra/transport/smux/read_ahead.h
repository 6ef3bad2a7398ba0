#pragma once
// The frame reader of the session kinds (smux, yamux): one carrier read
// brings in many frames, so a frame header and its payload cost no read of
// their own each. Payloads are handed to their streams as slices of the
// block they were read into, without a copy; a bounded number of blocks may
// be held by slices at once, past that payloads are copied. A payload whose
// tail has not come yet is read into the block behind its head (a new block
// when it does not fit), so carriers that return a few KiB per read (an
// AEAD stream, say) do not turn every frame into a copy.
//
// Also the way a stream's held bytes reach a reader on another I/O context
// without a hop to the session's context (`SharedRead`).

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes/held.h"
#include "common/net/contract/conn.h"
#include "common/net/contract/gather.h"

namespace zentra::transport::smux {

class ReadAhead {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  /// Blocks slices may keep alive at once (8 MiB); past that, payloads are
  /// copied, so a peer's small frames to a stream nobody reads cannot pin a
  /// block each.
  static constexpr int kMaxBlocks = 32;

  /// Bytes of a frame.
  using Slice = common::bytes::Slice;

  /// Fills all of `into` from `c`: the end of the stream before the first
  /// byte is `ErrEof`, after it `ErrUnexpectedEOF` (as `ReadFull`).
  common::net::Task<Result<void>> ReadFull(common::net::Conn& c, std::span<std::byte> into);
  /// The next `n` bytes (n > 0) from `c`, as `ReadFull` reads them.
  common::net::Task<Result<Slice>> ReadSlice(common::net::Conn& c, std::size_t n);
  // The same without a task when all the bytes are read ahead already (most
  // frames); false or nothing, with nothing taken, when they are not.
  bool TakeHeld(std::span<std::byte> into);
  std::optional<Slice> SliceHeld(std::size_t n);

 private:
  // Reads more into the block once everything read is taken (pos_ == end_),
  // never over bytes a slice still shows.
  common::net::Task<Result<void>> Fill(common::net::Conn& c, bool started);
  std::shared_ptr<std::byte[]> NewBlock(std::size_t n);

  std::shared_ptr<std::byte[]> buf_;
  std::size_t cap_ = 0, pos_ = 0, end_ = 0;
  std::shared_ptr<std::atomic<int>> blocks_ = std::make_shared<std::atomic<int>>(0);
};

/// Held bytes of a stream that a reader on any thread may take. Bytes taken
/// here are the same the stream's `Read` would have returned next.
class SharedRead {
 public:
  virtual ~SharedRead() = default;
  /// Up to `into.size()` held bytes; 0 when none are held (the stream's own
  /// `Read` then waits, or tells why the stream ended).
  virtual std::size_t TryRead(std::span<std::byte> into) = 0;
  /// Keeps `wake` to be called once, from the session's context, when bytes
  /// come, the stream ends or `Kick` is called, and returns true; when bytes
  /// are held or the stream has ended already, calls it now and returns
  /// false. One at a time.
  virtual bool AwaitReadable(std::move_only_function<void()> wake) = 0;
  /// Calls a kept `wake` now, from the calling thread.
  virtual void Kick() = 0;
};

/// Waiters of readers on other contexts, woken once the session's reader has
/// taken all the frames one carrier read brought (before it waits for more),
/// so a reader is woken once per burst rather than per frame.
class Wakes {
 public:
  void Add(std::move_only_function<void()> wake) {
    if (wake) list_.push_back(std::move(wake));
  }
  void Flush() {
    for (auto& w : list_) w();
    list_.clear();
  }

 private:
  std::vector<std::move_only_function<void()>> list_;
};

using HeldBytes = common::bytes::HeldBytes;

/// A stream connection that offers its held bytes to other threads.
class SharedReadable {
 public:
  virtual ~SharedReadable() = default;
  /// Made on the stream's own executor; the result may then be used anywhere.
  virtual std::shared_ptr<SharedRead> SharedReader() = 0;
};

}  // namespace zentra::transport::smux
