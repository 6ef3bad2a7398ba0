#include "common/net/deadline/conn.h"

#include <algorithm>
#include <cstring>

namespace zentra::common::net::deadline {

Conn::Conn(const asio::any_io_executor& ex, ConnPtr inner)
    : core_(std::make_shared<Core>(ex, buf::NewExtendedConn(std::move(inner)))),
      inner_(core_->inner.get()),
      deadline_ends_(FindCapability<DeadlineEnds>(inner_) != nullptr) {}

Conn::~Conn() {
  // A background read in flight keeps the core; closing makes it return.
  if (core_->slot == Core::Slot::kTaken && core_.use_count() > 1) (void)core_->inner->Close();
}

Task<void> Conn::Background(std::shared_ptr<Core> core, std::size_t size, bool buffer_form) {
  pool::PooledBuffer block(size);
  Result<std::size_t> n = 0;
  if (buffer_form) {
    // The caller's own read form: a layer may treat the two differently.
    auto b = buf::Buffer::NewSize(size);
    auto r = co_await core->inner->ReadBuffer(b);
    if (r) {
      const auto got = std::min(b.Len(), block.size());
      std::memcpy(block.data(), b.Bytes().data(), got);
      n = got;
    } else {
      n = Fail(r.error());
    }
  } else {
    n = co_await core->inner->Read({block.data(), block.size()});
  }
  core->block = std::move(block);
  core->off = 0;
  core->len = n ? *n : 0;
  core->err = n ? std::nullopt : std::optional<Error>(n.error());
  core->slot = Core::Slot::kResult;
  core->posted.NotifyAll();
}

Task<bool> Conn::AwaitResult(std::size_t size, bool buffer_form) {
  Core& c = *core_;
  std::optional<Parker> parker;
  for (;;) {
    if (c.pipe.Raised()) co_return false;
    if (c.slot == Core::Slot::kResult) co_return true;
    // Registered before the read starts: a read that completes at once (the
    // spawn runs it inline up to its first suspension) must not be missed.
    if (!parker) parker.emplace(c.executor, std::initializer_list<Notifier*>{&c.posted, &c.pipe.OnRaise()});
    if (c.slot == Core::Slot::kToken) {
      c.slot = Core::Slot::kTaken;
      asio::co_spawn(c.executor, Background(core_, size, buffer_form), asio::detached);
      continue;
    }
    co_await parker->Park();
  }
}

std::size_t Conn::TakeHeld(std::span<std::byte> out) {
  Core& c = *core_;
  const std::size_t n = std::min(out.size(), c.len - c.off);
  if (n > 0) std::memcpy(out.data(), c.block.data() + c.off, n);
  c.off += n;
  // A read error goes out after the bytes it came with.
  if (c.off == c.len && (!c.err || n == 0)) {
    c.block.Reset();
    c.slot = Core::Slot::kToken;
  }
  return n;
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> into) {
  Core& c = *core_;
  if (c.slot == Core::Slot::kToken && !deadline_ends_ && (disable_pipe_ || deadline_ == kNoDeadline)) {
    in_read_ = true;
    auto r = co_await inner_->Read(into);
    in_read_ = false;
    co_return r;
  }
  if (!co_await AwaitResult(into.size(), false)) co_return Fail(ErrDeadlineExceeded);
  std::optional<Error> err = c.err;
  const std::size_t n = TakeHeld(into);
  if (err && n == 0) co_return Fail(*err);
  co_return n;
}

Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  Core& c = *core_;
  if (c.slot == Core::Slot::kToken && !deadline_ends_ && (disable_pipe_ || deadline_ == kNoDeadline)) {
    in_read_ = true;
    auto r = co_await inner_->ReadBuffer(b);
    in_read_ = false;
    co_return r;
  }
  if (!co_await AwaitResult(b.FreeLen(), true)) co_return Fail(ErrDeadlineExceeded);
  std::optional<Error> err = c.err;
  const std::size_t n = TakeHeld(b.FreeBytes());
  b.Extend(n);
  if (err && n == 0) co_return Fail(*err);
  co_return Result<void>{};
}

Result<void> Conn::SetReadDeadline(Deadline at) {
  if (disable_pipe_) return inner_->SetReadDeadline(at);
  if (in_read_ && !deadline_ends_) {
    // Only the wrapped connection's own deadline can end a read blocked in it.
    disable_pipe_ = true;
    return inner_->SetReadDeadline(at);
  }
  deadline_ = at;
  core_->pipe.Set(at);
  return {};
}

bool Conn::ReaderReplaceable() const {
  if (core_->slot != Core::Slot::kToken || deadline_ends_) return false;
  return disable_pipe_ || deadline_ == kNoDeadline;
}

}  // namespace zentra::common::net::deadline
