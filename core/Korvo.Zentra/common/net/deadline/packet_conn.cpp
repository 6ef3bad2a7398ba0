#include "common/net/deadline/packet_conn.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <variant>

#include "common/net/deadline/pipe_deadline.h"

namespace zentra::common::net::deadline {

namespace {

// The results of the four background reads; each is taken only by a read of
// its own kind.
struct FromResult {  // ReadFrom
  buf::Buffer data;
  Addr addr;
  std::optional<Error> err;
};
struct PacketResult {  // ReadPacket
  buf::Buffer buffer;
  buf::SocksAddr from;
  std::optional<Error> err;
};
struct WaiterResult {  // WaitReadPacket of the read waiter
  Result<buf::Packet> packet;
};

}  // namespace

// What the wrappers and their background reads share; it outlives the wrapper
// until a background read in flight has returned.
struct PacketCore : std::enable_shared_from_this<PacketCore> {
  PacketCore(const asio::any_io_executor& ex, PacketConnPtr c)
      : executor(ex),
        inner(std::move(c)),
        enhance(dynamic_cast<packet::EnhancePacketConn*>(inner.get())),
        sing(dynamic_cast<buf::BufferPacketConn*>(inner.get())),
        pipe(ex) {}

  asio::any_io_executor executor;
  PacketConnPtr inner;
  packet::EnhancePacketConn* enhance;
  buf::BufferPacketConn* sing;
  PipeDeadline pipe;
  Deadline deadline = kNoDeadline;
  bool disable_pipe = false;
  bool in_read = false;

  // The mailbox: free (monostate, nothing in flight), taken by a background
  // read (`busy`), or holding one result.
  std::variant<std::monostate, FromResult, packet::WaitRead, PacketResult, WaiterResult> held;
  bool busy = false;
  Notifier changed;  // a result was posted or taken

  bool Free() const { return !busy && std::holds_alternative<std::monostate>(held); }
  // Whether a read may go straight to the wrapped connection.
  bool Direct() const { return Free() && (disable_pipe || deadline == kNoDeadline); }

  template <class R>
  void Post(R result) {
    held = std::move(result);
    busy = false;
    changed.NotifyAll();
  }
};

namespace {

Task<void> ReadFromInBackground(std::shared_ptr<PacketCore> core, std::size_t size) {
  FromResult res{buf::Buffer::NewSize(std::max<std::size_t>(size, 1)), {}, {}};
  auto r = co_await core->inner->ReadFrom(res.data.FreeBytes().first(size));
  if (r) {
    res.data.Extend(r->size);
    res.addr = std::move(r->from);
  } else {
    res.err = r.error();
  }
  core->Post(std::move(res));
}

Task<void> WaitReadFromInBackground(std::shared_ptr<PacketCore> core) {
  auto r = co_await core->enhance->WaitReadFrom();
  core->Post(std::move(r));
}

Task<void> ReadPacketInBackground(std::shared_ptr<PacketCore> core, std::size_t size) {
  PacketResult res{buf::Buffer::NewSize(std::max<std::size_t>(size, 1)), {}, {}};
  auto r = co_await core->sing->ReadPacket(res.buffer);
  if (r)
    res.from = std::move(*r);
  else
    res.err = r.error();
  core->Post(std::move(res));
}

Task<void> WaitReadPacketInBackground(std::shared_ptr<PacketCore> core, std::shared_ptr<buf::PacketReadWaiter> w) {
  auto r = co_await w->WaitReadPacket();
  core->Post(WaiterResult{std::move(r)});
}

// Starts the background read that makes an `R`.
template <class R>
void Start(PacketCore& c, std::size_t size, const std::shared_ptr<buf::PacketReadWaiter>& waiter) {
  auto core = c.shared_from_this();
  if constexpr (std::is_same_v<R, FromResult>)
    asio::co_spawn(c.executor, ReadFromInBackground(core, size), asio::detached);
  else if constexpr (std::is_same_v<R, packet::WaitRead>)
    asio::co_spawn(c.executor, WaitReadFromInBackground(core), asio::detached);
  else if constexpr (std::is_same_v<R, PacketResult>)
    asio::co_spawn(c.executor, ReadPacketInBackground(core, size), asio::detached);
  else
    asio::co_spawn(c.executor, WaitReadPacketInBackground(core, waiter), asio::detached);
}

// How a wait through the mailbox ended.
enum class Awaited { kTimeout, kDirect, kResult };

// Waits for a result of kind `R` (starting its background read when the
// mailbox is free) or the deadline, whichever comes first, and leaves the
// result in `out`. A result of another kind stays where it is until a read of
// that kind takes it; when the mailbox is free again and a direct read is
// allowed by then (the deadline was cleared meanwhile), the caller reads
// directly instead of starting a background read.
template <class R>
Task<Awaited> Await(PacketCore& c, std::size_t size, const std::shared_ptr<buf::PacketReadWaiter>& waiter,
                    std::optional<R>& out) {
  std::optional<Parker> parker;
  for (;;) {
    if (c.pipe.Raised()) co_return Awaited::kTimeout;
    if (auto* r = std::get_if<R>(&c.held)) {
      out.emplace(std::move(*r));
      c.held = std::monostate{};
      c.changed.NotifyAll();
      co_return Awaited::kResult;
    }
    if (c.Direct()) co_return Awaited::kDirect;
    // Registered before the read starts: a read that completes at once (the
    // spawn runs it inline up to its first suspension) must not be missed.
    if (!parker) parker.emplace(c.executor, std::initializer_list<Notifier*>{&c.changed, &c.pipe.OnRaise()});
    if (c.Free()) {
      c.busy = true;
      Start<R>(c, size, waiter);
      continue;
    }
    co_await parker->Park();
  }
}

// Marks a read that goes straight to the wrapped connection, so that a
// deadline set meanwhile reaches the wrapped connection.
struct InRead {
  explicit InRead(PacketCore& c) : c(c) { c.in_read = true; }
  ~InRead() { c.in_read = false; }
  PacketCore& c;
};

// The read waiter on a core: its own waiter's reads under the core's deadline.
class CoreReadWaiter final : public buf::PacketReadWaiter {
 public:
  CoreReadWaiter(std::shared_ptr<PacketCore> core, buf::PacketReadWaiterPtr waiter)
      : core_(std::move(core)), waiter_(std::move(waiter)) {}

