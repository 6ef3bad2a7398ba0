#include "transport/tuic/v5/client.h"

#include <random>

#include "transport/tuic/common/client_base.h"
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

  UdpRelayMode Mode() const { return opt_->RelayMode; }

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
  void Connected(const LinkPtr& link) override;
  std::weak_ptr<ClientImpl> Weak() { return std::static_pointer_cast<ClientImpl>(shared_from_this()); }

  std::shared_ptr<const ClientOption> opt_;
};

// Sends `Authenticate` once on a stream of its own; the server holds what
// comes before it until it has decided.
Task<void> SendAuthentication(std::weak_ptr<ClientImpl> weak, LinkPtr link, std::shared_ptr<const ClientOption> opt) {
  std::optional<Error> failed;
  auto s = co_await link->direct->OpenUniStream(false);
  if (!s) {
    failed = s.error();
  } else if (auto token = GenToken(*link->direct, opt->Uuid, opt->Password); !token) {
    failed = token.error();
    (*s)->CancelWrite(0);
  } else {
    Authenticate a;
    a.UUID = opt->Uuid;
    a.TOKEN = *token;
    Bytes b;
    a.WriteTo(b);
    auto w = co_await (*s)->Write(b);
    if (!w) failed = w.error();
    (void)(*s)->CloseWrite();
  }
  if (auto self = weak.lock()) self->Defer(link, failed);
}

// Datagrams: a well-formed `Packet` goes, as received, to its association
// when the client serves UDP in native mode; everything else is dropped. The
// loop ends with the connection and drops it.
Task<void> HandleMessages(std::weak_ptr<ClientImpl> weak, LinkPtr link) {
  for (;;) {
    auto d = co_await link->direct->ReceiveDatagram();
    auto self = weak.lock();
    if (!self) co_return;
    if (!d) {
      self->Defer(link, d.error());
      co_return;
    }
    if (!self->Udp() || self->Mode() != UdpRelayMode::kNative) continue;
    const auto bytes = std::as_bytes(std::span(*d));
    BytesReader r(bytes);
    auto p = co_await ReadPacket(r);
    if (!p) continue;
    self->Deliver(link, p->ASSOC_ID, Bytes(bytes.begin(), bytes.end()));
  }
}

// One unidirectional stream of the server: a `Packet` goes, encoded again,
// to its association; any other command is dropped.
Task<void> HandleUniStream(std::weak_ptr<ClientImpl> weak, LinkPtr link, quic::StreamPtr s) {
  std::optional<Error> failed;
  ConnReader r(*s);
  auto head = co_await ReadCommandHead(r);
  if (!head) {
    failed = head.error();
  } else if (head->TYPE == CommandType::Packet) {
    auto p = co_await ReadPacketWithHead(*head, r);
    if (!p) {
      failed = p.error();
    } else if (auto self = weak.lock()) {
      Bytes command;
      p->WriteTo(command);
      self->Deliver(link, p->ASSOC_ID, std::move(command));
    }
  }
  if (auto self = weak.lock()) self->Defer(link, failed);
  s->CancelRead(0);
}

Task<void> HandleUniStreams(std::weak_ptr<ClientImpl> weak, LinkPtr link) {
  for (;;) {
    auto s = co_await link->direct->AcceptUniStream();
    if (!s) {
      if (auto self = weak.lock()) self->Defer(link, s.error());
      co_return;
    }
    asio::co_spawn(link->owner, HandleUniStream(weak, link, std::move(*s)), asio::detached);
  }
}

void ClientImpl::Connected(const LinkPtr& link) {
  auto weak = Weak();
  asio::co_spawn(link->owner, SendAuthentication(weak, link, opt_), asio::detached);
  if (Udp() && opt_->RelayMode == UdpRelayMode::kQuic)
    asio::co_spawn(link->owner, HandleUniStreams(weak, link), asio::detached);
  asio::co_spawn(link->owner, HandleMessages(weak, link), asio::detached);
}

// Opens the stream of one proxied connection on the owner and sends its
// `Connect` at once, before any data.
Task<Result<net::ConnPtr>> OpenConnect(quic::Connection& c, Bytes connect, std::weak_ptr<ClientImpl> weak,
                                       LinkPtr link) {
  auto s = co_await c.OpenStream(false);
  if (!s) {
    if (auto self = weak.lock()) self->Uncount();  // no stream: the count goes back at once
    co_return Fail(s.error());
  }
  auto release = [weak, link] {
    if (auto self = weak.lock()) self->Release(link);
  };
  auto conn = NewStreamConn(std::move(*s), c.LocalAddr(), c.RemoteAddr(), std::move(release));
  auto w = co_await conn->Write(connect);
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  co_return conn;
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
  auto weak = Weak();
  auto l = *link;
  auto open = [buf, weak, l](quic::Connection& c) { return OpenConnect(c, buf, weak, l); };
  auto opening = l->conn.Call(std::move(open));
  auto conn = co_await std::move(opening);
  if (!conn) {
    Defer(l, conn.error());
    co_return Fail(conn.error());
  }
  co_return HandOut(l, std::move(*conn));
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
  std::weak_ptr<ClientImpl> weak = Weak();
  PacketConnOptions o;
  o.assoc = static_cast<std::uint16_t>(id);
  o.mode = opt_->RelayMode;
  o.max_packet = static_cast<std::size_t>(std::max(opt_->MaxUdpRelayPacketSize, 1));
  o.input = input;
  o.on_result = [weak, link](const std::optional<Error>& err) {
    if (auto self = weak.lock()) self->Defer(link, err);
  };
  o.on_close = RemoveInputAction(link, id, input);
  // Made on the owner, where the connection handle may be read.
  auto make = [o, link](quic::Connection&) mutable -> net::PacketConnPtr {
    o.conn = link->direct;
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
