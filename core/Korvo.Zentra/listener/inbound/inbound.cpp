/*
 * Builds the metadata records of inbound connections and packets, judges peers against prefix
 * lists, and opens and serves the listening sockets. Listening settings sit in one process-wide
 * record behind a lock; ListenContext copies them as it opens a socket, so a later change reaches
 * only later listeners. A listener owns one acceptor, or several sharing a port across the I/O
 * contexts, and an accept loop on each hands connections to a handler on a chosen context. Closing
 * only shuts the sockets down; that wakes the loops, which then close their own sockets.
 */
#include "listener/inbound/inbound.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/v6_only.hpp>

#include "common/coro/io_pool.h"
#include "common/strings/utf8.h"
#include "common/net/socket/tcp_conn.h"
#include "common/xsync/published.h"
#include "listener/inbound/listen_socket.h"
#include "component/keepalive/keepalive.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::inbound {
namespace socks5 = transport::socks5;
namespace {

// "example.com." becomes "example.com", so a fully qualified name compares equal to the plain one;
// a string of dots alone becomes empty.
void TrimDots(std::string& s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
}

// Reads an address object the way a record's destination is read, into a
// scratch record.
std::optional<std::pair<netip::Addr, std::uint16_t>> ReadAddr(const net::Addr& addr) {
  if (addr.Empty()) return std::nullopt;
  // An IP host (every socket's address) reads as the text would, without
  // the text; a socket's IPv4 text (nearly every one) without the full parse.
  if (std::array<std::uint8_t, 4> b; netip::ReadPlainIPv4(addr.host, b))
    return std::pair{netip::Addr::From4(b), addr.port};
  // Unmap turns an IPv4 address written in IPv6-mapped form back into IPv4, so that IPv4 prefixes
  // and rules match it.
  if (auto ip = netip::ParseAddr(addr.host)) return std::pair{ip->Unmap(), addr.port};
  // Last resort for text that is not a plain IP: the record's own parser decides. The IP it leaves
  // may be invalid, which is why PeerIP tests it again.
  Metadata scratch;
  if (!scratch.SetRemoteAddress(addr.String())) return std::nullopt;
  return std::pair{scratch.DstIP, scratch.DstPort};
}

// Read at every accept on every I/O thread.
struct PrefixLists {
  common::xsync::Published<PrefixList> skip_auth;
  // Starts with both whole address families, because an empty list contains nothing: storing an
  // empty allowed list refuses every peer.
  common::xsync::Published<PrefixList> allowed{PrefixList{*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")}};
  common::xsync::Published<PrefixList> disallowed;
};
PrefixLists& Lists() {
  // Built on first use, which the language makes thread-safe, so no other static initialiser can
  // meet it unbuilt.
  static PrefixLists l;
  return l;
}

bool PrefixesContains(const PrefixList& prefixes, const netip::Addr& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  // The zone names a local interface, not part of the address bits, so it is dropped before a
  // link-local peer is compared with the prefixes.
  auto a = ip.Unmap().WithZone("");
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const netip::Prefix& p) { return p.Contains(a); });
}

// Gives nothing for an empty address, unreadable text or a record without a valid IP, so JudgePeer
// has one case to handle.
std::optional<netip::Addr> PeerIP(const net::Addr& addr) {
  auto read = ReadAddr(addr);
  if (!read || !read->first.IsValid()) return std::nullopt;
  return read->first.Unmap();
}

// Process-wide listening settings; `mu` guards every field, and readers take it shared.
struct ListenConfig {
  std::shared_mutex mu;
  bool tfo = false;
  std::optional<bool> mptcp;
  // False until SetKeepAlive is first called. Until then ListenContext and ApplyKeepAlive leave
  // the socket's keep-alive options alone.
  bool keep_alive_set = false;
  bool keep_alive_off = false;
  std::chrono::seconds idle{}, interval{};
};
ListenConfig& Config() {
  static ListenConfig c;
  return c;
}


}  // namespace

