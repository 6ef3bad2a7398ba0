#pragma once
// Stream wrappers that hold bytes ahead of the connection: `BufferedConn`, a
// 4096-byte read-ahead buffer for looking at the first bytes of a stream
// without consuming them, and `CachedConn`, which replays given bytes first.
// Both hand what they hold to the copy routine and are skipped afterwards.
// One reader at a time; writes may run beside it.

#include <memory>
#include <optional>
#include <vector>

#include "common/buf/conn.h"
#include "common/pool/buffer_pool.h"

namespace zentra::common::net {

/// Peeking past the end of the read-ahead buffer.
inline const Error ErrBufferFull{"bufio: buffer full"};
/// `UnreadByte` not directly after a read.
inline const Error ErrInvalidUnreadByte{"bufio: invalid use of UnreadByte"};

inline constexpr std::size_t kBufferedConnSize = 4096;

class BufferedConn final : public buf::ConnWrapper,
                           public ReplaceableReader,
                           public ReplaceableWriter,
                           public CachedReader {
 public:
  explicit BufferedConn(ConnPtr inner, std::size_t size = kBufferedConnSize);

  /// What a `Peek` gives: the bytes (valid until the next read) and, when
  /// fewer than asked came, why.
  struct Peeked {
    std::span<const std::byte> bytes;
    std::optional<Error> err;
  };

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<std::byte>> ReadByte();
  Result<void> UnreadByte();
  /// The next `n` bytes without consuming them; more than the buffer holds
  /// gives the full buffer with `ErrBufferFull`.
  Task<Peeked> Peek(std::size_t n);
  std::size_t Buffered() const { return w_ - r_; }
  /// Fills `into` from the unread bytes without reading the connection, as a
  /// `Read` would; false (and nothing taken) when fewer are held.
  bool TakeHeld(std::span<std::byte> into);
  /// Adds what the connection below has received already, without waiting,
  /// when it can tell; the number of bytes added. A failure stays with the
  /// connection below for the next read.
  std::size_t FillNow();
  /// The unread bytes, valid until the next read.
  std::span<const std::byte> Held() const { return {block_.data() + r_, Buffered()}; }
  bool IsPeeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  /// Adds `data` behind the unread bytes, as if it had come from the
  /// connection; false (and no change) when it does not fit.
  bool AppendData(std::span<const std::byte> data);

  std::span<const std::byte> ReadCached() override;
  bool ReaderReplaceable() const override { return !block_.data() || Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

 private:
  Task<Result<void>> Fill();

  pool::PooledBuffer block_;  // empty once given up
  std::size_t r_ = 0;
  std::size_t w_ = 0;
  bool can_unread_ = false;
  bool peeked_ = false;
};

/// `c` itself when it is a `BufferedConn`, else a new one around it with a
/// buffer of `size` bytes.
std::unique_ptr<BufferedConn> NewBufferedConn(ConnPtr c, std::size_t size = kBufferedConnSize);

class CachedConn final : public buf::ConnWrapper,
                         public ReplaceableReader,
                         public ReplaceableWriter,
                         public CachedReader {
 public:
  CachedConn(ConnPtr inner, std::vector<std::byte> data) : ConnWrapper(std::move(inner)), data_(std::move(data)) {}

  /// Cached bytes first (never more than they hold in one call), then the stream.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  std::span<const std::byte> ReadCached() override;
  bool ReaderReplaceable() const override { return off_ == data_.size(); }
  bool WriterReplaceable() const override { return true; }

 private:
  std::vector<std::byte> data_;
  std::size_t off_ = 0;
};

}  // namespace zentra::common::net
