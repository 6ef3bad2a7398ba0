/*
 * Puts a read buffer in front of a connection so that bytes can be peeked at, pushed back or taken
 * without waiting. The held bytes are block_[r_, w_): Fill, FillNow and AppendData add at w_,
 * while the reading methods advance r_. Once ReadCached has found the buffer empty it gives up the
 * block, and reads then go straight to the inner connection. CachedConn is the simpler form, which
 * serves a fixed run of bytes before the inner connection.
 */
#include "common/net/buffered_conn.h"

#include <algorithm>
#include <cstring>

namespace zentra::common::net {

BufferedConn::BufferedConn(ConnPtr inner, std::size_t size) : ConnWrapper(std::move(inner)), block_(size) {}

std::unique_ptr<BufferedConn> NewBufferedConn(ConnPtr c, std::size_t size) {
  // An existing BufferedConn is reused with the bytes it holds, and `size` is then ignored.
  // Ownership moves from `c` to the returned pointer.
  if (auto* b = CapabilityCast<BufferedConn>(c.get())) {
    c.release();
    return std::unique_ptr<BufferedConn>(b);
  }
  return std::make_unique<BufferedConn>(std::move(c), size);
}

// Moves the held bytes to the front, then appends the result of one inner read. Callers need to
// have room left in the block. The move invalidates views handed out earlier.
Task<Result<void>> BufferedConn::Fill() {
  if (r_ > 0) {
    std::memmove(block_.data(), block_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = co_await inner().Read({block_.data() + w_, block_.size() - w_});
  if (!n) co_return Fail(n.error());
  w_ += *n;
  co_return Result<void>{};
}

Task<Result<std::size_t>> BufferedConn::Read(std::span<std::byte> into) {
  can_unread_ = false;
  if (!block_.data()) co_return co_await inner().Read(into);
  if (Buffered() == 0) {
    // A large read skips the buffer and saves a copy. This is right only while nothing is held, or
    // the held bytes would be overtaken.
    if (into.size() >= block_.size()) co_return co_await inner().Read(into);
    r_ = w_ = 0;
    auto f = co_await Fill();
    if (!f) co_return Fail(f.error());
  }
  const std::size_t n = std::min(into.size(), Buffered());
  std::memcpy(into.data(), block_.data() + r_, n);
  r_ += n;
  can_unread_ = n > 0;
  co_return n;
}

Task<Result<void>> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (block_.data() && Buffered() > 0) {
    const std::size_t n = b.Write({block_.data() + r_, Buffered()});
    r_ += n;
    co_return Result<void>{};
  }
  co_return co_await ConnWrapper::ReadBuffer(b);
}

// Adds what the layer below can give without suspending. A result of 0 covers no such layer, a
// full block, nothing read and a failed read alike.
std::size_t BufferedConn::FillNow() {
  if (!block_.data()) return 0;
  // Only the layer right below: bytes of a socket under a TLS layer, say,
  // are not this stream's bytes.
  auto* below = CapabilityCast<ReadinessWaiter>(&inner());
  if (below == nullptr) return 0;
  if (r_ > 0) {
    std::memmove(block_.data(), block_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == block_.size()) return 0;
  auto n = below->ReadNow({block_.data() + w_, block_.size() - w_});
  if (!n) return 0;
  w_ += *n;
  return *n;
}

// All or nothing: with fewer bytes held than asked for, nothing is consumed.
bool BufferedConn::TakeHeld(std::span<std::byte> into) {
  if (!block_.data() || Buffered() < into.size()) return false;
  std::memcpy(into.data(), block_.data() + r_, into.size());
  r_ += into.size();
  can_unread_ = !into.empty();
  return true;
}

Task<Result<std::byte>> BufferedConn::ReadByte() {
  std::byte b{};
  auto n = co_await Read({&b, 1});
  if (!n) co_return Fail(n.error());
  co_return b;
}

Result<void> BufferedConn::UnreadByte() {
  // Only one step back is possible after a read, since success clears the flag.
  if (!can_unread_ || r_ == 0) return Fail(ErrInvalidUnreadByte);
  --r_;
  can_unread_ = false;
  return {};
}

Task<BufferedConn::Peeked> BufferedConn::Peek(std::size_t n) {
  peeked_ = true;
  can_unread_ = false;
  // Capped at the block size, or the loop below could not end. Peeking 10 bytes with a block of 8
  // gives 8 and ErrBufferFull; a failed read gives what is held and its error.
  const std::size_t want = std::min(n, block_.size());
  if (Buffered() < want) (void)FillNow();
  while (Buffered() < want) {
    auto f = co_await Fill();
    if (!f) co_return Peeked{{block_.data() + r_, Buffered()}, f.error()};
  }
  std::optional<Error> err;
  if (n > block_.size()) err = ErrBufferFull;
  co_return Peeked{{block_.data() + r_, want}, err};
}

bool BufferedConn::AppendData(std::span<const std::byte> data) {
  const std::size_t s = block_.size();
  if (s - Buffered() < data.size()) return false;
  // There is room in total but not behind w_. With size 16, r_ 6, w_ 12 and 8 new bytes, the 6
  // held ones move to the front and w_ ends at 14.
  if (s - w_ < data.size()) {
    std::memmove(block_.data(), block_.data() + r_, Buffered());
    w_ -= r_;
    r_ = 0;
  }
  std::memcpy(block_.data() + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

std::span<const std::byte> BufferedConn::ReadCached() {
  if (block_.data() && Buffered() > 0) {
    std::span<const std::byte> held{block_.data() + r_, Buffered()};
    // Marks the bytes as consumed but leaves them in place, so the returned view holds until the
    // block is next written or given up.
    r_ = w_;
    return held;
  }
  block_.Reset();  // given up: reads go to the connection from now on
  r_ = w_ = 0;
  return {};
}

Task<Result<std::size_t>> CachedConn::Read(std::span<std::byte> into) {
  // Saved bytes go first, and one call does not mix them with inner data, so a read may be short.
  if (off_ < data_.size()) {
    const std::size_t n = std::min(into.size(), data_.size() - off_);
    std::memcpy(into.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  co_return co_await inner().Read(into);
}

Task<Result<void>> CachedConn::ReadBuffer(buf::Buffer& b) {
  if (off_ < data_.size()) {
    // Advances by what `b` accepted; the rest waits for the next call.
    off_ += b.Write(std::span(data_).subspan(off_));
    co_return Result<void>{};
  }
  co_return co_await ConnWrapper::ReadBuffer(b);
}

std::span<const std::byte> CachedConn::ReadCached() {
  std::span<const std::byte> held = std::span(data_).subspan(off_);
  off_ = data_.size();
  return held;
}

}  // namespace zentra::common::net