// The closure owns the name and copies it into each record, so one addition can be applied to many
// connections.
Addition WithInName(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  // A user name a client sent, kept as UTF-8.
  return [user = common::strings::ValidUTF8(std::move(user))](Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.SpecialProxy = name; };
}
Addition WithSrcAddr(net::Addr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    // An unreadable address leaves the fields as they were.
    if (auto r = ReadAddr(addr)) std::tie(m.SrcIP, m.SrcPort) = *r;
  };
}
Addition WithInAddr(net::Addr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    if (auto r = ReadAddr(addr)) std::tie(m.InIP, m.InPort) = *r;
  };
}
Addition WithDstAddr(net::Addr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    // An empty address keeps the destination already parsed from the request.
    if (!addr.Empty()) (void)m.SetRemoteAddress(addr.String());
  };
}
Addition Placeholder() {
  return [](Metadata&) {};
}

// Lets callers iterate without a null test. For a non-null pointer the reference is valid only as
// long as the list it points to.
const Additions& AdditionsOf(const AdditionsPtr& p) {
  static const Additions none;
  return p ? *p : none;
}

// Reads a SOCKS5 address: a type byte, the address, then a two-byte port. Empty, truncated or
// unknown input returns before anything is written, so the record keeps the values it had.
void ParseSocksAddr(std::span<const std::uint8_t> t, Metadata& m) {
  if (t.empty()) return;
  // The port is big-endian: bytes 0x01 0xBB give 1 * 256 + 187 = 443. Callers check the size
  // first, since nothing is checked here.
  auto port = [&](std::size_t at) { return static_cast<std::uint16_t>((t[at] << 8) | t[at + 1]); };
  switch (t[0]) {
    case socks5::kAtypIPv4:
      // One type byte, four address bytes and two port bytes make 7.
      if (t.size() < 7) return;
      m.DstIP = netip::Addr::From4({t[1], t[2], t[3], t[4]});
      m.DstPort = port(5);
      break;
    case socks5::kAtypDomainName: {
      // The first test must come before t[1] is read. For "example.com", with length 11, at least
      // 2 + 11 + 2 = 15 bytes are needed and the port starts at index 13.
      if (t.size() < 2 || t.size() < 2u + t[1] + 2) return;
      m.Host.assign(reinterpret_cast<const char*>(t.data() + 2), t[1]);
      TrimDots(m.Host);
      common::strings::MakeValidUTF8(m.Host);
      m.DstPort = port(2 + t[1]);
      break;
    }
    case socks5::kAtypIPv6: {
      // One type byte, sixteen address bytes and two port bytes make 19.
      if (t.size() < 19) return;
      std::array<std::uint8_t, 16> b{};
      std::copy(t.begin() + 1, t.begin() + 17, b.begin());
      m.DstIP = netip::Addr::From16(b);
      m.DstPort = port(17);
      break;
    }
    default: return;
  }
  // A client may send an IPv4 destination in IPv6-mapped form; it is stored as IPv4. A domain name
  // leaves the IP of a fresh record invalid, hence the test.
  if (m.DstIP.IsValid()) m.DstIP = m.DstIP.Unmap();
}

void ParseHTTPAddr(std::string_view host_field, Metadata& m) {
  std::string host(host_field), port;
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    auto tail = std::string_view(host).substr(colon + 1);
    // Only an all-digit tail counts as a port. In "[::1]" the tail is "1]", so the host stays
    // whole; in "example.com:" the tail is empty, which passes, and the default port is used.
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      port = tail;
      host.resize(colon);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  TrimDots(host);
  if (port.empty()) port = "80";
  // Brackets were stripped above so that dots could be trimmed; an IPv6 host needs them again to
  // keep its colons apart from the port. "[::1]" ends up as "[::1]:80".
  const std::string joined = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  (void)m.SetRemoteAddress(joined);
}

