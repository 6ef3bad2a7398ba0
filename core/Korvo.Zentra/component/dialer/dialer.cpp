#include "component/dialer/dialer.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

#include <boost/asio/ip/v6_only.hpp>

#include "common/net/socket/udp_conn.h"
#include "common/netip/asio.h"
#include "common/once/once.h"
#include "common/sockopt/sockopt.h"
#include "component/dialer/socket_dial.h"
#include "component/dialer/tfo.h"
#include "component/iface/iface.h"
#include "log/log.h"

namespace zentra::component::dialer {

namespace net = common::net;
using net::ConnPtr;

common::xsync::Published<std::shared_ptr<ConnectWatcher>> DefaultConnectWatcher;
common::xsync::Published<std::shared_ptr<PacketWatcher>> DefaultPacketWatcher;
common::xsync::Published<std::string> OutboundInterfaceName;
common::xsync::Published<std::shared_ptr<InterfaceFinder>> OutboundInterfaceFinder;
std::atomic<std::int32_t> OutboundRoutingMark{0};

// Whether a socket about to use `address` is bound to the interface: not
// when it is a loopback, link-local, multicast or broadcast one. A datagram
// socket listening on the wildcard address is bound too: its replies must
// leave by the interface like a connected socket's.
static bool BindsTo(const AddrPort& address) {
  return !address.IsValid() || address.Addr().IsUnspecified() || address.Addr().IsGlobalUnicast();
}

#if defined(__APPLE__)
static_assert(IPPROTO_IP == kDarwinBoundIf.ip_level && IP_BOUND_IF == kDarwinBoundIf.ip_option &&
              IPPROTO_IPV6 == kDarwinBoundIf.ipv6_level && IPV6_BOUND_IF == kDarwinBoundIf.ipv6_option);
#endif

Control BoundIfControl(int index, common::sockopt::SetSockOpt set) {
  return [index, set = std::move(set)](const std::string& network, const AddrPort& address, int fd) -> Result<void> {
    if (!BindsTo(address)) return {};
    const bool v6 = network == "tcp6" || network == "udp6" || network == "ip6";
    const auto& b = kDarwinBoundIf;
    auto r = common::sockopt::SetInt(set, fd, v6 ? b.ipv6_level : b.ip_level, v6 ? b.ipv6_option : b.ip_option, index);
    // The option's error comes before the descriptor's.
    if (!r) return r;
    if (fd < 0) return Fail(net::ErrClosed);
    return {};
  };
}

// ---- Options

OptionFn WithInterface(std::string name) {
  return [name = std::move(name)](Option& o) { o.interfaceName = name; };
}
OptionFn WithAddrReuse(bool on) {
  return [on](Option& o) { o.addrReuse = on; };
}
OptionFn WithRoutingMark(std::int32_t mark) {
  return [mark](Option& o) { o.routingMark = mark; };
}
OptionFn WithOnlySingleStack(bool ipv4) {
  return [ipv4](Option& o) { o.network = ipv4 ? 4 : 6; };
}
OptionFn WithPreferIPv4() {
  return [](Option& o) { o.prefer = 4; };
}
OptionFn WithPreferIPv6() {
  return [](Option& o) { o.prefer = 6; };
}
OptionFn WithTFO(bool on) {
  return [on](Option& o) { o.tfo = on; };
}
OptionFn WithMPTCP(bool on) {
  return [on](Option& o) { o.mpTcp = on; };
}
OptionFn WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](Option& o) { o.resolver = r; };
}
OptionFn WithNetDialer(std::shared_ptr<NetDialer> d) {
  return [d = std::move(d)](Option& o) { o.netDialer = d; };
}
OptionFn WithConnectWatcher(std::shared_ptr<ConnectWatcher> w) {
  return [w = std::move(w)](Option& o) { o.connectWatcher = w; };
}
OptionFn WithOption(Option opt) {
  return [opt = std::move(opt)](Option& o) { o = opt; };
}

