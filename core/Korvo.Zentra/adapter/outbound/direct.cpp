/*
 * Connects to destinations directly, over TCP and UDP. Both paths first ask the loop detector,
 * when there is one, and stop on its error. A TCP dial leaves the host name to the direct
 * resolver, while the UDP path settles the IP in its own copy of the metadata before it opens a
 * socket. The result is wrapped as a connection of this adapter, and the factories at the end give
 * each adapter a new detector.
 */
#include "adapter/outbound/direct.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/resolve.h"
#include "common/structure/fields.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"

namespace zentra::adapter::outbound {

// The base class is built before the members, so `DialOptions()` can be called while
// `stream_option_` is being initialised.
Direct::Direct(BaseOption option, component::loopback::DetectorPtr detector)
    : Base(std::move(option)), loop_back_(std::move(detector)),
      stream_option_(component::dialer::NewDialer(DialOptions()).Opt) {
  // The detector issues each socket's connect and registers it in the same
  // step, so our own connection arriving at our inbound is always known.
  stream_option_.connectWatcher = loop_back_;
}

Task<Result<constant::ConnPtr>> Direct::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  if (loop_back_) {
    if (auto r = loop_back_->CheckConn(m); !r) co_return Fail(r.error());
  }
  // Each dial works on a copy: the resolver set below must not leak into the option that
  // concurrent dials share.
  auto opt = stream_option_;
  // Read from the slot at dial time, so a resolver stored there later serves the next dial without
  // rebuilding the adapter.
  opt.resolver = component::resolver::DirectResolverSlot.Load();
  // The host name is dialled (and resolved by the direct resolver) even when
  // the record carries an IP.
  auto dialed = co_await component::dialer::DialWithOption(ctx, "tcp", m.RemoteAddress(), std::move(opt));
  if (!dialed) co_return Fail(dialed.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*dialed), *this);
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  if (loop_back_) {
    if (auto r = loop_back_->CheckPacketConn(m); !r) co_return Fail(r.error());
  }
  // `m` is const, and `ResolveUDP` writes the IP it finds, so it gets a copy.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  // No resolver option: the destination is an IP by now.
  auto dialer = component::dialer::NewDialer(DialOptions());
  const constant::net_addr remote{"udp", meta.DstIP.Unmap().String(), meta.DstPort};
  // Port 0 lets the system pick the local port.
  const std::string network = "udp", any = ":0";
  auto sock = co_await dialer.ListenPacket(ctx, network, any, remote);
  if (!sock) co_return Fail(sock.error());
  auto ex = co_await asio::this_coro::executor;
  auto pc = NewPacketConn(ex, std::move(*sock), *this);
  if (loop_back_) pc = loop_back_->NewPacketConn(std::move(pc));
  co_return pc;
}

Task<Result<void>> Direct::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  // A destination without a host name counts as resolved, and its IP is left as it stands.
  if (m.Host.empty()) co_return Result<void>{};
  auto direct = component::resolver::DirectResolverSlot.Load();
  // With separate direct name servers, an IP the main resolver filled in is
  // looked up again by them.
  if (m.DstIP.IsValid() && direct == component::resolver::MainResolverSlot.Load()) co_return Result<void>{};
  const std::string host = m.Host;
  auto ip = co_await ResolveIPWithResolver(ctx, host, std::move(direct));
  // `m` is written only after a successful look-up, so a failure leaves its old IP in place.
  if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
  m.DstIP = *ip;
  co_return Result<void>{};
}

const common::structure::FieldTable<DirectOption>& DirectOption::Fields() {
  static const common::structure::FieldTable<DirectOption> t{
      common::structure::F<&DirectOption::Name>("Name", {{"proxy", "name"}}),
      common::structure::F<&DirectOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
  };
  return t;
}

BaseOption BasicBaseOption(std::string name, constant::AdapterType type, const BasicOption& basic) {
  auto b = BaseOptionFrom(std::move(name), type, true, "", 0, basic);
  b.Addr.clear();  // no server
  return b;
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  return std::make_shared<Direct>(BasicBaseOption(o.Name, constant::AdapterType::Direct, o.Basic),
                                  component::loopback::NewDetector());
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(BaseOption::Of("DIRECT", constant::AdapterType::Direct, true),
                                  component::loopback::NewDetector());
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(
      BaseOption::Of("COMPATIBLE", constant::AdapterType::Compatible, true),
      component::loopback::NewDetector());
}

}  // namespace zentra::adapter::outbound