namespace {
MetadataPtr Finish(MetadataPtr m, const net::Addr& src, const std::optional<net::Addr>& in, const Additions& add) {
  // As WithSrcAddr and WithInAddr, without a function object per connection.
  if (auto r = ReadAddr(src)) std::tie(m->SrcIP, m->SrcPort) = *r;
  if (in) {
    if (auto r = ReadAddr(*in)) std::tie(m->InIP, m->InPort) = *r;
  }
  // Additions run last and in order, so they can override the addresses, network or type set
  // before, and a later one wins over an earlier one.
  for (const auto& a : add) a(*m);
  return m;
}
}  // namespace

MetadataPtr NewSocket(std::span<const std::uint8_t> target, const net::Conn& conn, constant::Type type,
                      const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  return Finish(std::move(m), conn.RemoteAddr(), conn.LocalAddr(), additions);
}

// Takes the target already encoded as a SOCKS5 address, while NewHTTPS takes the host text of the
// request.
MetadataPtr NewHTTP(std::span<const std::uint8_t> target, const net::Conn& source, const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  return Finish(std::move(m), source.RemoteAddr(), source.LocalAddr(), additions);
}

MetadataPtr NewHTTPS(std::string_view host_field, const net::Conn& conn, const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  ParseHTTPAddr(host_field, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  return Finish(std::move(m), conn.RemoteAddr(), conn.LocalAddr(), additions);
}

// There is no connection to ask here, so the caller passes the addresses; without `in` the inbound
// address stays unset.
MetadataPtr NewPacket(std::span<const std::uint8_t> target, const net::Addr& from, const std::optional<net::Addr>& in,
                      constant::Type type, const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  return Finish(std::move(m), from, in, additions);
}

void SetSkipAuthPrefixes(PrefixList p) { Lists().skip_auth.Store(std::move(p)); }
void SetAllowedIPs(PrefixList p) { Lists().allowed.Store(std::move(p)); }
void SetDisAllowedIPs(PrefixList p) { Lists().disallowed.Store(std::move(p)); }
PrefixList SkipAuthPrefixes() { return Lists().skip_auth.Load(); }
PrefixList AllowedIPs() { return Lists().allowed.Load(); }
PrefixList DisAllowedIPs() { return Lists().disallowed.Load(); }

// Runs the full judgement and keeps one part. A caller that needs both answers should call
// JudgePeer once, which reads the address a single time.
bool IsRemoteAddrAllowed(const net::Addr& addr) { return JudgePeer(addr).allowed; }

PeerVerdict JudgePeer(const net::Addr& addr) {
  auto ip = PeerIP(addr);
  if (!ip) return {};
  auto& lists = Lists();
  // The disallowed list wins: a peer in both lists is refused. The skip-auth answer is worked out
  // separately and can be true for a refused peer, so `allowed` has to be tested as well.
  return {PrefixesContains(*lists.allowed.Look(), *ip) && !PrefixesContains(*lists.disallowed.Look(), *ip),
          PrefixesContains(*lists.skip_auth.Look(), *ip)};
}

bool SkipAuthRemoteAddr(const net::Addr& addr) { return JudgePeer(addr).skip_auth; }

void SetTfo(bool on) {
  std::unique_lock lock(Config().mu);
  Config().tfo = on;
}
bool Tfo() {
  std::shared_lock lock(Config().mu);
  return Config().tfo;
}
void SetMPTCP(bool on) {
  std::unique_lock lock(Config().mu);
  Config().mptcp = on;
}
bool MPTCP() {
  std::shared_lock lock(Config().mu);
  return Config().mptcp.value_or(false);
}
// All four fields change under one lock, so a listener being opened cannot combine an old interval
// with a new idle time.
void SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, bool disabled) {
  std::unique_lock lock(Config().mu);
  auto& c = Config();
  c.keep_alive_set = true;
  c.keep_alive_off = disabled;
  c.idle = idle;
  c.interval = interval;
}

