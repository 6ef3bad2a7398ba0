/*
 * Takes TCP streams and UDP datagrams that were headed elsewhere and passes them to a tunnel with
 * the address the client wanted. New hands accepted connections to HandleTProxyConn, which reads
 * that address from the socket itself. NewUDP starts TProxyReadLoop, which reads it from each
 * datagram's control data and wraps the payload in a TProxyPacket. Answers come back through
 * WriteBackTo into ReplySockets, which sends from a socket bound to the reply's source. The UDP
 * socket, its read loop and the reply sockets share one io context, held together in
 * UDPListener::State, so a close from another thread has to be posted there.
 */
#include "listener/tproxy/tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>

#include "common/coro/io_pool.h"
#include "common/coro/owned.h"
#include "common/net/packet/packet.h"
#include "common/netip/addr.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::tproxy {
namespace socks5 = transport::socks5;
namespace netip = common::netip;
namespace {

const Error ErrNotSupported{"not supported on current platform"};

Error SysErr(int err) { return Error::FromCode(std::error_code(err, std::generic_category())); }

// A failed getsockname counts as not IPv6, so callers then treat the socket as IPv4 and report a
// failing IPv4 option.
bool IsV6Socket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
}

// Lets the socket take traffic for addresses that are not this host's (and
// send from them), for both families a dual-stack socket serves.
Result<void> MakeTransparent(int fd) {
  int on = 1;
  const bool v6 = IsV6Socket(fd);
  // The IPv4 option may fail on an IPv6 socket without harm to the IPv6 side, so its error counts
  // only when the socket is IPv4. The IPv6 option below is mandatory for an IPv6 socket.
  if (::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0 && !v6) return Fail(SysErr(errno));
  if (v6 && ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on) != 0) return Fail(SysErr(errno));
  return {};
}

bool ToSockaddr(const net::Addr& a, sockaddr_storage& ss, socklen_t& len) {
  auto ip = netip::ParseAddr(a.host);
  if (!ip) return false;
  const auto v = ip->Unmap();
  std::memset(&ss, 0, sizeof ss);
  if (v.Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, v.data(), 4);
    len = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, v.data(), 16);
    len = sizeof *s6;
  }
  return true;
}

Task<void> HandleTProxyConn(net::ConnPtr conn, constant::Tunnel& tunnel, inbound::Additions additions) {
  // A transparent socket's local address is where the client was going.
  auto target = socks5::ParseAddrToSocksAddr(conn->LocalAddr());
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  // The metadata reads from *conn, so it has to be built before conn is moved into the tunnel
  // call.
  auto md = inbound::NewSocket(*target, *conn, constant::Type::TPROXY, additions);
  co_await tunnel.HandleTCPConn(std::move(conn), std::move(md));
}

