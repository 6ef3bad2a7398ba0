#pragma once
// Size-classed byte blocks for the relay and packet paths, and a pool of
// growable scratch buffers.
//
// Ownership: a Buffer from Get belongs to the caller until it is handed to
// Put, after which it must not be touched; each block goes back at most once.
// A block larger than the largest class is plain heap memory that Put frees.
// A Buffer that Put refuses (capacity no power of two) stays the caller's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace zentra::common::pool {

/// A view of a block: `size` bytes in use of the `cap` bytes behind `data`.
struct Buffer {
  std::byte* data = nullptr;
  std::size_t size = 0;
  std::size_t cap = 0;

  std::span<std::byte> Bytes() const { return {data, size}; }
  std::byte& operator[](std::size_t i) const { return data[i]; }
  /// The same block with another length (at most `cap`).
  Buffer Resized(std::size_t n) const { return {data, n, cap}; }
};

inline constexpr int kClassCount = 11;
inline constexpr std::size_t kMinClassSize = 64;
inline constexpr std::size_t kMaxClassSize = 65536;

class Allocator {
 public:
  virtual ~Allocator() = default;
  /// A block of at least `size` bytes, viewed with length `size`. A recycled
  /// block keeps the bytes its last user left. A negative size is a
  /// programming error and aborts.
  virtual Buffer Get(std::ptrdiff_t size) = 0;
  /// Takes the block back by its capacity; see the package comment.
  virtual Result<void> Put(Buffer buf) = 0;
};

/// A fresh allocator with its own eleven class free lists.
std::unique_ptr<Allocator> NewAllocator();

/// The process-wide allocator (never replaced, never destroyed).
Allocator& GlobalAllocator();

/// Frees the idle blocks of the global allocator's shared lists and of the
/// calling thread's cache, and the idle scratch buffers. Other threads keep
/// their own few idle blocks until they call it.
void ReleaseIdle();

inline Buffer Get(std::ptrdiff_t size) { return GlobalAllocator().Get(size); }
inline Result<void> Put(Buffer buf) { return GlobalAllocator().Put(buf); }

/// Index of the most significant set bit of a positive size.
inline int msb(std::size_t size) { return 63 - __builtin_clzll(size); }

/// A block that goes back to the global allocator when it goes out of scope.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  explicit PooledBuffer(std::size_t size) : buf_(Get(static_cast<std::ptrdiff_t>(size))) {}
  PooledBuffer(PooledBuffer&& o) noexcept : buf_(std::exchange(o.buf_, {})) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      Reset();
      buf_ = std::exchange(o.buf_, {});
    }
    return *this;
  }
  ~PooledBuffer() { Reset(); }

  const Buffer& get() const { return buf_; }
  std::byte* data() const { return buf_.data; }
  std::size_t size() const { return buf_.size; }
  /// Gives the block up without putting it back.
  Buffer Release() { return std::exchange(buf_, {}); }
  void Reset() {
    if (buf_.cap != 0) (void)Put(std::exchange(buf_, {}));
  }

 private:
  Buffer buf_;
};

/// An append-only byte buffer with a read offset, used as scratch space for
/// assembling headers.
class ByteBuffer {
 public:
  void Write(std::span<const std::byte> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void Write(std::string_view s) { Write(std::as_bytes(std::span(s.data(), s.size()))); }
  void WriteByte(std::uint8_t b) { data_.push_back(static_cast<std::byte>(b)); }
  /// The unread bytes.
  std::span<const std::byte> Bytes() const { return std::span(data_).subspan(off_); }
  std::size_t Len() const { return data_.size() - off_; }
  std::size_t Cap() const { return data_.capacity(); }
  /// Copies up to out.size() unread bytes out and advances the read offset.
  std::size_t Read(std::span<std::byte> out);
  /// Empties the buffer, keeping its storage.
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<std::byte> data_;
  std::size_t off_ = 0;
};

/// A scratch buffer from the pool (a new empty one when none is idle).
std::unique_ptr<ByteBuffer> GetBuffer();
/// Empties the buffer and returns it to the pool.
void PutBuffer(std::unique_ptr<ByteBuffer> buf);

}  // namespace zentra::common::pool