// Checks a listen address without any name lookup: "localhost" becomes a loopback address, an IP
// or an empty host passes unchanged, and any other host name fails.
Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  static constexpr std::string_view kNets[] = {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  // An unlisted network name is not judged here, and its address is returned as given.
  if (std::find(std::begin(kNets), std::end(kNets), network) == std::end(kNets)) return std::string(address);
  auto split = netip::SplitHostPort(address);
  // A malformed address also passes through; ListenAddr splits it again and reports that error.
  if (!split || split->first.empty()) return std::string(address);
  const auto& [host, port] = *split;
  if (host == "localhost") {
    if (network.ends_with('6')) return "[::1]:" + port;
    return "127.0.0.1:" + port;
  }
  if (!netip::ParseAddr(host)) return Fail(Errorf("invalid network address: {}", address));
  return std::string(address);
}

asio::io_context& IoContext() { return common::coro::IoPool::Get().Home(); }

namespace {
// The endpoint of a listen address: an empty host listens on every address.
Result<net::Addr> ListenAddr(std::string_view network, std::string_view address) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  auto split = netip::SplitHostPort(*resolved);
  if (!split) return Fail(split.error());
  unsigned port = 0;
  const auto& p = split->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // All of the text must be the number: "80x" stops before the end, an empty port sets an error,
  // and 65536 is over the range. The check has to precede the cast to 16 bits, which would wrap.
  if (ec != std::errc() || end != p.data() + p.size() || port > 65535) {
    return Fail(Errorf("listen {} {}: address {}: invalid port", network, address, p));
  }
  std::string host = split->first;
  // The IPv6 wildcard serves IPv4 as well, because the openers below turn v6_only off for it.
  if (host.empty()) host = "::";
  return net::Addr{std::string(network), host, static_cast<std::uint16_t>(port)};
}

Error ListenError(std::string_view network, std::string_view address, const boost::system::error_code& ec) {
  return Errorf("listen {} {}: bind: {}", network, address, Error::FromCode(ec));
}
}  // namespace

// A running accept loop holds a shared pointer to the listener, so with loops started this runs
// only after the last of them has ended.
TcpListener::~TcpListener() { Close(); }

void TcpListener::Close() {
  // Only the first call goes on. The flag is set before the shutdowns because a woken loop tests
  // Closed(); if it were still false, the loop would back off and retry.
  if (closed_.exchange(true)) return;
  // A shut-down listening socket frees its port and fails its pending and
  // next accepts: each accept loop then sees the listener closed and closes
  // its socket on its own context, without anyone waiting for that context.
  // A listener with no loop closes its socket when it goes.
  std::lock_guard lock(siblings_mu_);
  // The lock pairs with the one AcceptLoop holds while closing. Without it a socket could be
  // closed after is_open, and its descriptor number reused before the shutdown.
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  for (auto& s : siblings_) {
    if (s->is_open()) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
}

// Takes connections from the listener's own socket only. A listener with sibling sockets needs
// StartAcceptLoop, or what the kernel queues on the siblings is not picked up.
Task<Result<net::ConnPtr>> TcpListener::Accept() { co_return co_await AcceptOn(acceptor_.get_executor()); }

Task<Result<net::ConnPtr>> TcpListener::AcceptOn(asio::any_io_executor ex) {
  // Captures `ex` by reference and is itself passed by reference; both live in this coroutine's
  // frame, which lasts until the awaited accept ends.
  const PickContext here = [&ex](const asio::ip::address&) { return ex; };
  co_return co_await AcceptFrom(acceptor_, here);
}

Task<Result<net::ConnPtr>> TcpListener::AcceptFrom(asio::ip::tcp::acceptor& acceptor, const PickContext& pick) {
  // accept4 by hand rather than Asio's accept: the socket comes non-blocking
  // and close-on-exec in the same call, with the peer's address. Whatever is
  // waiting is taken before the wait, so readiness seen earlier is not lost.
  for (;;) {
    asio::ip::tcp::endpoint peer;
    auto len = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;  // that client is gone; take the next
      // Anything but "nothing waiting" goes to the caller, for instance running out of
      // descriptors. AcceptLoop answers that with a pause.
      if (e != EAGAIN && e != EWOULDBLOCK) co_return Fail(Error::FromCode(std::error_code(e, std::system_category())));
      auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, kAwait);
      if (ec) co_return Fail(Error::FromCode(ec));
      // Readiness is only a hint, since the client may have gone meanwhile, so accept4 is tried
      // again.
      continue;
    }
    // The kernel wrote either an IPv4 or an IPv6 address into the full-sized buffer; the endpoint
    // must be told the real length before its address is read.
    peer.resize(len);
    // `pick` runs once for each accepted descriptor, and its executor is the one the socket is
    // tied to from here on.
    auto sock = net::socket::TcpConn::Adopt(pick(peer.address()), fd, peer.protocol() == asio::ip::tcp::v6());
    if (!sock) co_return Fail(sock.error());
    // The listener's own address is the local end, unless it listens on every
    // address; the keep-alive and no-delay options came with the listener.
    net::Addr local = addr_;
    if (wildcard_) {
      boost::system::error_code ec;
      // A wildcard listener does not know which local address the client reached, so the connected
      // socket is asked.
      const auto l = sock->local_endpoint(ec);
      local = net::socket::FromEndpoint("tcp", l.address(), l.port());
    }
    net::ConnPtr conn = std::make_unique<net::socket::TcpConn>(
        std::move(*sock),
        net::socket::TcpConn::Known{std::move(local), net::socket::FromEndpoint("tcp", peer.address(), peer.port()),
                                    true});
    // One connection per turn of the listener's context, as Asio's own accept
    // does: draining a whole backlog at once hands the I/O threads bursts
    // whose peak the allocator keeps (about 1.5 KiB more per idle connection).
    co_await asio::post(co_await asio::this_coro::executor, kAwait);
    co_return conn;
  }
}

