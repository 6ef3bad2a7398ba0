/*
 * Implements an adapter that opens no network connection: streams fail with end of stream and
 * packet connections swallow what is sent. DialContext picks the plain or the waiting stream by
 * the drop flag given at construction, and the factories differ only in name, type and that flag.
 * The waiting stream times itself on a clock that AdvanceDropClock can push forward, which is
 * process-wide state shared by all such waits.
 */
#include "adapter/outbound/reject.h"

#include <algorithm>
#include <atomic>

#include "adapter/outbound/conn.h"
#include "common/buf/conn.h"
#include "common/structure/fields.h"

namespace zentra::adapter::outbound {
namespace {

using common::net::Addr;
using common::net::Deadline;
using common::net::ErrEof;

// Reads and writes end at once; deadlines are accepted and do nothing.
class nopConn : public common::buf::ExtendedConn {
 public:
  // Writing fails just as reading does, so neither direction of a relay can make progress.
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEof); }
  Task<Result<std::size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrEof); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer&) override { co_return Fail(ErrEof); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer) override { co_return Fail(ErrEof); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
};

inline constexpr auto kDropWait = std::chrono::seconds(60);

// The steady clock plus an offset that tests move forward.
std::atomic<std::chrono::steady_clock::rep> drop_clock_offset{0};
// Set by the first AdvanceDropClock call and not reset in this file, so later waits in the same
// process keep polling.
std::atomic<bool> drop_clock_moved{false};

// A clock type of its own keeps the offset away from other timers, which go on using the plain
// steady clock.
struct DropClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<DropClock>;
  // Holds as long as the offset only grows; a negative advance would let now() run backwards.
  static constexpr bool is_steady = true;
  static time_point now() {
    const auto offset = duration(drop_clock_offset.load(std::memory_order_relaxed));
    return time_point(std::chrono::steady_clock::now().time_since_epoch() + offset);
  }
};

// Once the clock has been moved, a wait looks at it again every few
// milliseconds; until then it sleeps its whole time.
struct DropWaitTraits {
  // The timer sleeps for the returned time and then compares now() with its expiry again. After a
  // 61 s advance, a 60 s wait that polls is seen as over within about 5 ms instead of a minute.
  static DropClock::duration to_wait_duration(const DropClock::duration& d) {
    if (!drop_clock_moved.load(std::memory_order_relaxed)) return d;
    return std::min<DropClock::duration>(d, std::chrono::milliseconds(5));
  }
  // The remaining time is measured on DropClock, so the offset already counts here.
  static DropClock::duration to_wait_duration(const DropClock::time_point& t) {
    return to_wait_duration(t - DropClock::now());
  }
};

using DropTimer = asio::basic_waitable_timer<DropClock, DropWaitTraits>;

// As nopConn, but a buffer read first waits a minute, closed or not: a copy
// from it reads buffers, so a relay holds the client that long.
class dropConn final : public nopConn, public common::buf::OwnBufferRead {
 public:
  // Only this read is overridden: a plain Read still ends at once. Close does not know the timer,
  // which is local to the coroutine, and so cannot shorten the wait.
  Task<Result<void>> ReadBuffer(common::buf::Buffer&) override {
    auto ex = co_await asio::this_coro::executor;
    DropTimer timer(ex, kDropWait);
    co_await timer.async_wait(kAwait);
    co_return Fail(ErrEof);
  }
};

// Sends report the full length as written, so a sender sees no error, while the first receive ends
// the session.
class nopPacketConn final : public common::net::PacketConn {
 public:
  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEof); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {"udp", "0.0.0.0", 0}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
};

// A valid address is kept. The parse result is dereferenced unchecked because the literal is a
// well-formed address.
void DefaultToAny(constant::Metadata& m) {
  if (!m.DstIP.IsValid()) m.DstIP = *common::netip::ParseAddr("0.0.0.0");
}

std::shared_ptr<Reject> Make(std::string name, constant::AdapterType type, bool drop) {
  return std::make_shared<Reject>(std::move(name), type, drop);
}

}  // namespace

Reject::Reject(std::string name, constant::AdapterType type, bool drop)
    : Base(BaseOption::Of(std::move(name), type, true)), drop_(drop) {}

// Context and destination are ignored, so dialing itself does not wait even in the drop form; the
// delay comes with the first buffer read.
Task<Result<constant::ConnPtr>> Reject::DialContext(const context::Context&, const constant::Metadata&) {
  auto ex = co_await asio::this_coro::executor;
  common::net::ConnPtr c;
  if (drop_) {
    c = std::make_unique<dropConn>();
  } else {
    c = std::make_unique<nopConn>();
  }
  co_return NewConn(ex, std::move(c), *this);
}

// The record is read-only here; the UDP road runs ResolveUDP first, which
// gives it the 0.0.0.0 destination.
Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(const context::Context&,
                                                                  const constant::Metadata&) {
  // The drop flag plays no part for UDP: both forms get the same packet connection.
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, std::make_unique<nopPacketConn>(), *this);
}

// Runs no look-up, so a host name that does not exist cannot fail here.
Task<Result<void>> Reject::ResolveUDP(const context::Context&, constant::Metadata& m) {
  DefaultToAny(m);
  co_return Result<void>{};
}

// The flag is stored before the offset; waits already asleep for their whole time are not woken by
// it.
void AdvanceDropClock(std::chrono::steady_clock::duration by) {
  drop_clock_moved.store(true, std::memory_order_relaxed);
  drop_clock_offset.fetch_add(by.count(), std::memory_order_relaxed);
}

std::shared_ptr<Reject> NewReject() { return Make("REJECT", constant::AdapterType::Reject, false); }
std::shared_ptr<Reject> NewRejectDrop() { return Make("REJECT-DROP", constant::AdapterType::RejectDrop, true); }
// Behaves as the plain reject when dialed; only the name and the adapter type tell them apart.
std::shared_ptr<Reject> NewPass() { return Make("PASS", constant::AdapterType::Pass, false); }

const common::structure::FieldTable<RejectOption>& RejectOption::Fields() {
  static const common::structure::FieldTable<RejectOption> t{
      common::structure::F<&RejectOption::Name>("Name", {{"proxy", "name"}}),
  };
  return t;
}

// A configured entry gets its own name but not the drop form, since no key asks for it.
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o) {
  return Make(o.Name, constant::AdapterType::Reject, false);
}

}  // namespace zentra::adapter::outbound