// The sockets replies go out of, one bound to each source a reply comes
// from; on the listener's context only. At most `kMax` stay open, the least
// recently used goes first.
class ReplySockets {
 public:
  static constexpr std::size_t kMax = 256;
  ~ReplySockets() {
    for (auto& [_, e] : by_key_) ::close(e.fd);
  }
  // Sends one datagram to the client without waiting: a full send buffer comes back as an error,
  // not as a suspended caller. The destination is converted first because its family decides what
  // kind of socket SocketFor opens.
  Result<std::size_t> Send(std::span<const std::byte> data, const net::Addr& from, const net::Addr& to) {
    sockaddr_storage dst{};
    socklen_t dst_len = 0;
    if (!ToSockaddr(to, dst, dst_len)) return Fail(socks5::ErrAddressInvalid);
    auto fd = SocketFor(from, dst.ss_family);
    if (!fd) return Fail(fd.error());
    const auto n = ::sendto(*fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&dst), dst_len);
    if (n < 0) return Fail(SysErr(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  // The list iterator lets a cache hit move its key to the front without searching; list iterators
  // stay valid through splice and through changes to other nodes.
  struct Entry {
    int fd;
    std::list<std::string>::iterator at;
  };
  // Returns the cached socket for this source, or opens, marks and binds a new one. The cache
  // changes only after the bind has succeeded, so a failure leaves the existing entries alone. The
  // descriptor stays owned by the map; callers must not close it.
  Result<int> SocketFor(const net::Addr& from, int family) {
    const std::string key = from.String();
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      order_.splice(order_.begin(), order_, it->second.at);
      return it->second.fd;
    }
    sockaddr_storage src{};
    socklen_t src_len = 0;
    if (!ToSockaddr(from, src, src_len)) return Fail(socks5::ErrAddressInvalid);
    // A reply from an IPv4 source to an IPv6 client socket (or back) goes
    // out of a socket of the client's family.
    if (src.ss_family != family && family == AF_INET6) {
      const auto mapped = netip::ParseAddr(from.host)->As16();  // IPv4-mapped form
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&src);
      std::memset(&src, 0, sizeof src);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(from.port);
      std::memcpy(&s6->sin6_addr, mapped.data(), 16);
      src_len = sizeof *s6;
    }
    const int fd = ::socket(src.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(SysErr(errno));
    // On Linux, UDP sockets that all set SO_REUSEADDR can share an address and port, so this bind
    // can coexist with another such socket on the same source.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Transparency has to come before bind: the source is usually an address this host does not
    // own, and bind would reject it otherwise.
    if (auto r = MakeTransparent(fd); !r || ::bind(fd, reinterpret_cast<sockaddr*>(&src), src_len) != 0) {
      // Saved before close, which may overwrite errno. It is used only when bind failed; a
      // MakeTransparent failure carries its own error.
      const int err = errno;
      ::close(fd);
      return Fail(r ? SysErr(err) : r.error());
    }
    // Evicting before the insert keeps the map at 256 entries or fewer: with 256 present, one goes
    // and the new one takes its place.
    if (by_key_.size() >= kMax) {
      // This refers to the string inside the list node, so pop_back has to come last, after both
      // map lookups.
      const auto& oldest = order_.back();
      ::close(by_key_[oldest].fd);
      by_key_.erase(oldest);
      order_.pop_back();
    }
    order_.push_front(key);
    by_key_[key] = {fd, order_.begin()};
    return fd;
  }
  std::list<std::string> order_;
  std::map<std::string, Entry> by_key_;
};

using OwnedReplies = common::coro::Owned<ReplySockets>;

// One received datagram with its own copy of the payload. LocalAddr gives the client and InAddr
// the address the client sent to.
class TProxyPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  TProxyPacket(OwnedReplies replies, net::Addr client, net::Addr dst, std::vector<std::byte> payload)
      : replies_(std::move(replies)), client_(std::move(client)), dst_(std::move(dst)), payload_(std::move(payload)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {}
  net::Addr LocalAddr() const override { return client_; }
  net::Addr InAddr() const override { return dst_; }
  // The reply sockets belong to the listener's context, so the send goes through Call. The
  // addresses are copied into the closure but data is only a view: the caller must keep those
  // bytes alive until this is awaited to the end.
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net::Addr& from) override {
    if (from.Empty()) co_return Fail(socks5::ErrAddressInvalid);
    auto send = [data, from, to = client_](ReplySockets& r) { return r.Send(data, from, to); };
    auto sent = replies_.Call(std::move(send));
    co_return co_await std::move(sent);
  }

 private:
  OwnedReplies replies_;
  net::Addr client_, dst_;
  std::vector<std::byte> payload_;
};

// The original destination of a received datagram, from its control data.
std::optional<net::Addr> OrigDst(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
      // The control length includes its header, so that is subtracted: on 64-bit Linux an IPv4
      // entry has length 32, less 16 of header, leaving the 16 bytes of a sockaddr_in.
      return net::packet::FromSockaddr(reinterpret_cast<const sockaddr*>(CMSG_DATA(c)), c->cmsg_len - CMSG_LEN(0));
    }
  }
  return std::nullopt;
}

}  // namespace

// Shared by the listener and its read loop, so it outlives the UDPListener while the loop still
// runs. closed is atomic because Close may run on a different thread from the loop.
struct UDPListener::State {
  std::shared_ptr<net::socket::UdpConn> sock;
  asio::any_io_executor ex;
  OwnedReplies replies;
  net::Addr local;
  std::atomic<bool> closed{false};
};