namespace {
// A copy of the shared settings, so that sockets can be opened without holding the lock.
struct ListenSettings {
  bool tfo = false;
  bool mptcp = false;
  std::optional<component::keepalive::KeepAliveConfig> keep_alive;
};

// A socket on `ep` with the shared settings, bound and, with `listen`,
// listening, on `io`.
Result<asio::ip::tcp::acceptor> OpenAcceptor(asio::io_context& io, const asio::ip::tcp::endpoint& ep,
                                             const ListenSettings& cfg, bool reuse_port, bool listen,
                                             std::string_view network, std::string_view address) {
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  auto fd = OpenStreamSocket(ep.protocol().family(), cfg.mptcp);
  if (!fd) return Fail(Errorf("listen {} {}: socket: {}", network, address, fd.error()));
  a.assign(ep.protocol(), *fd, ec);
  // Until assign succeeds nobody else owns the descriptor, so it is closed by hand. After that the
  // acceptor closes it on every early return.
  if (ec) return (::close(*fd), Fail(ListenError(network, address, ec)));
  a.set_option(asio::socket_base::reuse_address(true), ec);
  // Every socket that shares the port needs this option, and it must be set before bind. Failure
  // is an error here because the siblings could not bind without it.
  if (reuse_port) {
    int on = 1;
    if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      return Fail(ListenError(network, address, boost::system::error_code(errno, boost::system::system_category())));
    }
  }
  // Lets the "::" socket take IPv4 clients too; it has to be set before bind.
  if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
  if (cfg.tfo) {
    // Length of the queue of pending fast-open requests. The result is ignored, so a kernel that
    // refuses the option still gives a working listener.
    int qlen = 256;
    ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
  a.bind(ep, ec);
  if (ec) return Fail(ListenError(network, address, ec));
  // The port probe stops here: bound, which shows that the port can be had, but not accepting
  // clients.
  if (!listen) return a;
  // Accepted sockets inherit these from the listening one (Linux).
  a.set_option(asio::ip::tcp::no_delay(true), ec);
  if (cfg.keep_alive) (void)component::keepalive::SetKeepAliveConfig(a.native_handle(), *cfg.keep_alive);
  // AcceptFrom calls accept4 itself until it reports EAGAIN; on a blocking socket that call would
  // hold up the whole I/O thread.
  a.native_non_blocking(true, ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ListenError(network, address, ec));
  return a;
}
}  // namespace

