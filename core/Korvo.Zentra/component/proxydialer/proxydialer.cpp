/*
 * Opens streams and packet connections through a configured proxy and records in the context which
 * proxies a dial has passed, so that a chain leading back to itself ends in an error. Stream dials
 * go to the proxy directly, while UDP dials and listens meet in ListenPacketFor; both wrap the
 * result in a tracker when statistics are wanted. The socket-address dialers further down build or
 * look up such a dialer for each call, so a dialer replaced between calls is picked up by the next
 * one.
 */
#include "component/proxydialer/proxydialer.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/format/format.h"
#include "common/net/packet_conn.h"
#include "component/dialer/dialer.h"
#include "constant/metadata.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "common/xsync/atomic_shared.h"

namespace zentra::component::proxydialer {
namespace {

namespace net = common::net;
namespace statistic = tunnel::statistic;

// Sole owner of a stream tracker: the manager lists the tracker until this
// connection is closed or destroyed.
class trackedConn final : public constant::ForwardConn<statistic::TcpTracker, std::shared_ptr<statistic::TcpTracker>> {
 public:
  using ForwardConn::ForwardConn;
  // A connection dropped without Close is closed here, which takes its tracker off the manager's
  // list; after an explicit Close the flag prevents a second one.
  ~trackedConn() override {
    if (!closed_) (void)inner_->Close();
  }
  Result<void> Close() override {
    // Set before the inner call, so even a Close that returns an error is not repeated by the
    // destructor.
    closed_ = true;
    return inner_->Close();
  }

