#include "common/net/packet/packet.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/buf/conn.h"
#include "common/coro/semaphore.h"
#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"

namespace zentra::common::net::packet {

namespace {

Error SystemError(int code) { return Error::FromCode(std::error_code(code, std::system_category())); }

// Owns the wrapped connection and forwards every packet operation to it.
// Reading the wrapped connection gives the same datagrams, so reads may skip it.
template <class Inner>
class Forward : public ForwardConn<EnhancePacketConn, std::unique_ptr<Inner>>, public ReplaceableReader {
  using Base = ForwardConn<EnhancePacketConn, std::unique_ptr<Inner>>;

 public:
  explicit Forward(std::unique_ptr<Inner> inner) : Base(std::move(inner)) {}

  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override { return inner_->ReadFrom(into); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    return inner_->WriteTo(from, to);
  }
  bool ReaderReplaceable() const override { return true; }

 protected:
  using Base::inner_;
};

class WriterSkippable : public ReplaceableWriter {
 public:
  bool WriterReplaceable() const override { return true; }
};

// A datagram in `block` (its bytes between start and end), or nothing.
void Hand(WaitRead& out, buf::Buffer block) {
  if (block.IsNull() || block.IsEmpty()) return;
  out.data = block.Bytes();
  out.put = PutFunc(std::move(block));
}

// Any packet connection: its own ReadFrom into a pooled block.
class PlainConn final : public Forward<PacketConn>, public WriterSkippable {
 public:
  using Forward::Forward;

  Task<WaitRead> WaitReadFrom() override { return WaitReadWithReadFrom(*inner_); }
};

// A system UDP socket: recvmsg on its descriptor straight into a pooled block,
// the sender taken from the system's socket address. Its receive buffer is
// raised as far as the kernel allows, so that a burst of replies waits there
// while the reader is busy rather than being dropped.
class UdpConn final : public Forward<socket::UdpConn>, public WriterSkippable {
 public:
  explicit UdpConn(std::unique_ptr<socket::UdpConn> inner) : Forward(std::move(inner)) {
    inner_->GrowReceiveBuffer();
  }

  Task<WaitRead> WaitReadFrom() override {
    WaitRead out;
    for (;;) {
      if (auto ready = inner_->CheckRead(); !ready) {
        out.err = ready.error();
        co_return out;
      }
      const int fd = inner_->NativeHandle();
      if (fd < 0) {
        out.err = SystemError(EINVAL);
        co_return out;
      }
      buf::Buffer block = buf::Buffer::NewSize(kReadBlockSize);
      const std::span<std::byte> room = block.FreeBytes();
      // A datagram longer than the block spills into a per-thread overflow
      // (no suspension between the receive and the copy below), so a large
      // one arrives whole and the usual one costs no more than before.
      thread_local std::array<std::byte, kMaxDatagramSize> overflow;
      ::sockaddr_storage from{};
      ::iovec iov[2] = {{room.data(), room.size()}, {overflow.data(), overflow.size() - room.size()}};
      ::msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      const ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n < 0) {
        const int code = errno;
        if (code == EINTR) continue;
        if (code == EAGAIN || code == EWOULDBLOCK) {
          // Nothing to read: the block goes back before the wait, so that a
          // connection at rest (a UDP session between its datagrams) holds
          // none; wait, then take one again.
          block = buf::Buffer{};
          auto readable = co_await inner_->WaitReadable();
          if (!readable) {
            out.err = readable.error();
            co_return out;
          }
          continue;
        }
        out.err = SystemError(code);
        co_return out;
      }
      if (auto sender = FromSockaddr(reinterpret_cast<const ::sockaddr*>(&from), msg.msg_namelen))
        out.addr = std::move(*sender);
      // An empty datagram is no end of stream: no data, no error.
      const auto got = static_cast<std::size_t>(n);
      if (got > room.size()) {
        buf::Buffer whole = buf::Buffer::NewSize(got);
        whole.Write(room);
        whole.Write(std::span<const std::byte>(overflow.data(), got - room.size()));
        block = std::move(whole);
      } else {
        block.Extend(got);
      }
      Hand(out, std::move(block));
      co_return out;
    }
  }
};

// A buffer packet connection: its read waiter, else ReadPacket into a fresh
// packet buffer.
class SingConn final : public Forward<PacketConn>, public buf::BufferPacketConn, public WriterSkippable {
 public:
  explicit SingConn(PacketConnPtr pc)
      : Forward(std::move(pc)),
        sing_(dynamic_cast<buf::BufferPacketConn*>(inner_.get())),
        waiter_(buf::CreatePacketReadWaiter(inner_.get())) {}

  Task<Result<buf::SocksAddr>> ReadPacket(buf::Buffer& b) override { return sing_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer b, const buf::SocksAddr& to) override {
    return sing_->WritePacket(std::move(b), to);
  }

  Task<WaitRead> WaitReadFrom() override {
    WaitRead out;
    buf::Buffer b;
    buf::SocksAddr from;
    if (waiter_) {
      waiter_->InitializeReadWaiter({});
      auto p = co_await waiter_->WaitReadPacket();
      if (!p) {
        out.err = p.error();
        co_return out;
      }
      b = std::move(p->buffer);
      from = std::move(p->from);
    } else {
      b = buf::Buffer::New();
      auto r = co_await sing_->ReadPacket(b);
      if (!r) {
        out.err = r.error();
        co_return out;
      }
      from = std::move(*r);
    }
    if (from.IsFqdn() && buf::IsDomainName(from.fqdn))
      out.addr = Addr{"udp", from.fqdn, from.port};
    else
      out.addr = Addr{"udp", from.IsIP() ? from.addr.String() : std::string(), from.port};
    Hand(out, std::move(b));
    co_return out;
  }

