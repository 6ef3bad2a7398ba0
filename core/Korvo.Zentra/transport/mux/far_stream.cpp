// A multiplexed stream used from a context other than its session's.
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/detached.hpp>

#include "common/buf/copy.h"
#include "common/net/contract/gather.h"
#include "common/net/deadline/signal.h"
#include "common/net/owned_conn.h"
#include "transport/mux/mux.h"
#include "transport/mux/streams.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::mux {

namespace {

// Bytes a writer may queue before it waits for the session to take them (a
// kept block counts its whole room).
constexpr std::size_t kWriteBehind = 256 * 1024;
// How long a stream closed with bytes still queued keeps sending them.
constexpr auto kCloseLinger = std::chrono::seconds(10);

// The queued writes of a far stream and the task that hands them over; both
// on the stream's (the writer's) context. The queue is a list of blocks: a
// copy routine's own blocks, kept as they came, and blocks that plain writes
// were copied into.
struct MuxFarWrites {
  explicit MuxFarWrites(net::ConnPtr c) : owned(std::move(c)) {}
  enum class After { kNothing, kCloseWrite, kClose };
  struct Piece {
    common::pool::PooledBuffer block;
    std::size_t size = 0;
    bool copied = false;  // filled by plain writes, so it may take more
  };
  net::ConnPtr owned;
  std::vector<Piece> queued;
  std::size_t queued_bytes = 0;
  bool sending = false;
  std::optional<Error> err;
  After after = After::kNothing;
  net::deadline::Notifier room;  // the queue was taken, or sending ended