namespace {

Option Apply(const Options& options) {
  Option o;
  for (const auto& fn : options) fn(o);
  return o;
}

Error Errno(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

common::once::Once mark_warning;
void PrintMarkWarn() {
  mark_warning.Do([] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

// The Linux form: SO_BINDTODEVICE by the interface's name.
Control BindToDeviceControl(iface::InterfacePtr ifc) {
  return [ifc](const std::string&, const AddrPort& address, int fd) -> Result<void> {
    if (!BindsTo(address)) return {};
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifc->Name.c_str(),
                     static_cast<socklen_t>(ifc->Name.size())) != 0)
      return Fail(Errno(errno));
    return {};
  };
}

Control BindControl(iface::InterfacePtr ifc) {
#if defined(__APPLE__)
  return BoundIfControl(ifc->Index);
#else
  return BindToDeviceControl(std::move(ifc));
#endif
}

// The interface of a dial: the option's, the process-wide one, or the
// finder's answer for the destination.
std::string ChooseInterface(const std::string& own, const Addr& destination) {
  if (!own.empty()) return own;
  if (auto name = OutboundInterfaceName.Look(); !name->empty()) return *name;
  // The finder may take a while to answer: it is called holding its own
  // reference, not while the published value is being looked at.
  if (auto finder = OutboundInterfaceFinder.Load()) return finder->FindInterfaceName(destination);
  return {};
}

// Appends the bind control for `name` (when not empty); fails when the
// interface is unknown, before any socket exists.
Task<Result<void>> BindIface(std::vector<Control>& controls, std::string name) {
  if (name.empty()) co_return Result<void>{};
  auto ifc = co_await iface::ResolveInterface(name);
  if (!ifc) co_return Fail(ifc.error());
  controls.push_back(BindControl(*ifc));
  co_return Result<void>{};
}

void CheckMark(std::int32_t own) {
  const std::int32_t mark = own != 0 ? own : OutboundRoutingMark.load();
  if (mark != 0) PrintMarkWarn();
}

// The address and port a dial connects to. A valid address with a decimal
// port is taken as it is; anything else goes through the text form, whose
// parse gives the error.
Result<AddrPort> DialAddrPort(const Addr& ip, std::string_view port) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ip.IsValid() && !port.empty() && ec == std::errc() && end == port.data() + port.size() && n <= 0xffff) {
    return AddrPort(ip, static_cast<std::uint16_t>(n));
  }
  return common::netip::ParseAddrPort(common::netip::JoinHostPort(ip.String(), port));
}

// g++ 12 misreads Asio's recycled coroutine frame allocation in this frame
// as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One address: the socket dial with interface, keep-alive, multipath and
// Fast Open settings.
Task<Result<ConnPtr>> DialOne(const context::Context& ctx, std::string network, Addr ip, std::string port,
                              Option opt) {
  auto p = DialAddrPort(ip, port);
  if (!p) co_return Fail(p.error());
  auto [addr, port_num] = resolver::LookupIP4P(p->Addr(), p->Port());
  const AddrPort to(addr, port_num);
  if (opt.netDialer) {
    std::string target = to.String();
    auto dial = opt.netDialer->DialContext(ctx, network, target);
    co_return co_await std::move(dial);
  }

  SocketDialer d;
  d.keepAlive = keepalive::Current();
  d.mpTcp = opt.mpTcp;
  d.watcher = opt.connectWatcher ? opt.connectWatcher : DefaultConnectWatcher.Load();
  std::string ifname = ChooseInterface(opt.interfaceName, to.Addr());
  if (!ifname.empty()) {
    auto bound = co_await BindIface(d.controls, ifname);
    if (!bound) co_return Fail(bound.error());
  }
  CheckMark(opt.routingMark);
  if (opt.tfo && network.starts_with("tcp")) {
    auto ex = co_await asio::this_coro::executor;
    co_return DialTFO(ex, std::move(d), network, to);
  }
  co_return co_await DialSocket(ctx, network, to, std::move(d));
}
#pragma GCC diagnostic pop