  bool InitializeReadWaiter(buf::ReadWaitOptions options) override { return waiter_->InitializeReadWaiter(options); }
  Task<Result<buf::Packet>> WaitReadPacket() override {
    PacketCore& c = *core_;
    std::optional<WaiterResult> r;
    if (!c.Direct()) {
      const Awaited how = co_await Await(c, 0, waiter_, r);
      if (how == Awaited::kTimeout) co_return Fail(ErrDeadlineExceeded);
    }
    if (!r) {
      InRead direct(c);
      co_return co_await waiter_->WaitReadPacket();
    }
    co_return std::move(r->packet);
  }
  /// The wrapped connection's waiter.
  buf::PacketReadWaiter* Upstream() const { return waiter_.get(); }

 private:
  std::shared_ptr<PacketCore> core_;
  std::shared_ptr<buf::PacketReadWaiter> waiter_;
};

}  // namespace

NetPacketConn::NetPacketConn(const asio::any_io_executor& ex, PacketConnPtr inner)
    : core_(std::make_shared<PacketCore>(ex, std::move(inner))) {}

NetPacketConn::~NetPacketConn() {
  // A background read in flight keeps the core; closing makes it return.
  if (core_->busy) (void)core_->inner->Close();
}

Task<Result<Received>> NetPacketConn::ReadFrom(std::span<std::byte> into) {
  PacketCore& c = *core_;
  std::optional<FromResult> r;
  if (!c.Direct()) {
    const Awaited how = co_await Await(c, into.size(), nullptr, r);
    if (how == Awaited::kTimeout) co_return Fail(ErrDeadlineExceeded);
  }
  if (!r) {
    InRead direct(c);
    co_return co_await c.inner->ReadFrom(into);
  }
  if (r->err) co_return Fail(*r->err);
  const std::size_t n = std::min(into.size(), r->data.Len());
  if (n > 0) std::memcpy(into.data(), r->data.Bytes().data(), n);
  co_return Received{n, std::move(r->addr)};
}

Task<Result<std::size_t>> NetPacketConn::WriteTo(std::span<const std::byte> from, const Addr& to) {
  return core_->inner->WriteTo(from, to);
}
Result<void> NetPacketConn::Close() { return core_->inner->Close(); }
Addr NetPacketConn::LocalAddr() const { return core_->inner->LocalAddr(); }
Result<void> NetPacketConn::SetDeadline(Deadline at) { return core_->inner->SetDeadline(at); }
Result<void> NetPacketConn::SetWriteDeadline(Deadline at) { return core_->inner->SetWriteDeadline(at); }
Layer* NetPacketConn::Upstream() const { return core_->inner.get(); }

Result<void> NetPacketConn::SetReadDeadline(Deadline at) {
  PacketCore& c = *core_;
  if (c.disable_pipe) return c.inner->SetReadDeadline(at);
  if (c.in_read) {
    // Only the wrapped connection's own deadline can end a read blocked in it.
    c.disable_pipe = true;
    return c.inner->SetReadDeadline(at);
  }
  c.deadline = at;
  c.pipe.Set(at);
  return {};
}

bool NetPacketConn::ReaderReplaceable() const { return core_->Direct(); }

Task<packet::WaitRead> EnhancePacketConn::WaitReadFrom() {
  PacketCore& c = *core_;
  std::optional<packet::WaitRead> r;
  if (!c.Direct()) {
    const Awaited how = co_await Await(c, 0, nullptr, r);
    if (how == Awaited::kTimeout) {
      packet::WaitRead timed_out;
      timed_out.err = ErrDeadlineExceeded;
      co_return timed_out;
    }
  }
  if (!r) {
    InRead direct(c);
    co_return co_await c.enhance->WaitReadFrom();
  }
  co_return std::move(*r);
}

template <class Base>
Task<Result<buf::SocksAddr>> WithPacketBuffers<Base>::ReadPacket(buf::Buffer& b) {
  PacketCore& c = *this->core_;
  std::optional<PacketResult> r;
  if (!c.Direct()) {
    const Awaited how = co_await Await(c, b.FreeLen(), nullptr, r);
    if (how == Awaited::kTimeout) co_return Fail(ErrDeadlineExceeded);
  }
  if (!r) {
    InRead direct(c);
    co_return co_await c.sing->ReadPacket(b);
  }
  if (r->err) co_return Fail(*r->err);
  // What does not fit is dropped with the result's buffer.
  b.Write(r->buffer.Bytes());
  co_return std::move(r->from);
}

template <class Base>
Task<Result<void>> WithPacketBuffers<Base>::WritePacket(buf::Buffer b, const buf::SocksAddr& to) {
  return this->core_->sing->WritePacket(std::move(b), to);
}

template <class Base>
buf::PacketReadWaiterPtr WithPacketBuffers<Base>::CreateReadWaiter() {
  auto waiter = buf::CreatePacketReadWaiter(this->core_->inner.get());
  if (!waiter) return nullptr;
  return std::make_unique<CoreReadWaiter>(this->core_, std::move(waiter));
}

template class WithPacketBuffers<NetPacketConn>;
template class WithPacketBuffers<EnhancePacketConn>;

PacketConnPtr NewNetPacketConn(const asio::any_io_executor& ex, PacketConnPtr pc) {
  const bool enhanced = dynamic_cast<packet::EnhancePacketConn*>(pc.get()) != nullptr;
  const bool buffers = dynamic_cast<buf::BufferPacketConn*>(pc.get()) != nullptr;
  if (enhanced && buffers) return std::make_unique<EnhanceSingPacketConn>(ex, std::move(pc));
  if (enhanced) return std::make_unique<EnhancePacketConn>(ex, std::move(pc));
  if (buffers) return std::make_unique<SingPacketConn>(ex, std::move(pc));
  return std::make_unique<NetPacketConn>(ex, std::move(pc));
}

packet::EnhancePacketConnPtr NewEnhancePacketConn(const asio::any_io_executor& ex, packet::EnhancePacketConnPtr pc) {
  PacketConnPtr wrapped = NewNetPacketConn(ex, std::move(pc));
  auto* enhanced = dynamic_cast<packet::EnhancePacketConn*>(wrapped.get());
  wrapped.release();
  return packet::EnhancePacketConnPtr(enhanced);
}

}  // namespace zentra::common::net::deadline
