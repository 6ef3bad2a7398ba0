#include "transport/tuic/v5/client.h"

#include <random>

#include "transport/tuic/common/client_loops.h"
#include "transport/tuic/v5/protocol.h"
#include "transport/tuic/v5/udp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v5 {

namespace {

class ClientImpl final : public ClientBase {
 public:
  ClientImpl(std::shared_ptr<const ClientOption> o, bool udp, constant::Dialer* dialer)
      : ClientBase("TuicV5", udp, dialer, o->MaxOpenStreams, o->ReleaseDelay), opt_(std::move(o)) {}

  Task<Result<net::ConnPtr>> DialContextWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                   constant::Dialer& dialer, DialFunc dial) override;
  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                          constant::Dialer& dialer, DialFunc dial) override;

 private:
  quic::DialOptions DialOptionsFor(const net::Addr& server) const override {
    quic::DialOptions o;
    o.remote = server;
    o.tls = opt_->TlsConfig;
    o.config = opt_->QuicConfig;
    o.early = opt_->ReduceRtt;
    SelectController(opt_->CongestionController, o.config);
    return o;
  }
  std::pair<std::string_view, int> Controller() const override { return {opt_->CongestionController, opt_->CWND}; }
  void Connected(const LinkPtr& link) override;

  std::shared_ptr<const ClientOption> opt_;
};

// Sends `Authenticate` once, with the token of this connection's TLS
// exporter; the server holds what comes before it until it has decided.
Task<void> SendV5Authentication(std::weak_ptr<ClientBase> weak, LinkPtr link, std::shared_ptr<const ClientOption> opt) {
  auto token = GenToken(*link->direct, opt->Uuid, opt->Password);
  if (!token) {
    if (auto self = weak.lock()) self->Defer(link, token.error());
    co_return;
  }
  v5::Authenticate a;
  a.UUID = opt->Uuid;
  a.TOKEN = *token;
  Bytes b;
  a.WriteTo(b);
  co_await SendAuthenticate(weak, link, std::move(b));
}

void ClientImpl::Connected(const LinkPtr& link) {
  std::weak_ptr<ClientBase> weak = weak_from_this();
  asio::co_spawn(link->owner, SendV5Authentication(weak, link, opt_), asio::detached);
  if (Udp() && opt_->RelayMode == UdpRelayMode::kQuic)
    asio::co_spawn(link->owner, ReceivePacketStreams<Commands>(weak, link), asio::detached);
  // Every connection has this loop: it notices the end of the connection.
  const bool deliver = Udp() && opt_->RelayMode == UdpRelayMode::kNative;
  asio::co_spawn(link->owner, ReceiveDatagrams<Commands>(weak, link, deliver), asio::detached);
}

Task<Result<net::ConnPtr>> ClientImpl::DialContextWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                             constant::Dialer& dialer, DialFunc dial) {
  auto link = co_await GetQuicConn(ctx, dialer, dial);
  if (!link) co_return Fail(link.error());
  if (auto counted = Count(); !counted) co_return Fail(counted.error());
  Connect connect;
  connect.ADDR = NewAddress(m);
  Bytes buf;
  connect.WriteTo(buf);
  co_return co_await OpenStream(*link, std::move(buf), component::loopback::FlowOf(ctx));
}

Task<Result<net::PacketConnPtr>> ClientImpl::ListenPacketWithDialer(const context::Context& ctx,
                                                                    const constant::Metadata&,
                                                                    constant::Dialer& dialer, DialFunc dial) {
  auto got = co_await GetQuicConn(ctx, dialer, dial);
  if (!got) co_return Fail(got.error());
  LinkPtr link = *got;
  if (auto counted = Count(); !counted) co_return Fail(counted.error());
  // Association ids 0 to 65534; 65535 is never drawn.
  auto [id, input] = AddInput(link, [] {
    static thread_local std::mt19937 rng(std::random_device{}());
    return static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, 65534)(rng));
  });
  std::weak_ptr<ClientBase> weak = weak_from_this();
  PacketConnOptions o;
  o.assoc = static_cast<std::uint16_t>(id);
  o.mode = opt_->RelayMode;
  o.max_packet = static_cast<std::size_t>(std::max(opt_->MaxUdpRelayPacketSize, 1));
  o.input = input;
  o.on_result = [weak, link](const std::optional<Error>& err) {
    if (auto self = weak.lock()) self->Defer(link, err);
  };
  o.on_close = RemoveInputAction(link, id, input);
  // Made on the owner, where the connection handle may be read. Known as
  // the association of the flow of `ctx` to the loop detector while it
  // lives: should it come back to one of our inbounds, that is a return of
  // that flow (nothing of it is sent yet).
  auto make = [o, link, flow = component::loopback::FlowOf(ctx)](quic::Connection& c) mutable -> net::PacketConnPtr {
    o.conn = link->direct;
    if (auto own = component::loopback::OwnDials()) {
      auto carried = own->Carry(std::move(flow), c.LocalAddr().port, c.RemoteAddr().port,
                                component::loopback::InnerId(component::loopback::Inner::kQuicAssociation, o.assoc));
      o.on_close = [close = std::move(o.on_close), carried = std::move(carried)] { close(); };
    }
    return NewPacketConn(std::move(o));
  };
  auto making = link->conn.Call(std::move(make));
  auto pc = co_await std::move(making);
  if (!pc) {
    o.on_close();
    co_return Fail(pc.error());
  }
  co_return HandOut(link, std::move(*pc));
}

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, constant::Dialer* dialer) {
  return std::make_shared<ClientImpl>(std::move(option), udp, dialer);
}

}  // namespace zentra::transport::tuic::v5