 private:
  bool closed_ = false;
};

// The packet twin of `trackedConn`.
class trackedPacketConn final
    : public constant::ForwardConn<statistic::UdpTracker, std::shared_ptr<statistic::UdpTracker>> {
 public:
  using ForwardConn::ForwardConn;
  ~trackedPacketConn() override {
    if (!closed_) (void)inner_->Close();
  }
  Result<void> Close() override {
    closed_ = true;
    return inner_->Close();
  }

 private:
  bool closed_ = false;
};

// Placeholder of a result not yet made.
const Error ErrNoDial{"no dial"};

// A null dialer counts as plain, which is why the callers may dereference the dialer whenever this
// returns false.
bool IsPlain(const std::shared_ptr<constant::Dialer>& d) {
  return !d || dynamic_cast<dialer::Dialer*>(d.get()) != nullptr;
}

constant::Metadata InnerMetadata() {
  constant::Metadata m;
  m.Type = constant::Type::INNER;
  return m;
}

// Only the IP of a socket address is passed on to a listen.
net::Addr ListenRemote(const common::buf::SocksAddr& d) {
  // A destination given by host name leaves the host empty and keeps just the port.
  return net::Addr{"udp", d.IsIP() ? d.addr.String() : std::string(), d.port};
}

// The proxies a dial goes through, outermost first, carried by the contexts
// of the dials made through them.
const int kChainKey = 0;
using Chain = std::vector<std::string>;
// More proxies than any chain of dialer proxies a configuration means: such
// a chain comes back to itself (the set-up refuses the loops it can see; a
// provider's entries are known only once loaded).
constexpr std::size_t kMaxChain = 16;

// The context for a dial through `proxy`, or the loop error when the chain
// through it has grown past any that ends.
Result<std::pair<context::Context, context::CancelFunc>> Through(const context::Context& ctx,
                                                                 const constant::Proxy& proxy) {
  // The address of kChainKey is the key, so no other context value can collide with it. The outer
  // chain is copied rather than extended, because several dials may start from the same context
  // and must not see each other's proxies.
  auto outer = std::static_pointer_cast<const Chain>(ctx.Value(&kChainKey));
  auto chain = std::make_shared<Chain>(outer ? *outer : Chain{});
  chain->push_back(proxy.Name());
  // The new name is already counted: a chain of 16 passes and the 17th proxy is refused.
  if (chain->size() > kMaxChain) {
    Chain names;
    // A loop repeats its members, so each name is listed once in order of first appearance: A, B,
    // A, B and so on is reported as A, B.
    for (const auto& n : *chain)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    return Fail(Errorf("loop is detected in dialer-proxy, please check following proxies: {}",
                       common::format::List(names)));
  }
  // The const is cast away merely to fit the context's value type; the lookup above puts it back,
  // and a stored chain is not modified again.
  return context::WithValue(ctx, &kChainKey, std::const_pointer_cast<void>(std::shared_ptr<const void>(chain)));
}

}  // namespace

// The address is parsed before anything is opened, so a malformed one fails without touching the
// proxy. The proxy sees the destination through the metadata, marked as an inner connection.
Task<Result<net::ConnPtr>> ProxyDialer::DialContext(const context::Context& outer, std::string network,
                                                    std::string address) {
  auto through = Through(outer, *proxy_);
  if (!through) co_return Fail(through.error());
  const context::Context ctx = through->first;
  auto m = InnerMetadata();
  if (auto r = m.SetRemoteAddress(address); !r) co_return Fail(r.error());
  if (network.find("udp") != std::string::npos) {
    // Takes the outer context, not ctx: ListenPacketFor adds this proxy to the chain itself, and
    // passing ctx would count it twice and halve the depth allowed.
    auto pc = co_await ListenPacketFor(outer, m);
    if (!pc) co_return Fail(pc.error());
    // A host name is resolved through the packet connection just opened, since the bound address
    // below needs an IP. If that fails, the connection is closed before the error is returned.
    if (!m.DstIP.IsValid()) {
      auto resolved = co_await (*pc)->ResolveUDP(ctx, m);
      if (!resolved) {
        (void)(*pc)->Close();
        co_return Fail(resolved.error());
      }
    }
    const net::Addr remote{"udp", m.DstIP.Unmap().String(), m.DstPort};
    co_return net::NewBindPacketConn(std::move(*pc), remote);
  }
  Result<constant::ConnPtr> c = Fail(ErrNoDial);
  // With a plain dialer the proxy dials by its own means and dialer_ is not handed over; otherwise
  // dialer_ is passed down, and the chain travels along in ctx in both cases.
  if (IsPlain(dialer_)) {
    c = co_await proxy_->DialContext(ctx, m);
  } else {
    c = co_await proxy_->DialContextWithDialer(ctx, *dialer_, m);
  }
  if (!c) co_return Fail(c.error());
  if (!statistic_) co_return net::ConnPtr(std::move(*c));
  auto t = statistic::NewTCPTracker(std::move(*c), statistic::DefaultManager(), m, nullptr, 0, 0, false);
  co_return std::make_unique<trackedConn>(std::move(t));
}

Task<Result<net::PacketConnPtr>> ProxyDialer::ListenPacket(const context::Context& ctx, std::string,
                                                           std::string, constant::net_addr remote) {
  auto m = InnerMetadata();
  // A remote that does not parse as an IP is kept as a host name; unlike the UDP branch of
  // DialContext, nothing is resolved here.
  if (auto ip = common::netip::ParseAddr(remote.host)) {
    m.DstIP = *ip;
  } else {
    m.Host = remote.host;
  }
  m.DstPort = remote.port;
  auto pc = co_await ListenPacketFor(ctx, m);
  if (!pc) co_return Fail(pc.error());
  co_return net::PacketConnPtr(std::move(*pc));
}

// The common path of UDP dials and listens. It adds the proxy to the chain, so callers pass the
// context they were given, and it marks the caller's metadata as UDP.
Task<Result<constant::PacketConnPtr>> ProxyDialer::ListenPacketFor(const context::Context& outer,
                                                                   constant::Metadata& m) {
  auto through = Through(outer, *proxy_);
  if (!through) co_return Fail(through.error());
  const context::Context ctx = through->first;
  m.NetWork = constant::NetWork::UDP;
  Result<constant::PacketConnPtr> pc = Fail(ErrNoDial);
  if (IsPlain(dialer_)) {
    pc = co_await proxy_->ListenPacketContext(ctx, m);
  } else {
    pc = co_await proxy_->ListenPacketWithDialer(ctx, *dialer_, m);
  }
  if (!pc) co_return Fail(pc.error());
  if (!statistic_) co_return std::move(*pc);
  // The tracker takes over the packet connection, and the wrapper returned owns the tracker, so
  // closing or dropping the wrapper ends both.
  auto t = statistic::NewUDPTracker(std::move(*pc), statistic::DefaultManager(), m, nullptr, 0, 0, false);
  co_return std::make_unique<trackedPacketConn>(std::move(t));
}

Result<std::shared_ptr<ProxyDialer>> NewByName(const std::string& name, std::shared_ptr<constant::Dialer> dialer) {
  const auto table = tunnel::Proxies();
  if (table) {
    // An entry that exists but holds no proxy is reported as not found, like a missing name.
    if (auto it = table->find(name); it != table->end() && it->second) {
      return std::make_shared<ProxyDialer>(it->second, std::move(dialer), true);
    }
  }
  return Fail(Errorf("proxyName[{}] not found", name));
}

namespace {

class singDialer final : public SingDialer {
 public:
  singDialer(constant::ProxyPtr proxy, std::shared_ptr<constant::Dialer> dialer, bool statistic)
      : proxy_(std::move(proxy)), dialer_(std::move(dialer)), statistic_(statistic) {}

  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                         common::buf::SocksAddr destination) override {
    // The dialer lives in this coroutine's frame, so the call must be awaited here; returning its
    // task directly would leave it using a destroyed object. The loaded pointer also keeps the old
    // dialer alive if SetDialer replaces it during the dial.
    ProxyDialer pd(proxy_, dialer_.load(), statistic_);
    const std::string address = destination.String();
    co_return co_await pd.DialContext(ctx, network, address);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                common::buf::SocksAddr destination) override {
    ProxyDialer pd(proxy_, dialer_.load(), statistic_);
    const auto remote = ListenRemote(destination);
    const std::string network = "udp", local;
    co_return co_await pd.ListenPacket(ctx, network, local, remote);
  }
  void SetDialer(std::shared_ptr<constant::Dialer> dialer) override { dialer_.store(std::move(dialer)); }

