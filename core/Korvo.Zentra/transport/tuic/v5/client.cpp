#include "transport/tuic/v5/client.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <unordered_map>

#include "common/net/owned_conn.h"
#include "common/net/wrappers.h"
#include "log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/owned_conn.h"
#include "transport/tuic/v5/protocol.h"
#include "transport/tuic/v5/udp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v5 {

namespace {

using common::coro::Owned;

// One QUIC connection of a client: reached from anywhere through `conn`,
// directly only on its owner.
struct Link {
  Owned<quic::Connection> conn;
  quic::ConnectionPtr direct;
  asio::any_io_executor owner;
};
using LinkPtr = std::shared_ptr<Link>;

void CloseLink(const LinkPtr& link, const std::string& reason) {
  link->conn.Post([reason](quic::Connection& c) { c.CloseWithError(kClientCloseCode, reason); });
  link->conn.Close();
  asio::post(link->owner, [link] { link->direct.reset(); });
}

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(std::shared_ptr<const ClientOption> o, bool udp, constant::Dialer* dialer)
      : opt_(std::move(o)), udp_(udp), dialer_(dialer) {
    log::Debugln("New TuicV5 Client at {}", fmt::ptr(this));
  }
  ~ClientImpl() override {
    log::Debugln("Close TuicV5 Client at {}", fmt::ptr(this));
    ForceClose(nullptr, ErrClientClosed);
  }

  void Close() override {
    closed_ = true;
    if (open_streams_.load() == 0) ForceClose(nullptr, ErrClientClosed);
  }

  Task<Result<net::ConnPtr>> DialContextWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                   constant::Dialer& dialer, DialFunc dial) override;

  constant::Dialer* DialerRef() const override { return dialer_; }
  std::chrono::steady_clock::time_point LastVisited() const override { return last_visited_.load(); }
  void SetLastVisited(std::chrono::steady_clock::time_point t) override { last_visited_.store(t); }
  std::int64_t OpenStreams() const override { return open_streams_.load(); }

  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                          constant::Dialer& dialer, DialFunc dial) override;

  // A received `Packet` (its whole command) for association `assoc` of `link`.
  void Deliver(const LinkPtr& link, std::uint16_t assoc, Bytes command) {
    std::shared_ptr<PacketInput> input;
    {
      std::lock_guard lock(mu_);
      auto it = inputs_.find(assoc);
      if (it == inputs_.end() || it->second.link != link) return;
      input = it->second.input;
    }
    input->Push(std::move(command));
  }
  bool Udp() const { return udp_; }
  UdpRelayMode Mode() const { return opt_->RelayMode; }

  // A counted stream or association ended: it stops counting after the
  // release delay; the last one after `Close` drops the connection.
  void Release(const LinkPtr& link) {
    auto timer = std::make_shared<asio::steady_timer>(link->owner, opt_->ReleaseDelay);
    std::weak_ptr<ClientImpl> weak = weak_from_this();
    timer->async_wait([timer, weak, link](const boost::system::error_code&) {
      auto self = weak.lock();
      if (!self) return;
      if (--self->open_streams_ == 0 && self->closed_) self->ForceClose(link, ErrClientClosed);
    });
  }
  void Uncount() { --open_streams_; }

  // A failed operation on `link`: an error that ended the connection drops it.
  void Defer(const LinkPtr& link, const std::optional<Error>& err) {
    if (err && IsConnectionError(*err)) ForceClose(link, *err);
  }

 private:
  Task<Result<LinkPtr>> GetQuicConn(const context::Context& ctx, constant::Dialer& dialer, const DialFunc& dial);
  void ForceClose(LinkPtr link, const Error& err) {
    std::unordered_map<std::uint16_t, Input> inputs;
    {
      std::lock_guard lock(mu_);
      if (!link) link = link_;
      if (link && link == link_) link_.reset();
      inputs.swap(inputs_);
    }
    if (link) CloseLink(link, err.Text());
    // Every association ends, whichever connection it was made on.
    for (auto& [id, in] : inputs) asio::post(in.input->Executor(), [input = in.input] { input->Close(); });
  }

  struct Input {
    std::shared_ptr<PacketInput> input;
    LinkPtr link;
  };

  std::shared_ptr<const ClientOption> opt_;
  const bool udp_;
  constant::Dialer* dialer_;
  common::coro::Semaphore conn_mutex_{1};
  std::mutex mu_;
  LinkPtr link_;
  std::unordered_map<std::uint16_t, Input> inputs_;
  std::atomic<std::int64_t> open_streams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::time_point> last_visited_{};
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
    BytesReader r(std::as_bytes(std::span(*d)));
    auto p = co_await ReadPacket(r);
    if (!p) continue;
    Bytes command(std::as_bytes(std::span(*d)).begin(), std::as_bytes(std::span(*d)).end());
    self->Deliver(link, p->ASSOC_ID, std::move(command));
  }
}

