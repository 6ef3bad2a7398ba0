/*
 * Supplies the state and fallback behaviour that concrete adapters inherit. The constructor takes
 * over the settings prepared by a kind, and the reporting and dialer-option methods read them
 * back. Dial, listen and stream-upgrade operations answer with a "no support" error until a kind
 * overrides them. UDP resolution is the one default that does network work, filling in a missing
 * destination IP.
 */
#include "adapter/outbound/base.h"

#include <nlohmann/json.hpp>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/resolve.h"
#include "common/structure/fields.h"
#include "common/utils/uuid.h"

namespace zentra::adapter::outbound {

namespace structure = common::structure;

// The table is a function-local static, built once on first use and shared by later callers, so
// the returned reference stays valid.
const structure::FieldTable<BasicOption>& BasicOption::Fields() {
  static const structure::FieldTable<BasicOption> t{
      structure::F<&BasicOption::TFO>("TFO", {{"proxy", "tfo,omitempty"}}),
      structure::F<&BasicOption::MPTCP>("MPTCP", {{"proxy", "mptcp,omitempty"}}),
      structure::F<&BasicOption::Interface>("Interface", {{"proxy", "interface-name,omitempty"}}),
      structure::F<&BasicOption::RoutingMark>("RoutingMark", {{"proxy", "routing-mark,omitempty"}}),
      structure::F<&BasicOption::IPVersion>("IPVersion", {{"proxy", "ip-version,omitempty"}}),
      structure::F<&BasicOption::DialerProxy>("DialerProxy", {{"proxy", "dialer-proxy,omitempty"}}),
  };
  return t;
}

// For example, server "::1" with port 443 gives "[::1]:443".
std::string JoinServerAddr(const std::string& server, std::uint16_t port) {
  return common::netip::JoinHostPort(server, std::to_string(port));
}

Base::Base(BaseOption o)
    : name_(std::move(o.Name)),
      addr_(std::move(o.Addr)),
      iface_(std::move(o.Interface)),
      tp_(o.Type),
      udp_(o.UDP),
      xudp_(o.XUDP),
      tfo_(o.TFO),
      mptcp_(o.MPTCP),
      rmark_(o.RoutingMark),
      prefer_(o.Prefer) {}

std::string Base::Id() const {
  // The id is made on demand from const callers, hence the mutable members; the once-flag makes
  // simultaneous first callers agree on one value.
  std::call_once(id_once_, [this] { id_ = common::utils::UUIDString(common::utils::NewUUIDV6()); });
  return id_;
}

// Covers only the settings held here. Anything else, such as the dialer proxy name, keeps its
// default unless a kind fills it in.
constant::ProxyInfo Base::GetProxyInfo() const {
  constant::ProxyInfo info;
  info.xudp = xudp_;
  info.tfo = tfo_;
  info.mptcp = mptcp_;
  info.interface_name = iface_;
  info.routing_mark = rmark_;
  return info;
}

Result<nlohmann::json> Base::MarshalJSON() const {
  nlohmann::json j;  // members in ascending key order
  j["type"] = std::string(constant::String(tp_));
  j["id"] = Id();
  return j;
}

Task<Result<void>> Base::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  // A destination that already has an IP needs no lookup, so repeated calls cost nothing.
  if (m.DstIP.IsValid()) co_return Result<void>{};
  const std::string host = m.Host;
  auto ip = co_await ResolveIPWithResolver(ctx, host, component::resolver::MainResolverSlot.Load());
  if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
  // The metadata is written only after a successful lookup; on failure it is left as it was.
  m.DstIP = *ip;
  co_return Result<void>{};
}

component::dialer::Options Base::DialOptions() const {
  return DialOptionsOf(iface_, rmark_, prefer_, tfo_, mptcp_);
}

Task<Result<constant::ConnPtr>> Base::DialContext(const context::Context&, const constant::Metadata&) {
  co_return Fail(ErrNoSupport);
}
Task<Result<constant::ConnPtr>> Base::DialContextWithDialer(const context::Context&, constant::Dialer&,
                                                            const constant::Metadata&) {
  co_return Fail(ErrNoSupport);
}
Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(const context::Context&, const constant::Metadata&) {
  co_return Fail(ErrNoSupport);
}
Task<Result<constant::PacketConnPtr>> Base::ListenPacketWithDialer(const context::Context&, constant::Dialer&,
                                                                   const constant::Metadata&) {
  co_return Fail(ErrNoSupport);
}
// The stream arrives by value, so refusing it also gives up the caller's connection. DialUpgraded
// calls this operation, so a kind dialled that way has to override it.
Task<Result<common::net::ConnPtr>> Base::StreamConnContext(const context::Context&, common::net::ConnPtr,
                                                           const constant::Metadata&) {
  co_return Fail(ErrNoSupport);
}

}  // namespace zentra::adapter::outbound
