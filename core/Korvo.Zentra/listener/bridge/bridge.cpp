#include "listener/bridge/bridge.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "common/coro/io_pool.h"
#include "common/coro/owned.h"
#include "common/strings/utf8.h"
#include "common/structure/fields.h"
#include "common/utils/uuid.h"
#include "context/context.h"
#include "listener/inbound/listener.h"
#include "listener/portforward/portforward.h"
#include "log/log.h"
#include "transport/mux/mux.h"
#include "transport/packetaddr/packetaddr.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"
#include "transport/v2ray-plugin/mux_server.h"

namespace zentra::listener::bridge {
namespace structure = common::structure;
namespace netip = common::netip;
namespace {

// An IP address object of a record's raw source or destination.
class BridgeIPAddr final : public constant::NetAddr {
 public:
  BridgeIPAddr(std::string network, netip::AddrPort ap) : network_(std::move(network)), ap_(std::move(ap)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return ap_.String(); }
  std::optional<netip::AddrPort> AddrPort() const override { return ap_; }

 private:
  std::string network_;
  netip::AddrPort ap_;
};

// The destination fields of a record, as `SetRemoteAddress` would set them
// from the address's text.
void SetDestination(constant::Metadata& md, const Socksaddr& d) {
  if (d.IsFqdn()) {
    md.Host = common::strings::ValidUTF8(d.Fqdn);
    md.DstIP = {};
  } else {
    md.Host.clear();
    md.DstIP = d.Addr.Unmap();
  }
  md.DstPort = d.Port;
}

constant::NetAddrPtr RawOf(const Socksaddr& a, const char* network) {
  if (!a.IsIP()) return nullptr;
  return std::make_shared<BridgeIPAddr>(network, netip::AddrPort(a.Addr.Unmap(), a.Port));
}

struct MarkerTable {
  std::shared_mutex mu;
  std::map<std::string, StreamMarker, std::less<>> stream;
  std::map<std::string, PacketMarker, std::less<>> packet;
};

// The multiplex server on one connection: every stream inside comes back
// through the bridge with its own destination and the outer connection's
// source and additions.
Task<Result<void>> ServeMux(ListenerHandler& h, ConnContext ctx, net::ConnPtr conn, InboundContext m) {
  auto self = h.shared_from_this();
  auto inner = [m](const common::buf::SocksAddr& to) {
    InboundContext c = m;
    c.Destination = Socksaddr{to.IsFqdn() ? to.fqdn : std::string(), to.addr, to.port};
    return c;
  };
  transport::mux::ServerHandler handler;
  handler.tcp = [self, ctx, inner](net::ConnPtr c, common::buf::SocksAddr to) -> Task<void> {
    (void)co_await self->NewConnection(ctx, std::move(c), inner(to));
  };
  handler.udp = [self, ctx, inner](net::PacketConnPtr c, common::buf::SocksAddr to) -> Task<void> {
    (void)co_await self->NewPacketConnection(ctx, std::move(c), inner(to));
  };
  transport::mux::ServerOptions options;
  options.padding_required = h.Config().Mux.Padding;
  // On the engine's pool the streams' upstream sides go to the contexts in
  // turn: one session's thread would otherwise read every upstream socket.
  if (common::coro::IoPool::Current() != nullptr && common::coro::IoPool::Get().Size() > 1)
    options.spread = [] { return common::coro::IoPool::Get().Next().get_executor(); };
  co_return co_await transport::mux::ServeConn(std::move(conn), std::move(handler), options);
}

// One sub-connection of a legacy multiplex session (a stream or a packet
// flow), to the bridge.
template <class SubConn>
Task<void> MuxSub(ListenerHandlerPtr h, ConnContext ctx, InboundContext m, SubConn c,
                  common::buf::SocksAddr to) {
  constexpr bool packet = std::is_same_v<SubConn, net::PacketConnPtr>;
  m.Destination = Socksaddr::From(to.ToAddr(packet ? "udp" : "tcp"));
  Result<void> r;
  if constexpr (packet) {
    auto done = h->NewPacketConnection(std::move(ctx), std::move(c), std::move(m));
    r = co_await std::move(done);
  } else {
    auto done = h->NewConnection(std::move(ctx), std::move(c), std::move(m));
    r = co_await std::move(done);
  }
  if (!r) h->NewError(r.error());
}

// The legacy multiplex (the VMess and VLESS mux command): each
// sub-connection goes to the bridge as a stream or flow of its own.
Task<Result<void>> ServeLegacyMux(ListenerHandler& h, ConnContext ctx, net::ConnPtr conn,
                                  InboundContext m) {
  auto sub = [self = h.shared_from_this(), ctx, m](auto c, common::buf::SocksAddr to) {
    return MuxSub(self, ctx, m, std::move(c), std::move(to));
  };
  transport::v2ray_plugin::MuxServerHandler mh{sub, sub};
  auto served = transport::v2ray_plugin::ServeMux(std::move(conn), std::move(mh));
  co_await std::move(served);
  co_return Result<void>{};
}

// UDP over TCP: version 1 carries a destination in every packet (the flow's
// own destination is 0.0.0.0:0); version 2 first reads its request.
StreamMarker ServeUoT(int version) {
  return [version](ListenerHandler& h, ConnContext ctx, net::ConnPtr conn, InboundContext m) -> Task<Result<void>> {
    if (version == 1) {
      m.Destination = Socksaddr{"", *netip::ParseAddr("0.0.0.0"), 0};
      auto pc = transport::uot::NewServerConn(std::move(conn), nullptr);
      co_return co_await h.NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
    }
    auto req = co_await transport::uot::ReadRequest(*conn);
    if (!req) {
      (void)conn->Close();
      co_return Fail(Error::Wrap("read UoT request: " + req.error().Text(), req.error()));
    }
    m.Destination = Socksaddr::From(req->destination);
    auto pc = transport::uot::NewServerConn(std::move(conn), &*req);
    co_return co_await h.NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
  };
}

MarkerTable& Markers() {
  static MarkerTable* t = [] {
    auto* m = new MarkerTable;
    m->stream.emplace(kMuxDestination, ServeMux);
    m->stream.emplace(kLegacyMuxDestination, ServeLegacyMux);
    m->stream.emplace(kUOTV1Destination, ServeUoT(1));
    m->stream.emplace(kUOTV2Destination, ServeUoT(2));
    // Replies go back prefixed with their sources, to the marker itself.
    m->packet.emplace(kPacketAddrDestination, [](net::PacketConnPtr c) -> Result<net::PacketConnPtr> {
      namespace pa = transport::packetaddr;
      return pa::NewConn(std::move(c), net::Addr{"udp", std::string(pa::kMarkerHost), pa::kMarkerPort});
    });
    return m;
  }();
  return *t;
}

// Datagrams of a flow handed to the tunnel between two looks for room in its
// worker queues: half a queue, as the socket readers batch.
constexpr std::size_t kRoomBatch = 32;

// The writer of one flow: emptied when the flow ends, under its lock. A
// connection whose writes are safe from any thread is written straight from
// the caller's; any other on the thread that reads it.
struct FlowWriter {
  std::mutex mu;
  std::optional<common::coro::Owned<net::packet::EnhancePacketConn>> conn;
  std::shared_ptr<net::packet::EnhancePacketConn> direct;
};

Task<Result<std::size_t>> WriteThrough(FlowWriter& w, std::span<const std::byte> data, const net::Addr& from) {
  if (from.Empty()) co_return Fail(ErrAddressInvalid);
  std::optional<common::coro::Owned<net::packet::EnhancePacketConn>> conn;
  std::shared_ptr<net::packet::EnhancePacketConn> direct;
  {
    std::lock_guard lock(w.mu);
    conn = w.conn;
    direct = w.direct;
  }
  if (!conn) co_return Fail(ErrWriteBackClosed);
  if (direct) co_return co_await direct->WriteTo(data, from);
  auto send = [data, from](net::packet::EnhancePacketConn& c) { return c.WriteTo(data, from); };
  auto sent = conn->Call(std::move(send));
  auto r = co_await std::move(sent);
  if (!r && r.error().Is(common::coro::ErrOwnerGone)) co_return Fail(ErrWriteBackClosed);
  co_return r;
}

// The sender of a datagram as the tunnel sees it and the inbound-side
// address: one for all datagrams of a flow.
struct PacketAddrs {
  net::Addr r, l;
};
using PacketAddrsPtr = std::shared_ptr<const PacketAddrs>;

// A datagram's payload in its block: the block goes back at the first
// release only, from whichever thread lets it go.
class HeldPayload {
 public:
  HeldPayload(std::span<const std::byte> data, net::packet::PutFunc put) : data_(data), put_(std::move(put)) {}
  HeldPayload(const HeldPayload&) = delete;
  HeldPayload& operator=(const HeldPayload&) = delete;
  ~HeldPayload() { Drop(); }
  std::span<const std::byte> Data() const { return data_; }
  void Drop() {
    if (dropped_.exchange(true, std::memory_order_acq_rel)) return;
    put_();
    data_ = {};
  }