 private:
  buf::BufferPacketConn* sing_;
  buf::PacketReadWaiterPtr waiter_;
};

// Holds an owner for as long as the wrapper exists.
class RefConn : public Forward<EnhancePacketConn>, public WriterSkippable {
 public:
  RefConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> owner)
      : Forward(std::move(pc)), owner_(std::move(owner)) {}
  Task<WaitRead> WaitReadFrom() override { return inner_->WaitReadFrom(); }

 protected:
  static Task<Result<void>> SendPacket(buf::BufferPacketConn& sing, buf::Buffer b, const buf::SocksAddr& to) {
    return sing.WritePacket(std::move(b), to);
  }

 private:
  std::shared_ptr<const void> owner_;
};

// Serialises writes through one lock; reads go past it.
class ThreadSafeConn : public Forward<EnhancePacketConn> {
 public:
  using Forward::Forward;
  Task<WaitRead> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    co_await access_.Acquire();
    Unlock unlock{access_};
    co_return co_await inner_->WriteTo(from, to);
  }

 protected:
  Task<Result<void>> SendPacket(buf::BufferPacketConn& sing, buf::Buffer b, const buf::SocksAddr& to) {
    co_await access_.Acquire();
    Unlock unlock{access_};
    co_return co_await sing.WritePacket(std::move(b), to);
  }

 private:
  struct Unlock {
    coro::Semaphore& s;
    ~Unlock() { s.Release(); }
  };
  coro::Semaphore access_{1};
};

// `Base` with the buffer operations of the connection given, which the
// enhanced form below it owns; writes go through `Base::SendPacket`.
template <class Base>
class WithBuffers final : public Base, public buf::BufferPacketConn {
 public:
  template <class... Args>
  explicit WithBuffers(buf::BufferPacketConn* sing, Args&&... args)
      : Base(std::forward<Args>(args)...), sing_(sing) {}
  Task<Result<buf::SocksAddr>> ReadPacket(buf::Buffer& b) override { return sing_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer b, const buf::SocksAddr& to) override {
    return this->SendPacket(*sing_, std::move(b), to);
  }

 private:
  buf::BufferPacketConn* sing_;
};

}  // namespace

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  // Exactly the socket type (it is final), not a wrapper around one.
  if (auto* udp = dynamic_cast<socket::UdpConn*>(pc.get())) {
    pc.release();
    return std::make_unique<UdpConn>(std::unique_ptr<socket::UdpConn>(udp));
  }
  if (auto* enhanced = dynamic_cast<EnhancePacketConn*>(pc.get())) {
    pc.release();
    return EnhancePacketConnPtr(enhanced);
  }
  if (dynamic_cast<buf::BufferPacketConn*>(pc.get()) != nullptr) return std::make_unique<SingConn>(std::move(pc));
  return std::make_unique<PlainConn>(std::move(pc));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> owner) {
  auto* sing = dynamic_cast<buf::BufferPacketConn*>(pc.get());
  auto enhanced = NewEnhancePacketConn(std::move(pc));
  if (sing != nullptr) return std::make_unique<WithBuffers<RefConn>>(sing, std::move(enhanced), std::move(owner));
  return std::make_unique<RefConn>(std::move(enhanced), std::move(owner));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  auto* sing = dynamic_cast<buf::BufferPacketConn*>(pc.get());
  auto enhanced = NewEnhancePacketConn(std::move(pc));
  if (sing != nullptr) return std::make_unique<WithBuffers<ThreadSafeConn>>(sing, std::move(enhanced));
  return std::make_unique<ThreadSafeConn>(std::move(enhanced));
}

std::optional<Addr> FromSockaddr(const ::sockaddr* sa, std::size_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= sizeof(::sockaddr_in)) {
    ::sockaddr_in in{};
    std::memcpy(&in, sa, sizeof(in));
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in.sin_addr, b.size());
    return socket::FromEndpoint("udp", asio::ip::address_v4(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(::sockaddr_in6)) {
    ::sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof(in6));
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, b.size());
    return socket::FromEndpoint("udp", asio::ip::address_v6(b, in6.sin6_scope_id), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

Task<WaitRead> WaitReadWithReadFrom(PacketConn& pc) {
  WaitRead out;
  // The connection's datagrams may be as large as UDP allows (UDP over a
  // stream carries up to 64 KiB): read into a block that size, and move a
  // usual one into a usual block so that a queued datagram holds no more.
  buf::Buffer block = buf::Buffer::NewSize(kMaxDatagramSize);
  auto r = co_await pc.ReadFrom(block.FreeBytes());
  if (!r) {
    out.err = r.error();
    co_return out;
  }
  out.addr = std::move(r->from);
  block.Extend(r->size);
  if (r->size <= kReadBlockSize) {
    buf::Buffer small = buf::Buffer::NewSize(kReadBlockSize);
    small.Write(block.Bytes());
    block = std::move(small);
  }
  Hand(out, std::move(block));
  co_return out;
}

}  // namespace zentra::common::net::packet
