/*
 * Runs an adapter's traffic through a stream multiplexer. NewSingMux turns the options into a mux
 * client whose dial callback, SingMuxDial, opens the underlying connections through the wrapped
 * adapter, and pairs the two in a SingMux. DialContext then asks that client for a stream to the
 * requested destination, while ListenPacketContext asks it for a packet session, or goes straight
 * to the adapter when only-tcp is set. The client's callback and the SingMux share ownership of
 * the adapter.
 */
#include "adapter/outbound/singmux.h"

#include <nlohmann/json.hpp>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/options.h"
#include "common/net/packet_conn.h"
#include "common/structure/fields.h"
#include "constant/forward_conn.h"
#include "constant/metadata.h"
#include "transport/mux/mux.h"
#include "tunnel/statistic/tracker.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;

const structure::FieldTable<BrutalOption>& BrutalOption::Fields() {
  // Built once, on the first call, and shared by later ones. The "proxy" tag gives the key used in
  // a proxy entry.
  static const structure::FieldTable<BrutalOption> t{
      structure::F<&BrutalOption::Enabled>("Enabled", {{"proxy", "enabled,omitempty"}}),
      structure::F<&BrutalOption::Up>("Up", {{"proxy", "up,omitempty"}}),
      structure::F<&BrutalOption::Down>("Down", {{"proxy", "down,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<SingMuxOption>& SingMuxOption::Fields() {
  static const structure::FieldTable<SingMuxOption> t{
      structure::F<&SingMuxOption::Enabled>("Enabled", {{"proxy", "enabled,omitempty"}}),
      structure::F<&SingMuxOption::Protocol>("Protocol", {{"proxy", "protocol,omitempty"}}),
      structure::F<&SingMuxOption::MaxConnections>("MaxConnections", {{"proxy", "max-connections,omitempty"}}),
      structure::F<&SingMuxOption::MinStreams>("MinStreams", {{"proxy", "min-streams,omitempty"}}),
      structure::F<&SingMuxOption::MaxStreams>("MaxStreams", {{"proxy", "max-streams,omitempty"}}),
      structure::F<&SingMuxOption::Padding>("Padding", {{"proxy", "padding,omitempty"}}),
      structure::F<&SingMuxOption::Statistic>("Statistic", {{"proxy", "statistic,omitempty"}}),
      structure::F<&SingMuxOption::OnlyTcp>("OnlyTcp", {{"proxy", "only-tcp,omitempty"}}),
      structure::F<&SingMuxOption::BrutalOpts>("BrutalOpts", {{"proxy", "brutal-opts,omitempty"}}),
  };
  return t;
}

namespace {

// Sole owner of the tracker of a multiplexed connection counted on its own.
class singMuxTrackedConn final
    : public constant::ForwardConn<tunnel::statistic::TcpTracker, std::shared_ptr<tunnel::statistic::TcpTracker>> {
 public:
  using ForwardConn::ForwardConn;
  ~singMuxTrackedConn() override {
    // Covers a connection that is dropped without an explicit Close. After a Close the tracker is
    // not closed a second time from here.
    if (!closed_) (void)inner_->Close();
  }
  Result<void> Close() override {
    // Set before the inner call, so even a Close that returns an error counts as done for the
    // destructor.
    closed_ = true;
    return inner_->Close();
  }

 private:
  bool closed_ = false;
};

// One connection of the wrapped adapter to the multiplexer's destination.
Task<Result<net::ConnPtr>> SingMuxDial(std::shared_ptr<ProxyAdapter> adapter, bool statistic,
                                       const context::Context& ctx, transport::mux::SocksAddr to) {
  constant::Metadata m;
  // This metadata describes the connection that carries the multiplexer, not a user's request,
  // hence the INNER type and the fixed TCP network.
  m.Type = constant::Type::INNER;
  m.NetWork = constant::NetWork::TCP;
  // Only one of DstIP and Host is filled in, depending on the form of the address.
  if (to.IsIP()) m.DstIP = to.addr;
  else m.Host = to.fqdn;
  m.DstPort = to.port;
  auto c = co_await adapter->DialContext(ctx, m);
  if (!c) co_return Fail(c.error());
  // Without the statistic option the adapter's connection is handed over bare. With it, the
  // connection goes through a tracker on the default manager, counted apart from the streams it
  // carries.
  if (!statistic) co_return net::ConnPtr(std::move(*c));
  auto t = tunnel::statistic::NewTCPTracker(std::move(*c), tunnel::statistic::DefaultManager(), m, nullptr, 0, 0,
                                            false);
  co_return std::make_unique<singMuxTrackedConn>(std::move(t));
}

// A host name wins over an address: with both Host and DstIP set, the name is what goes into the
// stream request and DstIP is ignored.
transport::mux::SocksAddr SingMuxDestination(const constant::Metadata& m) {
  if (!m.Host.empty()) return transport::mux::SocksAddr::Parse(m.Host, m.DstPort);
  return transport::mux::SocksAddr::FromIP(m.DstIP, m.DstPort);
}

}  // namespace

SingMux::SingMux(std::shared_ptr<ProxyAdapter> adapter, std::shared_ptr<transport::mux::Client> client, bool only_tcp)
    : ProxyAdapter_(std::move(adapter)), client_(std::move(client)), onlyTcp_(only_tcp) {}

Task<Result<constant::ConnPtr>> SingMux::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  // The stream request's address holds a name of at most 255 bytes.
  if (m.Host.size() > 255) co_return Fail(ErrHostTooLong);
  const auto to = SingMuxDestination(m);
  auto st = co_await client_->DialContext(ctx, to);
  if (!st) co_return Fail(st.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*st), *this);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(const context::Context& ctx,
                                                                   const constant::Metadata& m) {
  // With only-tcp the adapter handles UDP itself, which is why SupportUDP and SupportUOT also
  // defer to it in that mode.
  if (onlyTcp_) co_return co_await ProxyAdapter_->ListenPacketContext(ctx, m);
  // ResolveUDP takes its metadata by mutable reference, so it works on a copy. The session is then
  // opened to DstIP of that copy, never to a host name as in DialContext.
  constant::Metadata meta = m;
  if (auto r = co_await ProxyAdapter_->ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  const auto to = transport::mux::SocksAddr::FromIP(meta.DstIP, meta.DstPort);
  auto pc = co_await client_->ListenPacket(ctx, to);
  if (!pc) co_return Fail(pc.error());
  // A successful result may still hold a null pointer, and this check keeps it from being wrapped
  // below.
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, net::NewThreadSafePacketConn(std::move(*pc)), *this);
}

Result<nlohmann::json> SingMux::MarshalJSON() const { return ProxyAdapter_->MarshalJSON(); }

Result<void> SingMux::Close() {
  // The multiplexed connections run over ones the adapter dialed, so they are dropped while the
  // adapter is still open.
  client_->Reset();
  return ProxyAdapter_->Close();
}

Result<std::shared_ptr<ProxyAdapter>> NewSingMux(const SingMuxOption& option, std::shared_ptr<ProxyAdapter> adapter) {
  // An unknown protocol name ends the call here, before a client exists.
  auto protocol = transport::mux::ParseProtocol(option.Protocol);
  if (!protocol) return Fail(protocol.error());
  transport::mux::ClientOptions o;
  o.protocol = *protocol;
  o.max_connections = option.MaxConnections;
  o.min_streams = option.MinStreams;
  o.max_streams = option.MaxStreams;
  o.padding = option.Padding;
  o.brutal.enabled = option.BrutalOpts.Enabled;
  // The rates are configured as strings and converted here. Up limits what this side sends, Down
  // what it receives.
  o.brutal.send_bps = StringToBps(option.BrutalOpts.Up);
  o.brutal.receive_bps = StringToBps(option.BrutalOpts.Down);
  const bool statistic = option.Statistic;
  // The callback keeps its own reference to the adapter, so the adapter lives as long as the
  // client may dial. SingMuxDial takes the adapter and the address by value, which keeps both in
  // its coroutine frame after this lambda has returned. The context is passed by reference and has
  // to outlive the task.
  o.dial = [adapter, statistic](const context::Context& ctx, const transport::mux::SocksAddr& to) {
    return SingMuxDial(adapter, statistic, ctx, to);
  };
  auto client = transport::mux::Client::New(std::move(o));
  if (!client) return Fail(client.error());
  // Moving the adapter is fine at this point, since the callback above holds a copy of the
  // pointer.
  return std::shared_ptr<ProxyAdapter>(std::make_shared<SingMux>(std::move(adapter), std::move(*client), option.OnlyTcp));
}

}  // namespace zentra::adapter::outbound
