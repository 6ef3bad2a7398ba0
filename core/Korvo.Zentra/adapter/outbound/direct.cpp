#include "adapter/outbound/direct.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/resolve.h"
#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"

namespace zentra::adapter::outbound {

Task<Result<constant::ConnPtr>> Direct::DialContext(const context::Context&, const constant::Metadata& m) {
  if (loop_back_) {
    if (auto r = loop_back_->CheckConn(m); !r) co_return Fail(r.error());
  }
  // A host name is resolved again even when the record has an IP.
  const std::string host = !m.Host.empty() ? m.Host : m.DstIP.Unmap().String();
  auto ip = co_await ResolveIP(host);
  if (!ip) co_return Fail(ip.error());
  const common::net::Addr to{"tcp", ip->String(), m.DstPort};
  auto dialed = co_await common::net::socket::TcpConn::Dial(to);
  if (!dialed) co_return Fail(dialed.error());
  auto ex = co_await asio::this_coro::executor;
  auto c = NewConn(ex, std::move(*dialed), *this);
  if (loop_back_) c = loop_back_->NewConn(std::move(c));
  co_return c;
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  if (loop_back_) {
    if (auto r = loop_back_->CheckPacketConn(m); !r) co_return Fail(r.error());
  }
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  auto ex = co_await asio::this_coro::executor;
  const bool v4 = meta.DstIP.Unmap().Is4();
  const common::net::Addr any{"udp", v4 ? "0.0.0.0" : "::", 0};
  auto sock = common::net::socket::UdpConn::Listen(ex, any);
  if (!sock) co_return Fail(sock.error());
  auto pc = NewPacketConn(std::move(*sock), *this);
  if (loop_back_) pc = loop_back_->NewPacketConn(std::move(pc));
  co_return pc;
}

Task<Result<void>> Direct::ResolveUDP(const context::Context&, constant::Metadata& m) {
  // With the system resolver serving every slot, the direct and main
  // resolvers are the same: an IP already set stays.
  if (m.Host.empty() || m.DstIP.IsValid()) co_return Result<void>{};
  const std::string host = m.Host;
  auto ip = co_await ResolveIP(host);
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

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  auto b = BaseOption::Of(o.Name, constant::AdapterType::Direct, true);
  b.TFO = o.Basic.TFO;
  b.MPTCP = o.Basic.MPTCP;
  b.Interface = o.Basic.Interface;
  b.RoutingMark = o.Basic.RoutingMark;
  b.Prefer = constant::NewDNSPrefer(o.Basic.IPVersion);
  return std::make_shared<Direct>(std::move(b), component::loopback::NewDetector());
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
