#pragma once
// Packet buffers: a block from the shared pool with a start and an end index,
// room in front for headers a layer prepends in place, room held back at the
// rear for trailers, and a reference count for buffers shared between layers.
//
// A Buffer is a move-only value that owns its block; the block goes back to the
// pool when the last reference is released or the value is destroyed.

#include <cstddef>
#include <span>
#include <utility>

#include "common/errors/error.h"
#include "common/pool/buffer_pool.h"

namespace zentra::common::buf {

/// Size of a fresh buffer from `New`.
inline constexpr std::size_t kBufferSize = 16384;

/// A read into a buffer without free room.
inline const Error ErrShortBuffer{"short buffer"};

class Buffer {
 public:
  /// The empty buffer: no block, no bytes.
  Buffer() = default;
  /// A fresh pooled buffer of `kBufferSize` bytes.
  static Buffer New() { return NewSize(kBufferSize); }
  /// A pooled buffer of `size` bytes (plain heap memory above the largest class).
  static Buffer NewSize(std::size_t size);
  /// A buffer over bytes it does not own (held bytes of a read-ahead layer);
  /// releasing it gives nothing back. Its bytes are all of `bytes`.
  static Buffer As(std::span<const std::byte> bytes);

  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Free(); }

  bool IsNull() const { return data_ == nullptr; }
  /// The bytes between start and end.
  std::span<std::byte> Bytes() const { return {data_ + start_, end_ - start_}; }
  std::size_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  std::size_t Start() const { return start_; }
  /// Usable capacity: the block minus the rear room held back.
  std::size_t Cap() const { return cap_ - rear_; }
  /// The free room behind the end, up to the usable capacity.
  std::span<std::byte> FreeBytes() const { return {data_ + end_, Cap() - end_}; }
  std::size_t FreeLen() const { return Cap() - end_; }

  /// Moves the end forward by `n` bytes written into `FreeBytes`.
  void Extend(std::size_t n) { end_ += n; }
  /// Copies as much of `b` as fits behind the end; returns the count.
  std::size_t Write(std::span<const std::byte> b);
  /// Drops `n` bytes from the front.
  void Advance(std::size_t n) { start_ += n; }
  /// Keeps the first `n` bytes.
  void Truncate(std::size_t n) { end_ = start_ + n; }
  /// Sets start and end (an empty buffer after `Resize(front, 0)` leaves
  /// `front` bytes of headroom).
  void Resize(std::size_t start, std::size_t len) {
    start_ = start;
    end_ = start + len;
  }
  /// Holds back `n` bytes at the rear of the block from the usable capacity.
  void Reserve(std::size_t n) { rear_ += n; }
  std::size_t Rear() const { return rear_; }
  /// Gives the held-back rear room back to the capacity.
  void OverCap(std::size_t n) { rear_ -= n; }
  /// Extends the bytes `n` into the front headroom and returns the new front.
  std::span<std::byte> ExtendHeader(std::size_t n) {
    start_ -= n;
    return {data_ + start_, n};
  }

  void IncRef() { ++refs_; }
  void DecRef() { --refs_; }
  /// Gives the block back unless references are still counted on it.
  void Release() {
    if (refs_ > 0) return;
    Free();
  }

 private:
  void Free();

  std::byte* data_ = nullptr;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t cap_ = 0;
  std::size_t rear_ = 0;
  std::size_t block_cap_ = 0;  // capacity of the pooled block; 0 = not owned
  int refs_ = 0;
};

/// Read-wait options: headroom a reader leaves before and after the data, and
/// the largest payload it expects (0 = no limit given).
struct ReadWaitOptions {
  std::size_t front_headroom = 0;
  std::size_t rear_headroom = 0;
  std::size_t mtu = 0;

  /// A buffer for one read: MTU plus both headrooms when an MTU is set, else
  /// `fallback` bytes; the front headroom left empty, the rear held back.
  Buffer NewBuffer(std::size_t fallback = kBufferSize) const;
  /// Gives the held-back rear room back after a read.
  void PostReturn(Buffer& b) const { b.OverCap(b.Rear()); }
};

}  // namespace zentra::common::buf
