#include "common/net/owned_conn.h"

#include "common/net/contract/gather.h"
#include "common/net/relay.h"

namespace zentra::common::net {
namespace {

using coro::Owned;

// A bridge closed under a call means the connection was closed.
template <class T>
Result<T> ClosedAsConn(Result<T> r) {
  if (!r && r.error().Is(coro::ErrOwnerGone)) return Fail(ErrClosed);
  return r;
}

// What both wrappers share: the bridge, closing and deadlines. `C` is the
// interface the wrapper offers and the kind of connection it reaches.
template <class C>
class OwnedBase : public C {
 public:
  explicit OwnedBase(Owned<C> inner) : inner_(std::move(inner)) {}
  ~OwnedBase() override { (void)Close(); }

  Result<void> Close() override {
    if (inner_.Closed()) return Fail(ErrClosed);
    inner_.Post([](C& c) { (void)c.Close(); });  // runs before the bridge lets go
    inner_.Close();
    return {};
  }
  Result<void> SetDeadline(net::Deadline at) override {
    return Set(at, [](C& c, net::Deadline d) { return c.SetDeadline(d); });
  }
  Result<void> SetReadDeadline(net::Deadline at) override {
    return Set(at, [](C& c, net::Deadline d) { return c.SetReadDeadline(d); });
  }
  Result<void> SetWriteDeadline(net::Deadline at) override {
    return Set(at, [](C& c, net::Deadline d) { return c.SetWriteDeadline(d); });
  }

 protected:
  // Runs `f(connection)` on the owner for the caller.
  template <class F>
  auto Run(F f) -> Task<coro::detail::CallResult<F, C>> {
    auto call = inner_.Call(std::move(f));
    co_return ClosedAsConn(co_await std::move(call));
  }

  Owned<C> inner_;

 private:
  template <class Setter>
  Result<void> Set(net::Deadline at, Setter set) {
    if (inner_.Closed()) return Fail(ErrClosed);
    inner_.Post([at, set](C& c) { (void)set(c, at); });
    return {};
  }
};

class OwnedConn final : public OwnedBase<Conn>, public HalfCloser, public GatherWriter {
 public:
  OwnedConn(Owned<Conn> inner, Addr local, Addr remote)
      : OwnedBase(std::move(inner)), local_(std::move(local)), remote_(std::move(remote)) {}

  // Half-closes the owned connection where it can, else closes it (on the owner).
  Result<void> CloseWrite() override {
    if (inner_.Closed()) return Fail(ErrClosed);
    inner_.Post([](Conn& c) { ::zentra::common::net::CloseWrite(c); });
    return {};
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    return Run([into](Conn& c) { return c.Read(into); });
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    return Run([from](Conn& c) { return c.Write(from); });
  }
  // All the pieces in one call on the owner.
  Task<Result<std::size_t>> WriteGather(std::span<const std::span<const std::byte>> pieces) override {
    return Run([pieces](Conn& c) { return net::WriteGather(c, pieces); });
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

 private:
  Addr local_, remote_;
};

class OwnedPacketConn final : public OwnedBase<packet::EnhancePacketConn> {
 public:
  using Inner = packet::EnhancePacketConn;
  OwnedPacketConn(Owned<Inner> inner, Addr local) : OwnedBase(std::move(inner)), local_(std::move(local)) {}

  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override {
    return Run([into](Inner& c) { return c.ReadFrom(into); });
  }
  Task<packet::WaitRead> WaitReadFrom() override {
    // The block stays the pool's: its release may run on any task.
    auto call = Run([](Inner& c) { return c.WaitReadFrom(); });
    auto got = co_await std::move(call);
    if (!got) co_return packet::WaitRead{{}, {}, {}, got.error()};
    co_return std::move(*got);
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    return Run([from, &to](Inner& c) { return c.WriteTo(from, to); });
  }
  Addr LocalAddr() const override { return local_; }

 private:
  Addr local_;
};

}  // namespace

ConnPtr NewOwnedConn(asio::any_io_executor owner, ConnPtr conn) {
  Addr local = conn->LocalAddr(), remote = conn->RemoteAddr();
  return std::make_unique<OwnedConn>(Owned<Conn>(std::move(owner), std::shared_ptr<Conn>(std::move(conn))),
                                     std::move(local), std::move(remote));
}

packet::EnhancePacketConnPtr NewOwnedPacketConn(asio::any_io_executor owner, PacketConnPtr pc) {
  auto enhanced = packet::NewEnhancePacketConn(std::move(pc));
  Addr local = enhanced->LocalAddr();
  return std::make_unique<OwnedPacketConn>(
      Owned<packet::EnhancePacketConn>(std::move(owner), std::shared_ptr<packet::EnhancePacketConn>(std::move(enhanced))),
      std::move(local));
}

}  // namespace zentra::common::net
