#pragma once
// A stream connection that enforces its read deadline itself. While a deadline
// is set, each read runs in a background task and the caller waits for its
// result or the deadline, whichever comes first; bytes that arrive after the
// caller gave up are held for the next read. Writes and everything else go
// straight to the wrapped connection.
//
// A wrapped connection whose deadlines end it (`DeadlineEnds`) never sees a
// read deadline: every read then runs in the background, so that a deadline
// ends only the wait for it.
//
// One reader at a time; all calls on the executor given at construction.

#include <memory>
#include <optional>

#include "common/buf/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/pool/buffer_pool.h"

namespace zentra::common::net::deadline {

/// Marks a connection whose deadlines, read deadlines included, end it in
/// both directions when they pass (a call of a multiplexed carrier): a read
/// deadline meant for one read must stay above it.
class DeadlineEnds {
 public:
  virtual ~DeadlineEnds() = default;
};

class Conn final : public buf::ExtendedConn,
                   public Wrapper,
                   public ReplaceableReader,
                   public ReplaceableWriter {
 public:
  Conn(const asio::any_io_executor& ex, ConnPtr inner);
  ~Conn() override;

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return core_->inner->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  /// Sets the wrapped connection's own deadlines; the emulated read deadline
  /// stays as it is.
  Result<void> SetDeadline(Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(Deadline at) override;
  Result<void> SetWriteDeadline(Deadline at) override { return inner_->SetWriteDeadline(at); }

  Layer* Upstream() const override { return inner_; }
  /// False while bytes are held, a background read is in flight, or an emulated
  /// deadline is set.
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

 private:
  // What the background read shares with the wrapper; it outlives the wrapper
  // until that read has returned.
  struct Core {
    explicit Core(const asio::any_io_executor& ex, buf::ExtendedConnPtr c)
        : executor(ex), inner(std::move(c)), pipe(ex) {}
    asio::any_io_executor executor;
    buf::ExtendedConnPtr inner;
    PipeDeadline pipe;
    Notifier posted;
    // The one-slot mailbox: the empty token, a held result, or taken.
    enum class Slot { kToken, kResult, kTaken } slot = Slot::kToken;
    pool::PooledBuffer block;  // bytes of the held result
    std::size_t off = 0;
    std::size_t len = 0;
    std::optional<Error> err;  // error of the held result
  };

  // Waits until a result is held (true) or the deadline passed (false),
  // starting a background read of `size` bytes when none is pending.
  Task<bool> AwaitResult(std::size_t size, bool buffer_form);
  // Copies held bytes into `out` and frees the slot once they are all out.
  std::size_t TakeHeld(std::span<std::byte> out);
  // One read of `size` bytes below, in the form the caller used.
  static Task<void> Background(std::shared_ptr<Core> core, std::size_t size, bool buffer_form);

  std::shared_ptr<Core> core_;
  buf::ExtendedConn* inner_;
  Deadline deadline_ = kNoDeadline;
  bool disable_pipe_ = false;
  bool in_read_ = false;
  // The wrapped connection ends on a deadline: reads always go through the
  // background and read deadlines stay here.
  bool deadline_ends_ = false;
};

/// Whether `layer` is a deadline connection of this package.
inline bool IsConn(const Layer* layer) { return dynamic_cast<const Conn*>(layer) != nullptr; }

}  // namespace zentra::common::net::deadline