// Results of dialing tasks, taken one at a time in arrival order. Everything
// runs on the caller's executor; tasks that finish after the caller returned
// close their connection.
class ResultQueue {
 public:
  ResultQueue(const asio::any_io_executor& ex, const context::Context& parent) : wake_(ex) {
    auto [ctx, cancel] = context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  const context::Context& Ctx() const { return ctx_; }
  void Started() { ++pending_; }
  void Push(DialResult r) {
    --pending_;
    if (returned_) {
      if (r.conn) (void)(*r.conn)->Close();
      return;
    }
    results_.push_back(std::move(r));
    wake_.cancel();
  }
  /// The next result, or none when `until` passed first or no task is left.
  Task<std::optional<DialResult>> Next(std::optional<net::Clock::time_point> until) {
    while (results_.empty()) {
      if (pending_ == 0) co_return std::nullopt;
      wake_.expires_at(until ? *until : net::Clock::time_point::max());
      auto [ec] = co_await wake_.async_wait(kAwait);
      if (!ec && results_.empty()) co_return std::nullopt;  // the deadline
    }
    DialResult r = std::move(results_.front());
    results_.pop_front();
    co_return r;
  }
  bool Exhausted() const { return pending_ == 0 && results_.empty(); }
  /// The caller returns: late results are closed and pending dials cancelled.
  void Finish() {
    returned_ = true;
    for (auto& r : results_)
      if (r.conn) (void)(*r.conn)->Close();
    results_.clear();
    cancel_();
  }

 private:
  asio::steady_timer wake_;
  context::Context ctx_{nullptr};
  context::CancelFunc cancel_;
  std::deque<DialResult> results_;
  int pending_ = 0;
  bool returned_ = false;
};

// The error of a dual-stack dial whose addresses were all of one family.
Error OneFamilyFailed(const Error& e) { return Error::Join(std::vector<Error>{Errorf("connect failed: {}", e)}); }

struct FinishGuard {
  std::shared_ptr<ResultQueue> q;
  ~FinishGuard() { q->Finish(); }
};

Task<void> RunOne(std::shared_ptr<ResultQueue> q, std::string network, Addr ip, std::string port, Option opt) {
  auto conn = co_await DialOne(q->Ctx(), std::move(network), ip, std::move(port), std::move(opt));
  q->Push(DialResult{std::move(conn), true});
}

Task<void> RunFamily(std::shared_ptr<ResultQueue> q, FamilyDialFn dial, std::string network, std::vector<Addr> ips,
                     std::string port, Option opt, bool primary) {
  auto conn = co_await dial(q->Ctx(), std::move(network), std::move(ips), std::move(port), std::move(opt));
  q->Push(DialResult{std::move(conn), primary});
}

Task<Result<ConnPtr>> SerialDialContext(const context::Context& ctx, std::string network, std::vector<Addr> ips,
                                        std::string port, Option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress);
  std::vector<Error> errors;
  for (const auto& ip : ips) {
    auto conn = co_await DialOne(ctx, network, ip, port, opt);
    if (conn) co_return conn;
    errors.push_back(conn.error());
  }
  co_return Fail(Error::Join(std::move(errors)));
}

Task<Result<ConnPtr>> ParallelDialContext(const context::Context& ctx, std::string network, std::vector<Addr> ips,
                                          std::string port, Option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress);
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<ResultQueue>(ex, ctx);
  FinishGuard guard{q};
  for (const auto& ip : ips) {
    q->Started();
    asio::co_spawn(ex, RunOne(q, network, ip, port, opt), asio::detached);
  }
  std::vector<Error> errors;
  while (auto r = co_await q->Next(std::nullopt)) {
    if (r->conn) co_return std::move(r->conn);
    errors.push_back(r->conn.error());
  }
  co_return Fail(Error::Join(std::move(errors)));
}

// These two hand over the dial they choose as it is, without a frame of
// their own: every argument moves into the chosen dial's frame.
Task<Result<ConnPtr>> SerialDualStack(const context::Context& ctx, std::string network, std::vector<Addr> ips,
                                      std::string port, Option opt) {
  return DualStackDialContext(ctx, SerialDialContext, std::move(network), std::move(ips), std::move(port),
                              std::move(opt));
}

Task<Result<ConnPtr>> ConcurrentDualStack(const context::Context& ctx, std::string network, std::vector<Addr> ips,
                                          std::string port, Option opt) {
  if (opt.prefer != 4 && opt.prefer != 6)
    return ParallelDialContext(ctx, std::move(network), std::move(ips), std::move(port), std::move(opt));
  return DualStackDialContext(ctx, ParallelDialContext, std::move(network), std::move(ips), std::move(port),
                              std::move(opt));
}

using DialFnPtr = Task<Result<ConnPtr>> (*)(const context::Context&, std::string, std::vector<Addr>, std::string,
                                            Option);

std::mutex dial_mu;
bool tcp_concurrent = false;
std::atomic<DialFnPtr> single_stack_dial{SerialDialContext};
std::atomic<DialFnPtr> dual_stack_dial{SerialDualStack};

// A dual-stack dial of an IPv4 literal the hosts do not map takes it
// without a lookup: every resolver, and no resolver, answers it with itself.
std::optional<Addr> UnmappedIPv4Literal(std::string_view network, const std::string& host) {
  if (network != "tcp" && network != "udp") return std::nullopt;
  auto ip = common::netip::ParseAddr(host);
  if (!ip || !ip->Unmap().Is4() || !resolver::SearchHosts(host).empty()) return std::nullopt;
  return ip->Unmap();
}