 private:
  constant::ProxyPtr proxy_;
  // Atomic because SetDialer may run while another call is loading the pointer.
  zentra::common::xsync::AtomicShared<constant::Dialer> dialer_;
  bool statistic_;
};

class byNameSingDialer final : public SingDialer {
 public:
  byNameSingDialer(std::shared_ptr<constant::Dialer> dialer, std::string name)
      : dialer_(std::move(dialer)), proxy_name_(std::move(name)) {}

  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                         common::buf::SocksAddr destination) override {
    // The result stays in this frame until the dial ends, keeping a dialer made for this one call
    // alive throughout.
    auto d = Pick();
    if (!d) co_return Fail(d.error());
    const std::string address = destination.String();
    co_return co_await (*d)->DialContext(ctx, network, address);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                common::buf::SocksAddr destination) override {
    auto d = Pick();
    if (!d) co_return Fail(d.error());
    const auto remote = ListenRemote(destination);
    const std::string network = "udp", local;
    co_return co_await (*d)->ListenPacket(ctx, network, local, remote);
  }
  void SetDialer(std::shared_ptr<constant::Dialer> dialer) override { dialer_.store(std::move(dialer)); }

 private:
  // The lookup is repeated per call, so a proxy table swapped in later takes effect without
  // rebuilding this object, and a name that has vanished fails that call alone.
  Result<std::shared_ptr<constant::Dialer>> Pick() const {
    auto d = dialer_.load();
    if (proxy_name_.empty()) return d;
    auto pd = NewByName(proxy_name_, std::move(d));
    if (!pd) return Fail(pd.error());
    return std::shared_ptr<constant::Dialer>(std::move(*pd));
  }

  zentra::common::xsync::AtomicShared<constant::Dialer> dialer_;
  std::string proxy_name_;
};

}  // namespace

SingDialerPtr NewSingDialer(constant::ProxyPtr proxy, std::shared_ptr<constant::Dialer> dialer, bool statistic) {
  return std::make_shared<singDialer>(std::move(proxy), std::move(dialer), statistic);
}

SingDialerPtr NewByNameSingDialer(std::shared_ptr<constant::Dialer> dialer, std::string proxy_name) {
  return std::make_shared<byNameSingDialer>(std::move(dialer), std::move(proxy_name));
}

Task<Result<net::ConnPtr>> SlowDownSingDialer::DialContext(const context::Context& ctx, std::string network,
                                                           common::buf::SocksAddr destination) {
  // Capturing by reference works because the arguments and the lambda stay in this frame until the
  // awaited Do finishes. The inner call receives copies, so the action can run again with the same
  // values.
  auto action = [&] { return inner_->DialContext(ctx, network, destination); };
  co_return co_await slowdown::Do<net::ConnPtr>(slowdown_, ctx, action);
}

Task<Result<net::PacketConnPtr>> SlowDownSingDialer::ListenPacket(const context::Context& ctx,
                                                                  common::buf::SocksAddr destination) {
  auto action = [&] { return inner_->ListenPacket(ctx, destination); };
  co_return co_await slowdown::Do<net::PacketConnPtr>(slowdown_, ctx, action);
}

}  // namespace zentra::component::proxydialer
