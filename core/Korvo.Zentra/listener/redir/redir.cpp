/*
 * Takes TCP connections that NAT redirected to a local port, finds the destination each client
 * first asked for and hands both to the tunnel. New starts an accept loop that runs HandleRedir,
 * which asks a NatLookup: the conntrack form queries the accepted socket, the packet-filter form
 * queries a device by address pair. The loop keeps the tunnel and the lookup by address, so both
 * must outlive it.
 */
#include "listener/redir/redir.h"

#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/netip/addr.h"

namespace zentra::listener::redir {
namespace socks5 = transport::socks5;
namespace netip = common::netip;
namespace {

// The IPv6 form of the conntrack query (linux/netfilter_ipv6/ip6_tables.h).
constexpr int kIP6TSoOriginalDst = 80;

Error SystemError(int err) { return Error::FromCode(std::error_code(err, std::generic_category())); }

// Copies an address's bytes (4 for IPv4, 16 for IPv6) to `at`.
void PutIP(std::uint8_t* at, const net::Addr& a) {
  auto ip = netip::ParseAddr(a.host);
  // An address that does not parse writes nothing, so its field keeps the zeros it started with.
  if (!ip) return;
  const auto v = ip->Unmap();
  std::memcpy(at, v.data(), v.size());
}

// High byte first: port 443 is written as 01 bb.
void PutPort(std::uint8_t* at, std::uint16_t port) {
  at[0] = static_cast<std::uint8_t>(port >> 8);
  at[1] = static_cast<std::uint8_t>(port);
}

Task<void> HandleRedir(net::ConnPtr conn, constant::Tunnel& tunnel, inbound::Additions additions,
                       const NatLookup& lookup) {
  auto* sock = net::FindCapability<net::SpliceEndpoint>(conn.get());
  // Without a socket descriptor the value is -1. The conntrack form refuses that, while the
  // packet-filter form ignores the descriptor and can still answer.
  const int fd = sock ? sock->SpliceDescriptor() : -1;
  auto target = lookup.Lookup(fd, conn->RemoteAddr(), conn->LocalAddr());
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  if (fd >= 0) inbound::ApplyKeepAlive(fd);
  // Reads the connection's details, so it must come before the next statement moves the connection
  // away.
  auto md = inbound::NewSocket(*target, *conn, constant::Type::REDIR, additions);
  co_await tunnel.HandleTCPConn(std::move(conn), std::move(md));
}

}  // namespace

Result<socks5::Addr> ConntrackLookup::Lookup(int fd, const net::Addr&, const net::Addr& local) const {
  if (fd < 0) return Fail(Error("no socket to ask"));
  const auto own = netip::ParseAddr(local.host);
  if (!own) return Fail(own.error());
  if (own->Unmap().Is4()) {
    sockaddr_in dst{};
    socklen_t len = sizeof dst;
    if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &dst, &len) != 0) return Fail(SystemError(errno));
    const auto* b = reinterpret_cast<const std::uint8_t*>(&dst.sin_addr);
    const auto ip = netip::Addr::From4({b[0], b[1], b[2], b[3]});
    const std::uint16_t port = ntohs(dst.sin_port);
    // Passing such an answer on would name this listener itself as the destination.
    if (ip == own->Unmap() && port == local.port) return Fail(Error("no redirect for this connection"));
    return socks5::AddrFromStdAddrPort(netip::AddrPort(ip, port));
  }
  sockaddr_in6 dst{};
  socklen_t len = sizeof dst;
  if (::getsockopt(fd, SOL_IPV6, kIP6TSoOriginalDst, &dst, &len) != 0) return Fail(SystemError(errno));
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &dst.sin6_addr, 16);
  const auto ip = netip::Addr::From16(b);
  const std::uint16_t port = ntohs(dst.sin6_port);
  if (ip == *own && port == local.port) return Fail(Error("no redirect for this connection"));
  // Always the IPv6 form (SOCKS type 4), as the socket's family is.
  socks5::Addr out{socks5::kAtypIPv6};
  out.insert(out.end(), b.begin(), b.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

// Addresses start at 0 and 16 and ports at 64 and 68. What is not set stays zero, including bytes
// 48 to 51 and 76 to 77, where Lookup reads the answer.
std::array<std::uint8_t, 84> PfNatLookRequest(const net::Addr& peer, const net::Addr& local) {
  std::array<std::uint8_t, 84> r{};
  PutIP(r.data() + 0, peer);
  PutIP(r.data() + 16, local);
  PutPort(r.data() + 64, peer.port);
  PutPort(r.data() + 68, local.port);
  r[80] = 2;  // AF_INET of the device
  r[81] = 6;  // TCP
  r[82] = 0;
  r[83] = 2;  // outbound
  return r;
}

PfLookup::PfLookup(std::string device, Ioctl ioctl) : device_(std::move(device)), ioctl_(std::move(ioctl)) {
  // An empty function gets the system call, wrapped in a lambda that gives the variadic ::ioctl a
  // fixed signature.
  if (!ioctl_) ioctl_ = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); };
}

Result<socks5::Addr> PfLookup::Lookup(int, const net::Addr& peer, const net::Addr& local) const {
  const int dev = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
  if (dev < 0) return Fail(SystemError(errno));
  auto req = PfNatLookRequest(peer, local);
  const int rc = ioctl_(dev, kDIOCNATLOOK, req.data());
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(dev);
  if (rc != 0) return Fail(SystemError(err));
  socks5::Addr out{socks5::kAtypIPv4};
  // The device answers in the request buffer. Address and port are already in network order, as
  // SOCKS wants them, so the bytes are copied unchanged.
  out.insert(out.end(), req.begin() + 48, req.begin() + 52);
  out.insert(out.end(), req.begin() + 76, req.begin() + 78);
  return out;
}

// The object is built on the first call and lives until the program exits, so an accept loop can
// keep its address.
const NatLookup& PlatformNatLookup() {
#if defined(__APPLE__)
  static const PfLookup lookup;
#else
  static const ConntrackLookup lookup;
#endif
  return lookup;
}

Result<ListenerPtr> New(const std::string& address, constant::Tunnel& tunnel, inbound::Additions additions,
                        const NatLookup* lookup) {
  // The defaults apply only to an empty list; a caller that passes its own additions gets neither
  // of these two.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-REDIR"), inbound::WithSpecialRules("")};
  auto l = inbound::ListenPlain(address);
  if (!l) return Fail(l.error());
  auto out = std::unique_ptr<Listener>(new Listener());
  out->l_ = *l;
  out->addr_ = address;
  const NatLookup* nat = lookup ? lookup : &PlatformNatLookup();
  auto* t = &tunnel;
  inbound::StartAcceptLoop(*l, [t, nat, additions = std::move(additions)](net::ConnPtr c) {
    return HandleRedir(std::move(c), *t, additions, *nat);
  });
  return out;
}

}  // namespace zentra::listener::redir