// Splits and resolves the address; IPv4-mapped answers become plain IPv4.
Task<Result<std::pair<std::vector<Addr>, std::string>>> ParseAddr(const context::Context& ctx, std::string network,
                                                                   std::string address, resolver::ResolverPtr r) {
  auto hp = common::netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  if (auto ip = UnmappedIPv4Literal(network, hp->first))
    co_return std::pair{std::vector<Addr>{*ip}, std::move(hp->second)};
  if (r == nullptr) r = resolver::ProxyServerResolverSlot.Load();
  Result<resolver::Addrs> ips = Fail(Error("unset"));
  if (network == "tcp4" || network == "udp4")
    ips = co_await resolver::LookupIPv4WithResolver(ctx, hp->first, r);
  else if (network == "tcp6" || network == "udp6")
    ips = co_await resolver::LookupIPv6WithResolver(ctx, hp->first, r);
  else
    ips = co_await resolver::LookupIPWithResolver(ctx, hp->first, r);
  if (!ips) co_return Fail(Errorf("dns resolve failed: {}", ips.error()));
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return std::pair{std::move(*ips), std::move(hp->second)};
}

}  // namespace

void SetTcpConcurrent(bool on) {
  std::lock_guard lock(dial_mu);
  tcp_concurrent = on;
  single_stack_dial = on ? ParallelDialContext : SerialDialContext;
  dual_stack_dial = on ? ConcurrentDualStack : SerialDualStack;
}

bool GetTcpConcurrent() {
  std::lock_guard lock(dial_mu);
  return tcp_concurrent;
}