 private:
  std::atomic<bool> dropped_{false};
  std::span<const std::byte> data_;
  net::packet::PutFunc put_;
};

// What every datagram of a flow shares, in one block, so that a datagram
// holds one reference: the writer, the addresses, and the text of the
// sender's address, which is the tunnel's key for the flow's session.
struct FlowShared {
  FlowShared(net::Addr r, net::Addr l) : addrs{std::move(r), std::move(l)}, key(addrs.r.String()) {}
  FlowWriter writer;
  PacketAddrs addrs;
  std::string key;
};

// One datagram of a flow, made with its own record: it is the tunnel's
// adapter itself, so that handing it on makes nothing more. Replies go
// through the flow's writer while the flow is open.
class FlowDatagram : public constant::PacketAdapter,
                     public constant::UDPPacketInAddr,
                     public std::enable_shared_from_this<FlowDatagram> {
 public:
  FlowDatagram(std::shared_ptr<FlowShared> f, std::span<const std::byte> data, net::packet::PutFunc put,
               const constant::Metadata& m)
      : flow_(std::move(f)), payload_(data, std::move(put)), md_(m) {}
  std::span<const std::byte> Data() const override { return payload_.Data(); }
  void Drop() override { payload_.Drop(); }
  net::Addr LocalAddr() const override { return flow_->addrs.r; }
  net::Addr InAddr() const override { return flow_->addrs.l; }
  // What its bases tell, said without a look through them per datagram.
  constant::UDPPlacement Placement() const override { return constant::UDPPlacement::kReader; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net::Addr& from) override {
    return WriteThrough(flow_->writer, data, from);
  }
  const std::string& Key() const override { return flow_->key; }
  constant::Metadata& Metadata() const override { return md_; }
  constant::MetadataPtr SharedMetadata() const override {
    return constant::MetadataPtr(weak_from_this().lock(), &md_);
  }

 private:
  std::shared_ptr<FlowShared> flow_;
  HeldPayload payload_;
  mutable constant::Metadata md_;
};

// A datagram of a flow whose replies may be written from any thread: its
// session may run beside the reader.
class AnywhereFlowDatagram final : public FlowDatagram, public constant::UDPPacketStepsBeside {
 public:
  using FlowDatagram::FlowDatagram;
  constant::UDPPlacement Placement() const override { return constant::UDPPlacement::kBeside; }
};

template <class Datagram>
void HandFlowDatagram(constant::Tunnel& tunnel, const std::shared_ptr<FlowShared>& f, net::packet::WaitRead& read,
                      const constant::Metadata& m) {
  auto d = std::make_shared<Datagram>(f, read.data, std::move(read.put), m);
  constant::MetadataPtr md(d, &d->Metadata());
  tunnel.HandleUDPPacket(std::move(d), std::move(md));
}

// One datagram handed over alone, with its own writer.
class SinglePacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  SinglePacket(PacketWriterPtr w, PacketAddrsPtr a, std::span<const std::byte> data, net::packet::PutFunc put)
      : addrs_(std::move(a)), payload_(data, std::move(put)), writer_(std::move(w)) {}
  std::span<const std::byte> Data() const override { return payload_.Data(); }
  void Drop() override { payload_.Drop(); }
  net::Addr LocalAddr() const override { return addrs_->r; }
  net::Addr InAddr() const override { return addrs_->l; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net::Addr& from) override {
    if (from.Empty()) co_return Fail(ErrAddressInvalid);
    if (!writer_) co_return Fail(ErrWriteBackClosed);
    co_return co_await writer_->WriteBackTo(data, from);
  }

