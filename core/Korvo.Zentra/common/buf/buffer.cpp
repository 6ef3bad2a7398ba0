/*
 * Allocates, fills, moves and frees packet buffers. The block capacity decides ownership: nonzero
 * sends the block back to the pool on Free, zero marks foreign bytes or an empty buffer.
 */
#include "common/buf/buffer.h"

#include <algorithm>
#include <cstring>

namespace zentra::common::buf {

Buffer Buffer::NewSize(std::size_t size) {
  Buffer b;
  pool::Buffer block = pool::Get(static_cast<std::ptrdiff_t>(size));
  b.data_ = block.data;
  b.cap_ = size;
  b.block_cap_ = block.cap;
  return b;
}

Buffer Buffer::As(std::span<const std::byte> bytes) {
  Buffer b;
  b.data_ = const_cast<std::byte*>(bytes.data());
  b.cap_ = bytes.size();
  b.end_ = bytes.size();
  return b;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this == &o) return *this;
  // Returns the block held so far before its fields are overwritten; without the self-check above,
  // this would wipe the source as well.
  Free();
  data_ = std::exchange(o.data_, nullptr);
  start_ = std::exchange(o.start_, 0);
  end_ = std::exchange(o.end_, 0);
  cap_ = std::exchange(o.cap_, 0);
  rear_ = std::exchange(o.rear_, 0);
  block_cap_ = std::exchange(o.block_cap_, 0);
  refs_ = std::exchange(o.refs_, 0);
  return *this;
}

std::size_t Buffer::Write(std::span<const std::byte> b) {
  const std::size_t n = std::min(b.size(), FreeLen());
  if (n > 0) std::memcpy(data_ + end_, b.data(), n);
  end_ += n;
  return n;
}

void Buffer::Free() {
  if (block_cap_ != 0) (void)pool::Put({data_, cap_, block_cap_});
  data_ = nullptr;
  start_ = end_ = cap_ = rear_ = block_cap_ = 0;
  refs_ = 0;
}

Buffer ReadWaitOptions::NewBuffer(std::size_t fallback) const {
  Buffer b = Buffer::NewSize(mtu > 0 ? mtu + front_headroom + rear_headroom : fallback);
  // Both headrooms are clipped to the block. With a 64-byte fallback, front 48 and rear 32, the
  // rear shrinks to 16 and no free room is left.
  const std::size_t front = std::min(front_headroom, b.Cap());
  b.Resize(front, 0);
  b.Reserve(std::min(rear_headroom, b.Cap() - front));
  return b;
}

}  // namespace zentra::common::buf