Task<Result<ConnPtr>> DualStackDialContext(const context::Context& ctx, FamilyDialFn dial, std::string network,
                                           std::vector<Addr> ips, std::string port, Option opt) {
  std::vector<Addr> v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip.Unmap());
  if (v4.empty() && v6.empty()) co_return Fail(ErrNoIPAddress);
  // One family only: there is nothing to race, and its dial is the answer
  // (as a race of one racer would give it, without the task and the queue).
  if (v4.empty() != v6.empty()) {
    std::vector<Addr>& family = v4.empty() ? v6 : v4;
    auto conn = co_await dial(ctx, std::move(network), std::move(family), std::move(port), std::move(opt));
    if (conn) co_return conn;
    co_return Fail(OneFamilyFailed(conn.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<ResultQueue>(ex, ctx);
  FinishGuard guard{q};
  if (!v4.empty()) {
    q->Started();
    asio::co_spawn(ex, RunFamily(q, dial, network, std::move(v4), port, opt, opt.prefer != 6), asio::detached);
  }
  if (!v6.empty()) {
    q->Started();
    asio::co_spawn(ex, RunFamily(q, dial, network, std::move(v6), port, opt, opt.prefer != 4), asio::detached);
  }
  std::optional<ConnPtr> fallback;
  std::deque<Error> errors;
  auto tick = net::Clock::now() + DualStackFallbackDelay;
  while (true) {
    auto r = co_await q->Next(tick);
    if (!r) {
      if (q->Exhausted()) break;
      if (fallback) co_return std::move(*fallback);
      tick += DualStackFallbackDelay;
      continue;
    }
    if (r->conn) {
      if (!r->isPrimary) {
        fallback = std::move(*r->conn);
        continue;
      }
      if (fallback) (void)(*fallback)->Close();
      co_return std::move(*r->conn);
    }
    auto err = Errorf("connect failed: {}", r->conn.error());
    if (r->isPrimary)
      errors.push_front(std::move(err));
    else
      errors.push_back(std::move(err));
  }
  if (fallback) co_return std::move(*fallback);
  co_return Fail(Error::Join(std::vector<Error>(errors.begin(), errors.end())));
}

Task<Result<ConnPtr>> DialContext(const context::Context& ctx, std::string network, std::string address,
                                  Options options) {
  return DialWithOption(ctx, std::move(network), std::move(address), Apply(options));
}

Task<Result<ConnPtr>> DialWithOption(const context::Context& ctx, std::string network, std::string address,
                                     Option opt) {
  if (opt.network == 4 || opt.network == 6) {
    const std::string digit = opt.network == 4 ? "4" : "6";
    network = (network.find("tcp") != std::string::npos ? "tcp" : "udp") + digit;
  }
  if (dual_stack_dial.load() == SerialDualStack) {
    // An IPv4 literal in the serial mode: what the dual-stack race of its
    // one address comes to (the serial dial of that address, its error
    // wrapped as the race and the list wrap it), without their frames.
    auto hp = common::netip::SplitHostPort(address);
    if (hp) {
      if (auto ip = UnmappedIPv4Literal(network, hp->first)) {
        auto conn = co_await DialOne(ctx, network, *ip, std::move(hp->second), std::move(opt));
        if (conn) co_return conn;
        co_return Fail(OneFamilyFailed(Error::Join(std::vector<Error>{conn.error()})));
      }
    }
  }
  auto parsed = co_await ParseAddr(ctx, network, std::move(address), opt.resolver);
  if (!parsed) co_return Fail(parsed.error());
  auto [ips, port] = std::move(*parsed);
  if (network == "tcp" || network == "udp") {
    DialFnPtr fn = dual_stack_dial.load();
    co_return co_await fn(ctx, network, std::move(ips), std::move(port), opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    DialFnPtr fn = single_stack_dial.load();
    co_return co_await fn(ctx, network, std::move(ips), std::move(port), opt);
  }
  co_return Fail(ErrInvalidNetworkStack);
}

Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx, std::string network, std::string address,
                                              AddrPort remote, Options options) {
  const Option opt = Apply(options);
  std::vector<Control> controls;
  if (opt.addrReuse)
    controls.push_back([](const std::string&, const AddrPort&, int fd) { return common::sockopt::RawConnReuseaddr(fd); });
  const Addr peer = remote.Addr().Unmap();
  std::string name = ChooseInterface(opt.interfaceName, peer);
  if (peer.IsValid() && peer.IsLoopback()) name.clear();
  auto bound = co_await BindIface(controls, name);
  if (!bound) co_return Fail(bound.error());
  CheckMark(opt.routingMark);
  if (auto err = ctx.Err()) co_return Fail(*err);

  // An empty address is any local address with a port the system picks.
  std::string host, port = "0";
  if (!address.empty()) {
    auto hp = common::netip::SplitHostPort(address);
    if (!hp) co_return Fail(hp.error());
    host = hp->first;
    port = hp->second;
  }
  if (host.empty()) host = network == "udp4" ? "0.0.0.0" : "::";
  auto local = common::netip::ParseAddrPort(common::netip::JoinHostPort(host, port));
  if (!local) co_return Fail(local.error());
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  const asio::ip::udp::endpoint ep(common::netip::ToAsio(local->Addr()), local->Port());
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return Fail(Error::FromCode(ec));
  if (ep.address().is_v6() && network != "udp6") s.set_option(asio::ip::v6_only(false), ec);
  for (const auto& control : controls)
    if (auto r = control(network, *local, s.native_handle()); !r) co_return Fail(r.error());
  s.bind(ep, ec);
  if (ec) co_return Fail(Error::FromCode(ec));
  auto bound_at = s.local_endpoint(ec);
  auto conn = std::make_unique<net::socket::UdpConn>(std::move(s));
  if (auto watcher = DefaultPacketWatcher.Load(); watcher && !ec)
    conn->Hold(watcher->Bound(ctx, common::netip::FromEndpoint(bound_at)));
  co_return conn;
}

Task<Result<Control>> ICMPControl(Addr destination) {
  std::vector<Control> controls;
  std::string name = OutboundInterfaceName.Load();
  if (name.empty())
    if (auto finder = OutboundInterfaceFinder.Load()) name = finder->FindInterfaceName(destination);
  auto bound = co_await BindIface(controls, name);
  if (!bound) co_return Fail(bound.error());
  CheckMark(0);
  Control control = [controls](const std::string& network, const AddrPort& address, int fd) -> Result<void> {
    for (const auto& c : controls)
      if (auto r = c(network, address, fd); !r) return r;
    return {};
  };
  co_return control;
}

Task<Result<ConnPtr>> Dialer::DialContext(const context::Context& ctx, std::string network, std::string address) {
  co_return co_await DialWithOption(ctx, std::move(network), std::move(address), Opt);
}

Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(const context::Context& ctx, std::string network,
                                                      std::string address, constant::net_addr remote) {
  AddrPort peer;
  if (auto ip = common::netip::ParseAddr(remote.host)) peer = AddrPort(*ip, remote.port);
  Options options{WithOption(Opt)};
  co_return co_await dialer::ListenPacket(ctx, std::move(network), std::move(address), peer, std::move(options));
}

Dialer NewDialer(const Options& options) { return Dialer(Apply(options)); }

}  // namespace zentra::component::dialer