  void Append(std::span<const std::byte> from) {
    while (!from.empty()) {
      if (queued.empty() || !queued.back().copied || queued.back().size == queued.back().block.size()) {
        queued.push_back({common::pool::PooledBuffer(common::buf::kCopyBufferSize), 0, true});
      }
      auto& p = queued.back();
      const std::size_t n = std::min(from.size(), p.block.size() - p.size);
      std::memcpy(p.block.data() + p.size, from.data(), n);
      p.size += n;
      queued_bytes += n;
      from = from.subspan(n);
    }
  }
};

// Hands the queued blocks over to the session in as few calls as the writer
// allows, all queued blocks in one call, then runs a close that came
// meanwhile. The blocks go back to the pool here, on the writer's context.
Task<void> MuxFarSend(std::shared_ptr<MuxFarWrites> w) {
  std::vector<MuxFarWrites::Piece> taken;
  std::vector<std::span<const std::byte>> pieces;
  while (!w->queued.empty() && !w->err) {
    taken.swap(w->queued);
    w->queued.clear();
    w->queued_bytes = 0;
    w->room.NotifyAll();
    pieces.clear();
    for (const auto& p : taken) pieces.emplace_back(p.block.data(), p.size);
    auto sent = co_await net::WriteGather(*w->owned, pieces);
    if (!sent) w->err = sent.error();
    taken.clear();
  }
  w->queued.clear();
  w->queued_bytes = 0;
  w->sending = false;
  w->room.NotifyAll();
  if (w->after == MuxFarWrites::After::kClose) {
    (void)w->owned->Close();
  } else if (w->after == MuxFarWrites::After::kCloseWrite) {
    if (auto* h = net::FindCapability<net::HalfCloser>(w->owned.get())) (void)h->CloseWrite();
  }
}

// A stream of a session on another context. Everything goes to the session
// through the bridge, except reads and writes. Reads take the bytes the
// stream holds here, on the reader's context, and wait for more here too (the
// session wakes the reader), with no hop. The first read (which takes the
// stream's answer), reads under a deadline and the read that finds the stream
// ended go over and get the session's own answer. Writes are queued here (up
// to `kWriteBehind`) and handed over while the writer goes on, so a writer
// does not wait a round trip per write; a copy routine's blocks are queued as
// they are, not copied, and reach the session's frames and the carrier's seal
// without a copy on the way. A failed hand-over fails the next
// write. A half-close or close waits for the queue; writes under a deadline
// or after a half-close go over one by one, behind the queue.
class MuxFarStream final : public net::Conn, public net::HalfCloser, public common::buf::BlockWriter {
 public:
  MuxFarStream(net::ConnPtr owned, std::shared_ptr<smux::SharedRead> shared)
      : w_(std::make_shared<MuxFarWrites>(std::move(owned))), shared_(std::move(shared)) {}
  ~MuxFarStream() override { (void)Close(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    bool ended = false;
    while (!closed_ && answered_ && !read_deadline_ && !into.empty()) {
      if (const auto n = shared_->TryRead(into); n > 0) co_return n;
      if (ended) break;
      ended = !co_await WaitHere();
    }
    if (closed_) co_return Fail(net::ErrClosed);
    auto r = co_await w_->owned->Read(into);
    if (r) answered_ = true;
    co_return r;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    auto w = w_;
    if (auto ready = co_await WaitRoom(); !ready) co_return Fail(ready.error());
    if (write_deadline_ || write_closed_) co_return co_await w->owned->Write(from);
    w->Append(from);
    Send(co_await asio::this_coro::executor);
    co_return from.size();
  }
  bool TakesBlocks() const override { return !write_deadline_ && !write_closed_; }
  Task<Result<std::size_t>> WriteBlock(common::pool::PooledBuffer block, std::size_t n) override {
    auto w = w_;
    if (auto ready = co_await WaitRoom(); !ready) co_return Fail(ready.error());
    if (write_deadline_ || write_closed_) co_return co_await w->owned->Write(std::span<const std::byte>(block.data(), n));
    // Counted by its room: a queue of part-filled blocks holds no more memory
    // than one of copied bytes.
    w->queued_bytes += block.size();
    w->queued.push_back({std::move(block), n, false});
    Send(co_await asio::this_coro::executor);
    co_return n;
  }
  Result<void> Close() override {
    if (closed_) return Fail(net::ErrClosed);
    closed_ = true;
    shared_->Kick();
    if (w_->sending) {
      w_->after = MuxFarWrites::After::kClose;
      w_->room.NotifyAll();
      (void)w_->owned->SetWriteDeadline(net::Clock::now() + kCloseLinger);
      return {};
    }
    return w_->owned->Close();
  }
  Result<void> CloseWrite() override {
    if (closed_) return Fail(net::ErrClosed);
    write_closed_ = true;
    if (w_->sending) {
      if (w_->after == MuxFarWrites::After::kNothing) w_->after = MuxFarWrites::After::kCloseWrite;
      return {};
    }
    if (auto* h = net::FindCapability<net::HalfCloser>(w_->owned.get())) return h->CloseWrite();
    return {};
  }
  net::Addr LocalAddr() const override { return w_->owned->LocalAddr(); }
  net::Addr RemoteAddr() const override { return w_->owned->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override {
    SetReadDeadlineHere(at);
    write_deadline_ = at != net::kNoDeadline;
    return w_->owned->SetDeadline(at);
  }
  Result<void> SetReadDeadline(net::Deadline at) override {
    SetReadDeadlineHere(at);
    return w_->owned->SetReadDeadline(at);
  }
  Result<void> SetWriteDeadline(net::Deadline at) override {
    write_deadline_ = at != net::kNoDeadline;
    return w_->owned->SetWriteDeadline(at);
  }

 private:
  // Until the queue has room (or, for a write that goes over by itself, until
  // nothing is being handed over).
  Task<Result<void>> WaitRoom() {
    auto w = w_;
    auto ex = co_await asio::this_coro::executor;
    while (!closed_ && !w->err &&
           ((write_deadline_ || write_closed_) ? w->sending : w->queued_bytes >= kWriteBehind)) {
      net::deadline::Parker p(ex, {&w->room});
      co_await p.Park();
    }
    if (closed_) co_return Fail(net::ErrClosed);
    if (w->err) co_return Fail(*w->err);
    co_return Result<void>{};
  }
  void Send(const asio::any_io_executor& ex) {
    if (w_->sending) return;
    w_->sending = true;
    asio::co_spawn(ex, MuxFarSend(w_), asio::detached);
  }
  // A read waiting here goes over to the session, which keeps deadlines.
  void SetReadDeadlineHere(net::Deadline at) {
    read_deadline_ = at != net::kNoDeadline;
    if (read_deadline_) shared_->Kick();
  }
  // Until the session pushes bytes, ends the stream, or a kick; false when it
  // had them (or had ended) already.
  Task<bool> WaitHere() {
    auto ex = co_await asio::this_coro::executor;
    bool kept = false;
    // Named, not a temporary of the co_await: see Task in common/coro/asio.h.
    auto wait = [this, ex, &kept](auto handler) {
      kept = shared_->AwaitReadable([ex, h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait), asio::use_awaitable);
    co_return kept;
  }

  std::shared_ptr<MuxFarWrites> w_;
  std::shared_ptr<smux::SharedRead> shared_;
  bool answered_ = false;
  bool read_deadline_ = false;
  bool write_deadline_ = false;
  bool write_closed_ = false;
  bool closed_ = false;
};

}  // namespace

net::ConnPtr NewFarStream(asio::any_io_executor owner, net::ConnPtr stream, std::shared_ptr<smux::SharedRead> shared) {
  auto owned = net::NewOwnedConn(std::move(owner), std::move(stream));
  if (!shared) return owned;
  return std::make_unique<MuxFarStream>(std::move(owned), std::move(shared));
}

}  // namespace zentra::transport::mux