Result<TcpListenerPtr> ListenContext(std::string_view network, std::string_view address, bool per_context) {
  auto at = ListenAddr(network, address);
  if (!at) return Fail(at.error());
  auto ip = net::socket::ToAsioAddress(*at);
  if (!ip) return Fail(ip.error());
  ListenSettings cfg;
  {
    // Held only while copying, not during the socket calls below.
    std::shared_lock lock(Config().mu);
    cfg.tfo = Config().tfo;
    cfg.mptcp = Config().mptcp.value_or(false);
    if (Config().keep_alive_set) {
      cfg.keep_alive =
          component::keepalive::KeepAliveConfig{!Config().keep_alive_off, Config().idle, Config().interval, 0};
    }
  }
  auto& pool = common::coro::IoPool::Get();
  // With a single I/O context there is nothing to spread, so one ordinary socket without
  // SO_REUSEPORT is enough.
  per_context = per_context && pool.Size() > 1;
  asio::ip::tcp::endpoint ep(*ip, at->port);
  if (per_context) {
    // Bound alone first: a port another socket holds fails here as it would
    // without SO_REUSEPORT, and port 0 is given its number.
    auto probe = OpenAcceptor(IoContext(), ep, cfg, false, false, network, address);
    if (!probe) return Fail(probe.error());
    boost::system::error_code ec;
    // For port 0 this is the number the kernel chose, so the real socket asks for that same port.
    ep.port(probe->local_endpoint(ec).port());
    // Released before the real open, as this socket holds the port without SO_REUSEPORT.
    probe->close(ec);
  }
  auto a = OpenAcceptor(IoContext(), ep, cfg, per_context, true, network, address);
  if (!a) return Fail(a.error());
  boost::system::error_code ec;
  // Read before the acceptor is moved into the listener. The siblings bind to this endpoint, so
  // they get the actual port, not 0.
  auto local = a->local_endpoint(ec);
  auto l = std::shared_ptr<TcpListener>(new TcpListener(std::move(*a)));
  l->addr_ = net::socket::FromEndpoint("tcp", local.address(), local.port());
  l->wildcard_ = local.address().is_unspecified();
  if (per_context) {
    // Starts at 1 because the listener's own socket is the first: with four contexts, three
    // siblings are added.
    for (std::size_t i = 1; i < pool.Size(); ++i) {
      auto sibling = OpenAcceptor(pool.Context(i), local, cfg, true, true, network, address);
      if (!sibling) {
        // The sockets made so far are served; the kernel spreads over those.
        log::Warnln("listen {}: a listening socket for I/O thread {}: {}", address, i, sibling.error());
        break;
      }
      l->siblings_.push_back(std::make_unique<asio::ip::tcp::acceptor>(std::move(*sibling)));
    }
  }
  return l;
}

// Opens one socket without the shared settings and without PreResolve, so "localhost" is not
// translated here. The caller sets its own options through `prepare`.
Result<TcpListenerPtr> ListenPlain(std::string_view address, const std::function<Result<void>(int fd)>& prepare) {
  auto split = netip::SplitHostPort(address);
  if (!split) return Fail(split.error());
  unsigned port = 0;
  const auto& p = split->second;
  auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (perr != std::errc() || end != p.data() + p.size() || port > 65535) {
    return Fail(Errorf("listen tcp {}: address {}: invalid port", address, p));
  }
  const net::Addr at{"tcp", split->first.empty() ? "::" : split->first, static_cast<std::uint16_t>(port)};
  auto ip = net::socket::ToAsioAddress(at);
  if (!ip) return Fail(ip.error());
  asio::ip::tcp::acceptor a(IoContext());
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(*ip, at.port);
  a.open(ep.protocol(), ec);
  if (ec) return Fail(ListenError("tcp", address, ec));
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
  // Runs between open and bind, the place for options that must be set before binding. If it
  // fails, the acceptor closes the socket as it goes out of scope.
  if (prepare) {
    if (auto r = prepare(a.native_handle()); !r) return Fail(r.error());
  }
  a.bind(ep, ec);
  if (ec) return Fail(ListenError("tcp", address, ec));
  a.native_non_blocking(true, ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ListenError("tcp", address, ec));
  auto local = a.local_endpoint(ec);
  auto l = std::shared_ptr<TcpListener>(new TcpListener(std::move(a)));
  l->addr_ = net::socket::FromEndpoint("tcp", local.address(), local.port());
  l->wildcard_ = local.address().is_unspecified();
  return l;
}