// One unidirectional stream of the server: a `Packet` goes, encoded again,
// to its association; any other command is dropped.
Task<void> HandleUniStream(std::weak_ptr<ClientImpl> weak, LinkPtr link, quic::StreamPtr s) {
  auto* stream = s.get();
  {
    ConnReader r(*stream);
    auto head = co_await ReadCommandHead(r);
    std::optional<Error> failed;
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
  }
  stream->CancelRead(0);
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

Task<Result<LinkPtr>> ClientImpl::GetQuicConn(const context::Context& ctx, constant::Dialer& dialer,
                                              const DialFunc& dial) {
  co_await conn_mutex_.Acquire();
  struct Permit {
    common::coro::Semaphore& s;
    ~Permit() { s.Release(); }
  } permit{conn_mutex_};
  {
    std::lock_guard lock(mu_);
    if (link_ && !link_->conn.Closed()) co_return link_;
  }
  auto d = co_await dial(ctx, dialer);
  if (!d) co_return Fail(d.error());
  quic::DialOptions o;
  o.remote = d->server;
  o.tls = opt_->TlsConfig;
  o.config = opt_->QuicConfig;
  o.early = opt_->ReduceRtt;
  SelectController(opt_->CongestionController, o.config);
  Owned<quic::Transport> transport(d->owner, d->transport);
  auto dialing = transport.Call([o](quic::Transport& t) { return t.Dial(o); });
  auto c = co_await std::move(dialing);
  if (!c) co_return Fail(c.error());
  auto link = std::make_shared<Link>();
  link->conn = Owned<quic::Connection>(d->owner, *c);
  link->direct = *c;
  link->owner = d->owner;
  std::weak_ptr<ClientImpl> weak = weak_from_this();
  asio::co_spawn(link->owner, SendAuthentication(weak, link, opt_), asio::detached);
  if (udp_ && opt_->RelayMode == UdpRelayMode::kQuic)
    asio::co_spawn(link->owner, HandleUniStreams(weak, link), asio::detached);
  asio::co_spawn(link->owner, HandleMessages(weak, link), asio::detached);
  {
    std::lock_guard lock(mu_);
    link_ = link;
    open_streams_ = 0;
  }
  co_return link;
}

Task<Result<net::ConnPtr>> ClientImpl::DialContextWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                             constant::Dialer& dialer, DialFunc dial) {
  auto link = co_await GetQuicConn(ctx, dialer, dial);
  if (!link) co_return Fail(link.error());
  if (++open_streams_ >= opt_->MaxOpenStreams) {
    --open_streams_;
    co_return Fail(ErrTooManyStreams);
  }
  Connect connect;
  connect.ADDR = NewAddress(m);
  Bytes buf;
  connect.WriteTo(buf);
  std::weak_ptr<ClientImpl> weak = weak_from_this();
  auto l = *link;
  auto open = [buf, weak, l](quic::Connection& c) { return OpenConnect(c, buf, weak, l); };
  auto opening = l->conn.Call(std::move(open));
  auto conn = co_await std::move(opening);
  if (!conn) {
    Defer(l, conn.error());
    co_return Fail(conn.error());
  }
  net::ConnPtr out = std::move(*conn);
  if (!l->conn.OnOwner()) out = net::NewOwnedConn(l->owner, std::move(out));
  co_return std::make_unique<net::RefConn>(std::move(out), shared_from_this());
}

Task<Result<net::PacketConnPtr>> ClientImpl::ListenPacketWithDialer(const context::Context& ctx,
                                                                    const constant::Metadata&,
                                                                    constant::Dialer& dialer, DialFunc dial) {
  auto got = co_await GetQuicConn(ctx, dialer, dial);
  if (!got) co_return Fail(got.error());
  LinkPtr link = *got;
  if (++open_streams_ >= opt_->MaxOpenStreams) {
    --open_streams_;
    co_return Fail(ErrTooManyStreams);
  }
  auto input = std::make_shared<PacketInput>(link->owner);
  std::uint16_t id = 0;
  {
    static thread_local std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> draw(0, 65534);
    std::lock_guard lock(mu_);
    do {
      id = static_cast<std::uint16_t>(draw(rng));
    } while (inputs_.contains(id));
    inputs_.emplace(id, Input{input, link});
  }
  std::weak_ptr<ClientImpl> weak = weak_from_this();
  PacketConnOptions o;
  o.assoc = id;
  o.conn = link->direct;
  o.mode = opt_->RelayMode;
  o.max_packet = static_cast<std::size_t>(std::max(opt_->MaxUdpRelayPacketSize, 1));
  o.input = input;
  o.on_result = [weak, link](const std::optional<Error>& err) {
    if (auto self = weak.lock()) self->Defer(link, err);
  };
  o.on_close = [weak, link, id, input] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->inputs_.find(id);
      if (it != self->inputs_.end() && it->second.input == input) self->inputs_.erase(it);
    }
    self->Release(link);
  };
  net::PacketConnPtr pc = NewPacketConn(std::move(o));
  if (!link->conn.OnOwner()) pc = net::NewOwnedPacketConn(link->owner, std::move(pc));
  co_return net::packet::NewRefPacketConn(std::move(pc), shared_from_this());
}

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, constant::Dialer* dialer) {
  return std::make_shared<ClientImpl>(std::move(option), udp, dialer);
}

}  // namespace zentra::transport::tuic::v5
