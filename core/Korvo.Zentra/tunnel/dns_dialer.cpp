/*
 * Opens TCP streams and UDP packet connections to a given address, either through an outbound or
 * directly. Both entry points parse the address into a Metadata, let Choose pick an outbound or an
 * interface name, then hand over to that outbound or to component::dialer. UDP resolves the host
 * before the choice, while TCP keeps the name until a rule walk or an address-only outbound needs
 * an IP. Connections made through an outbound are logged and wrapped in a tracker; direct ones are
 * returned as the dialer gives them.
 */
#include "tunnel/dns_dialer.h"

#include "common/net/packet_conn.h"
#include "constant/forward_conn.h"
#include "component/dialer/dialer.h"
#include "tunnel/routing.h"

namespace zentra::tunnel {
namespace {

using constant::Metadata;
using common::net::Addr;
using common::net::Deadline;

// A tracker handed out as a connection of its own: the manager keeps a share
// of the tracker for closing it by id.
using SharedConn = constant::ForwardConn<statistic::TcpTracker, std::shared_ptr<statistic::TcpTracker>>;

class SharedPacketConn final
    : public constant::ForwardConn<statistic::UdpTracker, std::shared_ptr<statistic::UdpTracker>> {
 public:
  using ForwardConn::ForwardConn;
  // The tracker's own zero-copy read, which counts what it returns.
  Task<common::net::packet::WaitRead> WaitReadFrom() override { return inner_->WaitReadFrom(); }
};

// Keeps an address that is already valid, so a second call on the same Metadata costs nothing: a
// UDP dial under "RULES" resolves in DialContext and passes straight through here in Choose. On
// failure m is left unchanged.
Task<Result<void>> ResolveDst(const context::Context& ctx, Metadata& m, const component::resolver::ResolverPtr& r) {
  if (m.DstIP.IsValid()) co_return Result<void>{};
  auto ip = co_await ResolveIPWithResolver(ctx, m.Host, r);
  if (!ip) co_return Fail(ip.error());
  m.DstIP = *ip;
  co_return Result<void>{};
}

// The chosen outbound, the rule that chose it, and the interface to bind a
// direct dial to.
struct Choice {
  // Null means a direct dial; callers test this before using the other fields.
  constant::ProxyAdapterPtr proxy;
  constant::RulePtr rule;
  // Filled only when proxy is null and the configured name matched no proxy.
  std::string iface;
};

// The order decides: a fixed adapter beats any name, "RULES" beats the proxy table, and a name
// absent from the table is taken as an interface to bind to. always_lookup only lets an empty name
// go on to the table; if nothing is found there, iface is empty too and the dial is plain direct.
Task<Result<Choice>> Choose(const context::Context& ctx, Metadata& m, const component::resolver::ResolverPtr& r,
                            const constant::ProxyAdapterPtr& fixed, const std::string& name, bool always_lookup) {
  if (fixed) co_return Choice{fixed, nullptr, {}};
  if (name.empty() && !always_lookup) co_return Choice{};
  if (name == "RULES") {
    // Resolving here makes the dialer's own resolver answer. With DstIP valid the rule walk no
    // longer wants an IP, so it does not turn to the main resolver.
    if (auto ok = co_await ResolveDst(ctx, m, r); !ok) co_return Fail(ok.error());
    auto res = co_await ResolveMetadata(m);
    if (!res) co_return Fail(res.error());
    co_return Choice{res->proxy, res->rule, {}};
  }
  auto proxies = Proxies();
  if (auto it = proxies->find(name); it != proxies->end() && it->second) co_return Choice{it->second, nullptr, {}};
  co_return Choice{nullptr, nullptr, name};
}

std::string UnmappedAddress(const Metadata& m) {
  return common::netip::JoinHostPort(m.DstIP.Unmap().String(), std::to_string(m.DstPort));
}

Result<void> CheckUDP(const constant::ProxyAdapter& proxy) {
  if (proxy.SupportUDP()) return {};
  return Fail(Errorf("proxy adapter [{}] UDP is not supported", proxy.Name()));
}

Task<Result<std::shared_ptr<statistic::UdpTracker>>> ListenThrough(const context::Context& ctx, const Choice& c,
                                                                   const Metadata& m) {
  // Tested ahead of the listen call, so an outbound without UDP fails before it is asked to open
  // anything. c.proxy must not be null here.
  if (auto ok = CheckUDP(*c.proxy); !ok) co_return Fail(ok.error());
  auto pc = co_await c.proxy->ListenPacketContext(ctx, m);
  if (!pc) {
    LogMetadataErr(m, c.rule.get(), *c.proxy, pc.error());
    co_return Fail(pc.error());
  }
  // Has to come before the tracker is built, because *pc is moved into it.
  LogMetadata(m, c.rule.get(), **pc);
  auto ref = RuleRefOf(c.rule.get());
  co_return statistic::NewUDPTracker(std::move(*pc), statistic::DefaultManager(), m, ref ? &*ref : nullptr, 0, 0,
                                     false);
}

component::dialer::Options IfaceOption(const std::string& iface) {
  component::dialer::Options opts;
  if (!iface.empty()) opts.push_back(component::dialer::WithInterface(iface));
  return opts;
}

}  // namespace

Task<Result<common::net::ConnPtr>> DNSDialer::DialContext(const context::Context& ctx, std::string network,
                                                          std::string address) {
  Metadata m;
  // INNER makes ResolveMetadata start with the process look-up marked as done, so none is run for
  // these connections.
  m.Type = constant::Type::INNER;
  m.NetWork = constant::NetWork::TCP;
  if (auto ok = m.SetRemoteAddress(address); !ok) co_return Fail(ok.error());
  // Whatever lacks "tcp" counts as UDP: "tcp4" is a stream, "udp4" a datagram connection.
  const bool udp = network.find("tcp") == std::string::npos;
  if (udp) {
    m.NetWork = constant::NetWork::UDP;
    if (auto ok = co_await ResolveDst(ctx, m, r_); !ok) co_return Fail(ok.error());
  }
  auto choice = co_await Choose(ctx, m, r_, proxy_adapter_, proxy_name_, false);
  if (!choice) co_return Fail(choice.error());
  auto opts = IfaceOption(choice->iface);
  if (udp) {
    // Dials the IP that r_ gave, not the original text, so the dialer has no name left to resolve.
    if (!choice->proxy) co_return co_await component::dialer::DialContext(ctx, network, UnmappedAddress(m), opts);
    auto t = co_await ListenThrough(ctx, *choice, m);
    if (!t) co_return Fail(t.error());
    const Addr remote{"udp", m.DstIP.Unmap().String(), m.DstPort};
    co_return common::net::NewBindPacketConn(std::make_unique<SharedPacketConn>(std::move(*t)), remote);
  }
  if (!choice->proxy) {
    // The address may still hold a host name here, and this option makes the dialer ask r_ for it.
    opts.push_back(component::dialer::WithResolver(r_));
    co_return co_await component::dialer::DialContext(ctx, network, address, opts);
  }
  const auto& proxy = *choice->proxy;
  if (proxy.IsL3Protocol(m)) {
    if (auto ok = co_await ResolveDst(ctx, m, r_); !ok) co_return Fail(ok.error());
    m.Host.clear();
  }
  auto c = co_await choice->proxy->DialContext(ctx, m);
  if (!c) {
    LogMetadataErr(m, choice->rule.get(), proxy, c.error());
    co_return Fail(c.error());
  }
  LogMetadata(m, choice->rule.get(), **c);
  // ref is a named local because the tracker call receives a pointer into it; without a rule the
  // pointer is null.
  auto ref = RuleRefOf(choice->rule.get());
  auto t = statistic::NewTCPTracker(std::move(*c), statistic::DefaultManager(), m, ref ? &*ref : nullptr, 0, 0,
                                    false);
  co_return std::make_unique<SharedConn>(std::move(t));
}

Task<Result<common::net::PacketConnPtr>> DNSDialer::ListenPacket(const context::Context& ctx, std::string network,
                                                                 std::string address) {
  Metadata m;
  m.Type = constant::Type::INNER;
  m.NetWork = constant::NetWork::UDP;
  if (auto ok = m.SetRemoteAddress(address); !ok) co_return Fail(ok.error());
  if (auto ok = co_await ResolveDst(ctx, m, r_); !ok) co_return Fail(ok.error());
  auto choice = co_await Choose(ctx, m, r_, proxy_adapter_, proxy_name_, true);
  if (!choice) co_return Fail(choice.error());
  if (choice->proxy) {
    auto t = co_await ListenThrough(ctx, *choice, m);
    if (!t) co_return Fail(t.error());
    co_return std::make_unique<SharedPacketConn>(std::move(*t));
  }
  auto dialer = component::dialer::NewDialer(IfaceOption(choice->iface));
  const Addr remote{"udp", m.DstIP.Unmap().String(), m.DstPort};
  co_return co_await dialer.ListenPacket(ctx, network, "", remote);
}

}  // namespace zentra::tunnel
