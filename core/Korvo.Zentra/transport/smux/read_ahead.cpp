#include "transport/smux/read_ahead.h"

#include <algorithm>

#include "common/bytes/copy.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::smux {

namespace {
// Tail room worth reading into while the block's head is still shown by slices.
constexpr std::size_t kMinTail = 32 * 1024;
}  // namespace

std::shared_ptr<std::byte[]> ReadAhead::NewBlock(std::size_t n) {
  ++*blocks_;
  return std::shared_ptr<std::byte[]>(new std::byte[n], [count = blocks_](std::byte* p) {
    delete[] p;
    --*count;
  });
}

common::net::Task<Result<void>> ReadAhead::Fill(common::net::Conn& c, bool started) {
  namespace net = common::net;
  if (!buf_) {
    buf_ = NewBlock(kSize);
    cap_ = kSize;
    pos_ = end_ = 0;
  } else if (buf_.use_count() == 1) {
    // Whoever read from the block last is done with it.
    std::atomic_thread_fence(std::memory_order_acquire);
    common::bytes::BlockReused(buf_.get());
    pos_ = end_ = 0;
  } else if (cap_ - end_ < kMinTail) {
    buf_ = NewBlock(kSize);
    cap_ = kSize;
    pos_ = end_ = 0;
  }
  auto n = co_await c.Read(std::span<std::byte>(buf_.get() + end_, cap_ - end_));
  if (!n) {
    if (n.error().Is(net::ErrEof) && started) co_return Fail(net::ErrUnexpectedEOF);
    co_return Fail(n.error());
  }
  end_ += *n;
  co_return Result<void>{};
}

common::net::Task<Result<void>> ReadAhead::ReadFull(common::net::Conn& c, std::span<std::byte> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    if (pos_ == end_) {
      if (auto f = co_await Fill(c, got > 0); !f) co_return Fail(f.error());
      continue;
    }
    const std::size_t take = std::min(into.size() - got, end_ - pos_);
    common::bytes::Copy(into.data() + got, buf_.get() + pos_, take);
    pos_ += take;
    got += take;
  }
  co_return Result<void>{};
}

bool ReadAhead::TakeHeld(std::span<std::byte> into) {
  if (end_ - pos_ < into.size()) return false;
  common::bytes::Copy(into.data(), buf_.get() + pos_, into.size());
  pos_ += into.size();
  return true;
}

std::optional<ReadAhead::Slice> ReadAhead::SliceHeld(std::size_t n) {
  if (end_ - pos_ < n || blocks_->load(std::memory_order_relaxed) > kMaxBlocks) return std::nullopt;
  Slice s{buf_, buf_.get() + pos_, n};
  pos_ += n;
  return s;
}

common::net::Task<Result<ReadAhead::Slice>> ReadAhead::ReadSlice(common::net::Conn& c, std::size_t n) {
  if (pos_ == end_) {
    if (auto f = co_await Fill(c, false); !f) co_return Fail(f.error());
  }
  if (auto s = SliceHeld(n)) co_return std::move(*s);
  if (blocks_->load(std::memory_order_relaxed) < kMaxBlocks) {
    // The payload's tail is still to come: read it in behind the head, in a
    // new block (the head copied over) when the block has no room for all of it.
    const std::size_t held = end_ - pos_;
    if (cap_ - pos_ < n) {
      const std::size_t cap = std::max(kSize, n);
      auto block = NewBlock(cap);
      common::bytes::Copy(block.get(), buf_.get() + pos_, held);
      buf_ = std::move(block);
      cap_ = cap;
      pos_ = 0;
      end_ = held;
    }
    while (end_ - pos_ < n) {
      auto got = co_await c.Read(std::span<std::byte>(buf_.get() + end_, cap_ - end_));
      if (!got) {
        if (got.error().Is(common::net::ErrEof)) co_return Fail(common::net::ErrUnexpectedEOF);
        co_return Fail(got.error());
      }
      end_ += *got;
    }
    Slice s{buf_, buf_.get() + pos_, n};
    pos_ += n;
    co_return s;
  }
  // Too many blocks held: a block of its own.
  auto own = std::shared_ptr<std::byte[]>(new std::byte[n]);
  if (auto r = co_await ReadFull(c, std::span<std::byte>(own.get(), n)); !r) co_return Fail(r.error());
  const std::byte* data = own.get();
  co_return Slice{std::move(own), data, n};
}

}  // namespace zentra::transport::smux