namespace {

Task<void> TProxyReadLoop(std::shared_ptr<UDPListener::State> st, constant::Tunnel* tunnel,
                          inbound::Additions additions) {
  // Larger than the biggest UDP payload, so datagrams are not cut short.
  std::vector<std::byte> buf(65536);
  alignas(cmsghdr) std::array<char, 256> control{};
  for (;;) {
    // A failed wait ends the loop only after Close has set closed; other failures are retried.
    if (auto r = co_await st->sock->WaitReadable(); !r) {
      if (st->closed) co_return;
      continue;
    }
    const int fd = st->sock->NativeHandle();
    if (fd < 0) co_return;
    // Drains what is queued before waiting again; recvmsg fails when the queue is empty, which
    // leads back to WaitReadable.
    for (;;) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      // Built anew for each datagram, since recvmsg overwrites the name and control lengths with
      // what it actually stored.
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      const auto n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      auto client = net::packet::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
      auto dst = OrigDst(msg);
      // Without a sender there is nobody to answer, and without the original destination nowhere
      // to route, so the datagram is skipped.
      if (!client || !dst) continue;
      auto target = socks5::ParseAddrToSocksAddr(*dst);
      if (!target) continue;
      auto md = inbound::NewPacket(*target, *client, *dst, constant::Type::TPROXY, additions);
      // buf is reused by the next recvmsg, so the packet needs its own copy. An empty datagram (n
      // is 0) is still passed on.
      std::vector<std::byte> payload(buf.begin(), buf.begin() + n);
      tunnel->HandleUDPPacket(std::make_shared<TProxyPacket>(st->replies, *client, *dst, std::move(payload)),
                              std::move(md));
    }
  }
}

}  // namespace

std::string UDPListener::Address() const { return state_->local.String(); }

void UDPListener::Close() {
  // The exchange makes repeated calls harmless, the destructor's included. The flag is set before
  // the socket closes, so the read loop sees it when its wait fails.
  if (!state_ || state_->closed.exchange(true)) return;
  state_->replies.Close();
  // The port is free at once; the socket closes on its context, unwaited.
  auto sock = state_->sock;
  if (common::coro::RunningIn(state_->ex)) {
    (void)sock->Close();
    return;
  }
  sock->ReleaseAddress();
  asio::post(state_->ex, [sock] { (void)sock->Close(); });
}

// Has no success result: it returns either the bind error or ErrNotSupported.
Result<void> RefuseTcp(const std::string& address) {
  auto probe = inbound::ListenPlain(address);
  if (!probe) return Fail(probe.error());
  (*probe)->Close();
  return Fail(ErrNotSupported);
}

Result<void> RefuseUdp(const std::string& address) {
  auto s = inbound::ListenPacketPlain(address, &common::coro::IoPool::Get().NextBesideHome());
  if (!s) return Fail(s.error());
  (void)(*s)->Close();
  return Fail(ErrNotSupported);
}

Result<ListenerPtr> New(const std::string& address, constant::Tunnel& tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TPROXY"), inbound::WithSpecialRules("")};
#if defined(__APPLE__)
  return Fail(RefuseTcp(address).error());
#else
  auto l = inbound::ListenPlain(address, MakeTransparent);
  if (!l) return Fail(l.error());
  auto out = std::unique_ptr<Listener>(new Listener());
  out->l_ = *l;
  out->addr_ = address;
  // The accept loop keeps this pointer, so the tunnel must outlive the listener's connections.
  auto* t = &tunnel;
  inbound::StartAcceptLoop(*l, [t, additions = std::move(additions)](net::ConnPtr c) {
    return HandleTProxyConn(std::move(c), *t, additions);
  });
  return out;
#endif
}

Result<UDPListenerPtr> NewUDP(const std::string& address, constant::Tunnel& tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TPROXY"), inbound::WithSpecialRules("")};
#if defined(__APPLE__)
  return Fail(RefuseUdp(address).error());
#else
  auto& io = common::coro::IoPool::Get().NextBesideHome();
  auto s = inbound::ListenPacketPlain(address, &io);
  if (!s) return Fail(s.error());
  const int fd = (*s)->NativeHandle();
  if (auto r = MakeTransparent(fd); !r) {
    (void)(*s)->Close();
    return Fail(r.error());
  }
  int on = 1;
  const bool v6 = IsV6Socket(fd);
  // Without this option OrigDst finds nothing on an IPv4 socket and the loop would skip all its
  // datagrams, so failure there is fatal. An IPv6 socket may lack it.
  if (::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on) != 0 && !v6) {
    const int err = errno;
    (void)(*s)->Close();
    return Fail(SysErr(err));
  }
  if (v6) ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &on, sizeof on);
  auto st = std::make_shared<UDPListener::State>();
  // Read before the next lines move the socket out of *s.
  st->local = (*s)->LocalAddr();
  st->ex = io.get_executor();
  st->sock = std::shared_ptr<net::socket::UdpConn>(std::move(*s));
  st->replies = common::coro::MakeOwned<ReplySockets>(st->ex);
  auto out = std::unique_ptr<UDPListener>(new UDPListener());
  out->state_ = st;
  out->addr_ = address;
  // The detached loop holds its own reference to st, whose fields must all be set by now.
  asio::co_spawn(io, TProxyReadLoop(st, &tunnel, std::move(additions)), asio::detached);
  return out;
#endif
}

}  // namespace zentra::listener::tproxy