void ApplyKeepAlive(int fd) {
  std::shared_lock lock(Config().mu);
  const auto& cfg = Config();
  // Nothing configured means the descriptor is left as it is; a configured "disabled" is still
  // applied below.
  if (!cfg.keep_alive_set) return;
  const component::keepalive::KeepAliveConfig ka{!cfg.keep_alive_off, cfg.idle, cfg.interval, 0};
  (void)component::keepalive::SetKeepAliveConfig(fd, ka);
}

Result<std::unique_ptr<net::socket::UdpConn>> ListenPacketPlain(std::string_view address, asio::io_context* on) {
  auto at = ListenAddr("udp", address);
  if (!at) return Fail(at.error());
  auto ip = net::socket::ToAsioAddress(*at);
  if (!ip) return Fail(ip.error());
  // A null `on` puts the socket on the home context.
  asio::ip::udp::socket s(on != nullptr ? *on : IoContext());
  boost::system::error_code ec;
  asio::ip::udp::endpoint ep(*ip, at->port);
  s.open(ep.protocol(), ec);
  if (ec) return Fail(ListenError("udp", address, ec));
  if (ep.address().is_v6() && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  s.bind(ep, ec);
  if (ec) return Fail(ListenError("udp", address, ec));
  return std::make_unique<net::socket::UdpConn>(std::move(s));
}

Result<std::unique_ptr<net::socket::UdpConn>> ListenPacketContext(std::string_view network, std::string_view address,
                                                                  asio::io_context* on) {
  // Resolved here with the caller's network because ListenPacketPlain assumes "udp". "localhost"
  // under "udp6" is already "[::1]" by then, and the second pass leaves an IP alone.
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  // Stays held during the call below, so ListenPacketPlain must not lock this mutex: locking it
  // twice on one thread is undefined behaviour.
  std::shared_lock lock(Config().mu);
  return ListenPacketPlain(*resolved, on);
}

// Each pause doubles the last, up to one second: 10, 20, 40, 80, 160, 320, 640, then 1000 ms, as
// 1280 is capped. Zero restarts at 10.
std::chrono::milliseconds AcceptBackoff(std::chrono::milliseconds previous) {
  if (previous.count() <= 0) return std::chrono::milliseconds(10);
  return std::min(previous * 2, std::chrono::milliseconds(1000));
}

namespace {
// Where an accept loop serves what it accepts.
enum class Placement {
  kHere,      // on the loop's own context
  kInTurn,    // on the next context of the pool
  kByClient,  // on the context the client's earlier connections were given
};

// The context each recent client was given, for `kByClient`: a client seen
// before keeps its context; a new one (or one whose slot another client has
// taken since) gets the next context in turn. Used by one accept loop only.
class ClientContexts {
 public:
  asio::io_context& Of(const asio::ip::address& client) {
    // Two clients whose hashes share a slot displace each other. The one displaced may get another
    // context for its next connection, while its open ones stay where they are.
    auto& slot = slots_[std::hash<asio::ip::address>{}(client) % slots_.size()];
    if (slot.context == nullptr || slot.client != client) {
      slot.client = client;
      slot.context = &common::coro::IoPool::Get().Next();
    }
    return *slot.context;
  }

 private:
  struct Slot {
    asio::ip::address client;
    asio::io_context* context = nullptr;
  };
  // The fixed size bounds the memory however many clients come, so entries need no expiry.
  std::array<Slot, 256> slots_;
};

// Accepts on `a` (the listener's own socket or one of its siblings) until the
// listener closes, serving each connection as `placement` says.
Task<void> AcceptLoop(TcpListenerPtr l, asio::ip::tcp::acceptor* a, std::mutex* close_mu, Placement placement,
                      std::function<Task<void>(net::ConnPtr)> handle) {
  // The coroutine's own `l` keeps the listener alive, and with it the raw pointers `a` and
  // `close_mu`.
  auto ex = co_await asio::this_coro::executor;
  auto& pool = common::coro::IoPool::Get();
  // Made only for kByClient, the one case below that dereferences it.
  auto clients = placement == Placement::kByClient ? std::make_unique<ClientContexts>() : nullptr;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(ex);
  // Each connection, and all it spawns, lives on the context it is given.
  asio::any_io_executor on;
  // Also leaves its choice in `on`, which the spawn below uses, so the handler runs on the same
  // context the socket was tied to.
  const TcpListener::PickContext pick = [&](const asio::ip::address& peer) {
    switch (placement) {
      case Placement::kHere: on = ex; break;
      case Placement::kInTurn: on = pool.Next().get_executor(); break;
      case Placement::kByClient: on = clients->Of(peer).get_executor(); break;
    }
    return on;
  };
  for (;;) {
    auto conn = co_await l->AcceptFrom(*a, pick);
    if (!conn) {
      // A shutdown by Close looks like any other accept error; only the flag tells the end from a
      // passing failure.
      if (l->Closed()) break;
      // Any failure (out of descriptors, say) waits a growing pause instead
      // of spinning on the same failure.
      backoff = AcceptBackoff(backoff);
      timer.expires_after(backoff);
      co_await timer.async_wait(kAwait);
      continue;
    }
    // A success ends the run of failures, so the next one starts again at 10 ms.
    backoff = std::chrono::milliseconds(0);
    // Detached, so a slow handler does not delay the next accept.
    asio::co_spawn(on, handle(std::move(*conn)), asio::detached);
  }
  // The loop closes its socket on its own context, where no wait on it is pending any more, under
  // the mutex that Close holds for its shutdowns.
  if (close_mu != nullptr) {
    std::lock_guard lock(*close_mu);
    boost::system::error_code ec;
    a->close(ec);
  }
}
}  // namespace

// Starts one loop for each sibling on that sibling's context and one for the listener's own socket
// on the home context. Each loop gets its own copy of the handler and a share of the listener.
void StartAcceptLoop(TcpListenerPtr l, std::function<Task<void>(net::ConnPtr)> handle) {
  const bool per_context = !l->siblings_.empty();
  for (auto& s : l->siblings_) {
    asio::co_spawn(s->get_executor(), AcceptLoop(l, s.get(), &l->siblings_mu_, Placement::kHere, handle),
                   asio::detached);
  }
  // Both pointers are taken before `l` is moved: arguments are evaluated in no fixed order, so
  // reading them in the call itself could meet an empty pointer.
  auto* own = &l->acceptor_;
  auto* close_mu = &l->siblings_mu_;
  // With siblings the kernel already spreads clients over the contexts, so connections stay put; a
  // lone socket deals them out in turn.
  const auto placement = per_context ? Placement::kHere : Placement::kInTurn;
  asio::co_spawn(IoContext(), AcceptLoop(std::move(l), own, close_mu, placement, std::move(handle)), asio::detached);
}

void StartAcceptLoopByClient(TcpListenerPtr l, std::function<Task<void>(net::ConnPtr)> handle) {
  // With a socket per context the kernel has picked the context already.
  if (!l->siblings_.empty()) return StartAcceptLoop(std::move(l), std::move(handle));
  // Taken before the move of `l`, as in StartAcceptLoop. A single loop sees every client here, so
  // its table alone keeps a client on one context.
  auto* own = &l->acceptor_;
  auto* close_mu = &l->siblings_mu_;
  asio::co_spawn(IoContext(), AcceptLoop(std::move(l), own, close_mu, Placement::kByClient, std::move(handle)),
                 asio::detached);
}

}  // namespace zentra::listener::inbound
