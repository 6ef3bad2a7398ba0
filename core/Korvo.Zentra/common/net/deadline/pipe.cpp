/*
 * Moves bytes straight from a suspended writer's memory into a reader's, with no queue between the
 * two ends. A write publishes a view in its lane and parks; a read on the other end copies from
 * the view, stores the count as the answer and notifies, and the writer then offers what is left.
 * Both ends share one block of state and one notifier, so a woken task must test its conditions
 * again. None of this is locked: it relies on all calls running on one executor and on no
 * suspension between testing a condition and acting on it.
 */
#include "common/net/deadline/pipe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/buf/conn.h"
#include "common/net/deadline/pipe_deadline.h"

namespace zentra::common::net::deadline {

namespace {

// One direction: the view a writer offers and the answer of the reader that
// took it.
struct Lane {
  // Borrowed from the writer's caller, so it may be read only while that write is still suspended.
  std::span<const std::byte> offer;
  bool offered = false;
  std::optional<Result<std::size_t>> answer;  // count taken, or why none
  bool writer_busy = false;                   // one write at a time
};

struct Shared {
  Lane lanes[2];      // lanes[i]: written by end i, read by end 1-i
  bool closed[2] = {false, false};
  std::optional<Error> reason[2];  // why end i closed, for its peer
  Notifier changed;   // any hand-over or close
};

// End of stream and closed pipe pass unchanged; other errors gain a prefix, so a write timeout
// reads "write pipe: i/o timeout".
Error OpError(const char* op, const Error& err) {
  if (err.Is(ErrEof) || err.Is(ErrClosedPipe)) return err;
  return Errorf("{} pipe: {}", op, err);
}

class PipeEnd final : public buf::ExtendedConn, public buf::StreamReadWaiter, public ClosesWithReason {
 public:
  PipeEnd(const asio::any_io_executor& ex, std::shared_ptr<Shared> shared, int side)
      : ex_(ex), shared_(std::move(shared)), side_(side), read_deadline_(ex), write_deadline_(ex) {}
  // Closing here wakes calls parked on the peer, which would otherwise wait for an end that is
  // gone.
  ~PipeEnd() override { (void)Close(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    auto r = co_await Take([&](std::span<const std::byte> view) -> Result<std::size_t> {
      // A short read takes only what fits; the writer offers the rest again.
      const std::size_t n = std::min(into.size(), view.size());
      if (n > 0) std::memcpy(into.data(), view.data(), n);
      return n;
    });
    if (!r) co_return Fail(Failure("read", r.error()));
    co_return *r;
  }

  Task<Result<buf::Buffer>> WaitReadBuffer() override {
    buf::Buffer out;
    auto r = co_await Take([&](std::span<const std::byte> view) -> Result<std::size_t> {
      // Allocated only once a view is on offer, so an idle waiting reader holds no buffer.
      out = options_.NewBuffer(32768);
      if (out.FreeLen() == 0) {
        out = buf::Buffer();
        // This failure also becomes the lane's answer, so the writer ends with the same error.
        return Fail(buf::ErrShortBuffer);
      }
      const std::size_t n = out.Write(view);
      options_.PostReturn(out);
      return n;
    });
    if (!r) co_return Fail(Failure("read", r.error()));
    co_return std::move(out);
  }
  bool InitializeReadWaiter(buf::ReadWaitOptions options) override {
    options_ = options;
    return false;
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    auto r = co_await Give(from);
    if (!r) co_return Fail(Failure("write", r.error()));
    co_return *r;
  }

  Result<void> Close() override {
    if (!shared_->closed[side_]) {
      shared_->closed[side_] = true;
      shared_->changed.NotifyAll();
    }
    return {};
  }
  void CloseWithReason(Error reason) override {
    // Stored before Close notifies, so a woken peer finds it. A reason given after closing is
    // ignored.
    if (!shared_->closed[side_]) shared_->reason[side_] = std::move(reason);
    (void)Close();
  }
  Addr LocalAddr() const override { return {"pipe", "pipe", 0}; }
  Addr RemoteAddr() const override { return {"pipe", "pipe", 0}; }
  Result<void> SetDeadline(Deadline at) override {
    if (AnyClosed()) return Fail(ErrClosedPipe);
    read_deadline_.Set(at);
    write_deadline_.Set(at);
    return {};
  }
  Result<void> SetReadDeadline(Deadline at) override {
    if (AnyClosed()) return Fail(ErrClosedPipe);
    read_deadline_.Set(at);
    return {};
  }
  Result<void> SetWriteDeadline(Deadline at) override {
    if (AnyClosed()) return Fail(ErrClosedPipe);
    write_deadline_.Set(at);
    return {};
  }

 private:
  bool AnyClosed() const { return shared_->closed[side_] || shared_->closed[1 - side_]; }
  // The peer's reason when it closed with one and this end is open.
  Error Failure(const char* op, const Error& err) const {
    const auto& why = shared_->reason[1 - side_];
    // This end's own closing outranks the peer's reason.
    if (why && !shared_->closed[side_]) return *why;
    return OpError(op, err);
  }

  // Takes the bytes of one offered view from the peer's writer through `copy`,
  // which answers how many it used (or why none).
  template <class Copy>
  Task<Result<std::size_t>> Take(Copy copy) {
    // The copy keeps the lanes and notifier alive, but this end must still outlive the call: its
    // side and deadline are read again after each wake.
    auto shared = shared_;  // the peer may go away while we wait
    Lane& lane = shared->lanes[1 - side_];
    std::optional<Parker> parker;
    for (;;) {
      if (shared->closed[side_]) co_return Fail(ErrClosedPipe);
      // Tested before the offer, so bytes still on offer when the peer closes are not delivered.
      if (shared->closed[1 - side_]) co_return Fail(ErrEof);
      if (read_deadline_.Raised()) co_return Fail(ErrDeadlineExceeded);
      if (lane.offered && !lane.answer) {
        Result<std::size_t> n = copy(lane.offer);
        lane.offered = false;
        lane.answer = n;
        shared->changed.NotifyAll();
        co_return n;
      }
      // Built on the first wait only, so a read that finds an offer never registers. Nothing
      // suspends between the tests above and this registration, so no notification is missed.
      if (!parker) parker.emplace(ex_, std::initializer_list<Notifier*>{&shared->changed, &read_deadline_.OnRaise()});
      co_await parker->Park();
    }
  }

  Task<Result<std::size_t>> Give(std::span<const std::byte> b) {
    auto shared = shared_;
    Lane& lane = shared->lanes[side_];
    if (AnyClosed()) co_return Fail(ErrClosedPipe);
    if (write_deadline_.Raised()) co_return Fail(ErrDeadlineExceeded);
    Parker parker(ex_, {&shared->changed, &write_deadline_.OnRaise()});
    // Later writers queue here, which keeps the pieces of two writes from mixing in one lane.
    while (lane.writer_busy) {
      if (AnyClosed()) co_return Fail(ErrClosedPipe);
      co_await parker.Park();
    }
    lane.writer_busy = true;
    std::size_t total = 0;
    std::optional<Error> failure;
    // The body runs at least once, so an empty write also waits until a reader answers it with 0.
    do {
      lane.offer = b;
      lane.offered = true;
      lane.answer.reset();
      // This wakes the writer's own parker too; its first Park then returns at once and the loop
      // simply tests again.
      shared->changed.NotifyAll();
      // The answer is tested first, so a piece already taken counts even if the deadline passed or
      // an end closed meanwhile.
      while (!lane.answer) {
        if (write_deadline_.Raised()) failure = ErrDeadlineExceeded;
        if (AnyClosed()) failure = ErrClosedPipe;
        if (failure) break;
        co_await parker.Park();
      }
      if (failure) break;
      if (!*lane.answer) {
        failure = lane.answer->error();
        break;
      }
      // With 10 bytes and reads of 4, the rest goes 10, 6, 2, 0 and the total 4, 8, 10.
      b = b.subspan(**lane.answer);
      total += **lane.answer;
    } while (!b.empty());
    // Withdraws the view before returning, since the caller may free its bytes afterwards; the
    // notification below lets a queued writer go on.
    lane.offered = false;
    lane.answer.reset();
    lane.writer_busy = false;
    shared->changed.NotifyAll();
    if (failure) co_return Fail(*failure);
    co_return total;
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
  int side_;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
  buf::ReadWaitOptions options_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(const asio::any_io_executor& ex) {
  auto shared = std::make_shared<Shared>();
  return {std::make_unique<PipeEnd>(ex, shared, 0), std::make_unique<PipeEnd>(ex, shared, 1)};
}

bool IsPipe(const Layer* layer) { return dynamic_cast<const PipeEnd*>(layer) != nullptr; }

void CloseWithReason(net::Conn& conn, Error reason) {
  // A pipe end is already closed after this, and the second Close below does nothing to it.
  if (auto* end = FindCapability<ClosesWithReason>(conn)) end->CloseWithReason(std::move(reason));
  (void)conn.Close();
}

}  // namespace zentra::common::net::deadline