 private:
  PacketAddrsPtr addrs_;
  HeldPayload payload_;
  PacketWriterPtr writer_;
};

}  // namespace

const structure::FieldTable<BrutalOptions>& BrutalOptions::Fields() {
  static const structure::FieldTable<BrutalOptions> t{
      structure::F<&BrutalOptions::Enabled>("Enabled", {{"inbound", "enabled"}, {"json", "enabled"}}),
      structure::F<&BrutalOptions::Up>("Up", {{"inbound", "up"}, {"json", "up,omitempty"}}),
      structure::F<&BrutalOptions::Down>("Down", {{"inbound", "down"}, {"json", "down,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<MuxOption>& MuxOption::Fields() {
  static const structure::FieldTable<MuxOption> t{
      structure::F<&MuxOption::Padding>("Padding", {{"inbound", "padding"}, {"json", "padding,omitempty"}}),
      structure::F<&MuxOption::Brutal>("Brutal", {{"inbound", "brutal"}, {"json", "brutal"}}),
  };
  return t;
}

std::string Socksaddr::String() const {
  std::string host = IsFqdn() ? Fqdn : Addr.IsValid() ? Addr.String() : "<nil>";
  return netip::JoinHostPort(host, std::to_string(Port));
}

Socksaddr Socksaddr::From(const net::Addr& a) {
  Socksaddr s;
  s.Port = a.port;
  if (auto ip = netip::ParseAddr(a.host)) {
    s.Addr = ip->Unmap();
  } else {
    s.Fqdn = a.host;
  }
  return s;
}

net::Addr Socksaddr::ToAddr(std::string network) const {
  return {std::move(network), IsFqdn() ? Fqdn : Addr.IsValid() ? Addr.String() : std::string(), Port};
}

Result<std::shared_ptr<ListenerHandler>> ListenerHandler::New(ListenerConfig config) {
  // The multiplex server takes no Brutal exchange on any platform here.
  if (config.Mux.Brutal.Enabled) return Fail(Error("TCP Brutal is only supported on Linux"));
  return std::shared_ptr<ListenerHandler>(new ListenerHandler(std::move(config)));
}

constant::MetadataPtr ListenerHandler::Build(constant::NetWork network, const InboundContext& m,
                                             const std::optional<net::Addr>& in, const ConnContext& ctx) const {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = network;
  md->Type = config_.Type;
  const char* net_name = network == constant::NetWork::TCP ? "tcp" : "udp";
  md->RawSrcAddr = RawOf(m.Source, net_name);
  md->RawDstAddr = RawOf(m.Destination, net_name);
  if (m.Destination.IsFqdn() || m.Destination.IsIP()) SetDestination(*md, m.Destination);
  if (m.Source.IsIP()) {
    md->SrcIP = m.Source.Addr.Unmap();
    md->SrcPort = m.Source.Port;
  }
  if (in) inbound::WithInAddr(*in)(*md);
  md->InsideStream = ctx.inside_stream;
  for (const auto& a : config_.Additions) a(*md);
  for (const auto& a : GetAdditions(ctx)) a(*md);
  return md;
}

Task<Result<void>> ListenerHandler::NewConnection(ConnContext ctx, net::ConnPtr conn, InboundContext m) {
  // The protocol's handshake is over: the server's handshake bound ends.
  inbound::EndHandshakeTimer(*conn);
  if (IsSpecialFqdn(m.Destination.Fqdn)) co_return co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), m);
  auto md = Build(constant::NetWork::TCP, m, conn->LocalAddr(), ctx);
  co_await config_.Tunnel->HandleTCPConn(std::move(conn), std::move(md));
  co_return Result<void>{};
}

Task<Result<void>> ListenerHandler::ParseSpecialFqdn(ConnContext ctx, net::ConnPtr conn, InboundContext m) {
  StreamMarker serve;
  {
    auto& t = Markers();
    std::shared_lock lock(t.mu);
    if (auto it = t.stream.find(m.Destination.Fqdn); it != t.stream.end()) serve = it->second;
  }
  if (!serve) {
    (void)conn->Close();
    co_return Fail(ErrNotSpecialFqdn);
  }
  // Every marker's flows ride inside this stream.
  ctx.inside_stream = true;
  co_return co_await serve(*this, std::move(ctx), std::move(conn), std::move(m));
}

Task<Result<void>> ListenerHandler::NewPacketConnection(ConnContext ctx, net::PacketConnPtr conn, InboundContext m) {
  (void)conn->SetDeadline(net::kNoDeadline);  // the handshake bound ends, as for streams
  if (m.Destination.IsFqdn()) {
    PacketMarker wrap;
    {
      auto& t = Markers();
      std::shared_lock lock(t.mu);
      if (auto it = t.packet.find(m.Destination.Fqdn); it != t.packet.end()) wrap = it->second;
    }
    if (wrap) {
      auto wrapped = wrap(std::move(conn));
      if (!wrapped) co_return Fail(wrapped.error());
      conn = std::move(*wrapped);
      ctx.replies_anywhere = false;  // a marker's layer takes writes on the reader's thread only
    }
  }
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<net::packet::EnhancePacketConn> pc(net::packet::NewEnhancePacketConn(std::move(conn)));
  const std::string flow = common::utils::UUIDString(common::utils::NewUUIDV4());
  const net::Addr l_addr = ctx.in_addr ? *ctx.in_addr : pc->LocalAddr();
  const auto shared = std::make_shared<FlowShared>(net::Addr{std::string(constant::String(config_.Type)), flow, 0}, l_addr);
  FlowWriter& writer = shared->writer;
  writer.conn.emplace(ex, pc);
  if (ctx.replies_anywhere) writer.direct = pc;
  // Additions only name the inbound, its user, rules and proxy: they do not
  // depend on a datagram's destination, which is set per datagram after them.
  const auto base = Build(constant::NetWork::UDP, m, l_addr, ctx);
  // The record of the flow with the last datagram's destination: the source,
  // the inbound address and the additions were worked out once, and a
  // destination only when it changes. Each datagram gets a copy of its own.
  constant::MetadataPtr to_last;
  net::Addr last;
  // Datagrams handed on since the flow last looked for room.
  std::size_t handed = 0;
  std::optional<Error> ended;
  for (;;) {
    auto read = co_await pc->WaitReadFrom();
    if (read.err) {
      ended = *read.err;
      break;
    }
    if (!to_last || read.addr != last) {
      to_last = std::make_shared<constant::Metadata>(*base);
      const auto dst = Socksaddr::From(read.addr);
      SetDestination(*to_last, dst);
      to_last->RawDstAddr = RawOf(dst, "udp");
      last = read.addr;
    }
    // A batch at a time: the context's other tasks (the workers of the
    // queues this flow fills among them) get their turn, then the flow waits
    // while those queues are more than half full. Several flows read on one
    // context would otherwise each hand a batch to one queue before its
    // worker takes any, and the queue would drop what was already worked
    // on; waiting leaves the rest queued where it was read. Within a batch
    // the flow asks before each datagram: the read may have held it while
    // other flows filled those queues.
    if (handed == kRoomBatch) {
      handed = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (handed++ == 0 || !config_.Tunnel->HasUDPRoom()) co_await config_.Tunnel->WaitUDPRoom();
    if (ctx.replies_anywhere) {
      HandFlowDatagram<AnywhereFlowDatagram>(*config_.Tunnel, shared, read, *to_last);
    } else {
      HandFlowDatagram<FlowDatagram>(*config_.Tunnel, shared, read, *to_last);
    }
  }
  {
    std::lock_guard lock(writer.mu);
    if (writer.conn) writer.conn->Close();
    writer.conn.reset();
    writer.direct.reset();
  }
  (void)pc->Close();
  if (ShouldIgnorePacketError(*ended)) co_return Result<void>{};
  co_return Fail(*ended);
}

void ListenerHandler::NewPacket(ConnContext ctx, std::span<const std::byte> data, net::packet::PutFunc put,
                                const std::function<PacketWriterPtr()>& writer, std::optional<net::Addr> writer_local,
                                InboundContext m) {
  auto w = writer ? writer() : nullptr;
  const net::Addr r_addr = m.Source.ToAddr("udp");
  const net::Addr l_addr = writer_local ? *writer_local : net::Addr{};
  std::optional<net::Addr> in;
  if (!l_addr.Empty()) in = l_addr;
  auto md = Build(constant::NetWork::UDP, m, in, ctx);
  auto p = std::make_shared<SinglePacket>(std::move(w), std::make_shared<const PacketAddrs>(PacketAddrs{r_addr, l_addr}),
                                          data, std::move(put));
  config_.Tunnel->HandleUDPPacket(std::move(p), std::move(md));
}

void ListenerHandler::NewError(const Error& err) const {
  log::Warnln("{} listener get error: {}", constant::String(config_.Type), err.Text());
}

Task<void> ListenerHandler::HandleSocket(std::span<const std::uint8_t> target, net::ConnPtr conn,
                                         Additions additions) {
  inbound::EndHandshakeTimer(*conn);  // as in NewConnection
  auto md = inbound::NewSocket(target, *conn, config_.Type, config_.Additions);
  if (IsSpecialFqdn(md->Host)) {
    ConnContext ctx;
    ctx.additions = std::move(additions);
    auto platform = ConvertMetadata(*md);
    auto r = co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(platform));
    (void)r;  // the marker's handler closed the stream
    co_return;
  }
  for (const auto& a : additions) a(*md);
  co_await config_.Tunnel->HandleTCPConn(std::move(conn), std::move(md));
}

bool IsSpecialFqdn(std::string_view host) {
  return host == kMuxDestination || host == kLegacyMuxDestination || host == kUOTV1Destination ||
         host == kUOTV2Destination;
}

InboundContext ConvertMetadata(const constant::Metadata& m) {
  InboundContext out;
  out.Protocol = std::string(constant::String(m.Type));
  out.Source.Addr = m.SrcIP;
  out.Source.Port = m.SrcPort;
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
  if (auto ip = netip::ParseAddr(host)) {
    out.Destination.Addr = *ip;
  } else {
    out.Destination.Fqdn = host;
  }
  out.Destination.Port = m.DstPort;
  return out;
}

bool ShouldIgnorePacketError(const Error& err) {
  return net::IsTimeout(err) || err.Is(net::ErrEof) || err.Is(net::ErrClosed) || err.Is(context::ErrCanceled) ||
         err.Is(context::ErrDeadlineExceeded);
}

Additions GetAdditions(const ConnContext& ctx) {
  if (ctx.user.empty()) return ctx.additions;
  Additions out = ctx.additions;
  out.push_back(inbound::WithInUser(ctx.user));
  return out;
}

void RegisterStreamMarker(std::string host, StreamMarker serve) {
  auto& t = Markers();
  std::unique_lock lock(t.mu);
  t.stream.insert_or_assign(std::move(host), std::move(serve));
}

void RegisterPacketMarker(std::string host, PacketMarker wrap) {
  auto& t = Markers();
  std::unique_lock lock(t.mu);
  t.packet.insert_or_assign(std::move(host), std::move(wrap));
}

Task<Result<net::ConnPtr>> Dialer::DialContext(std::string_view network, const std::string& address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return Fail(Errorf("unsupported network {}", network));
  co_return co_await portforward::HandleTcp(address, proxy_);
}

Result<void> Dialer::ListenPacket(const std::string&) const { return Fail(Error("unsupported ListenPacket")); }

}  // namespace zentra::listener::bridge
