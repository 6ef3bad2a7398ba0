/*
 * Connects to targets through a Snell server, with optional simple-obfs disguise underneath.
 * NewSnell validates the options and fixes the protocol version. Wrap then layers obfs and Snell
 * over a raw connection, and WriteRequest sends the header naming the target or asking for UDP.
 * Version 2 streams come from a pool that runs on its own context, while other versions dial the
 * server anew for each request. UDP sessions also travel over a TCP connection to the server.
 */
#include "adapter/outbound/snell.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/resolve.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/net/owned_conn.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "transport/simple-obfs/http.h"
#include "transport/simple-obfs/tls.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace sn = transport::snell;

const structure::FieldTable<SnellOption>& SnellOption::Fields() {
  using O = SnellOption;
  static const structure::FieldTable<O> t{
      structure::F<&O::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&O::Name>("Name", {{"proxy", "name"}}),
      structure::F<&O::Server>("Server", {{"proxy", "server"}}),
      structure::F<&O::Port>("Port", {{"proxy", "port"}}),
      structure::F<&O::Psk>("Psk", {{"proxy", "psk"}}),
      structure::F<&O::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&O::Version>("Version", {{"proxy", "version,omitempty"}}),
      structure::F<&O::ObfsOpts>("ObfsOpts", {{"proxy", "obfs-opts,omitempty"}}),
  };
  return t;
}

// psk_ is read from option_ because the parameter has already been moved from. Members are
// initialized in declaration order, so option_ has to stay declared ahead of psk_ in the class.
Snell::Snell(BaseOption base, SnellOption option, SimpleObfsOption obfs, int version)
    : Base(std::move(base)),
      option_(std::move(option)),
      psk_(option_.Psk.begin(), option_.Psk.end()),
      obfs_(std::move(obfs)),
      version_(version) {}

Result<void> Snell::Close() {
  // The pool goes on its own context, closing its idle streams there.
  pool_.Close([](sn::Pool&) {});
  return {};
}

constant::ProxyInfo Snell::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// The obfs layer sits next to the raw connection and Snell on top of it, so Snell's output is what
// gets disguised. With an empty mode Snell runs directly on the connection. Nothing is sent to the
// target's address here; that is left to Header.
std::unique_ptr<sn::Snell> Snell::Wrap(net::ConnPtr c) const {
  if (obfs_.Mode == "tls") {
    c = std::make_unique<transport::simple_obfs::TLSObfs>(std::move(c), obfs_.Host);
  } else if (obfs_.Mode == "http") {
    c = std::make_unique<transport::simple_obfs::HTTPObfs>(std::move(c), obfs_.Host, std::to_string(option_.Port));
  }
  return sn::StreamConn(std::move(c), psk_, version_);
}

namespace {

// The request header of `m` on `c`, closing `c` when `ctx` ends first.
Task<Result<void>> WriteRequest(const context::Context& ctx, net::Conn& c, const constant::Metadata& m, int version) {
  auto guard = co_await net::SetupContextForConn(ctx, c);
  Result<void> r;
  // A UDP request carries no destination in its header, only the version is passed along.
  if (m.NetWork == constant::NetWork::UDP) {
    r = co_await sn::WriteUDPHeader(c, version);
  } else {
    const std::string host = !m.Host.empty() ? m.Host : m.DstIP.Unmap().String();
    r = co_await sn::WriteHeader(c, host, m.DstPort, version);
  }
  std::optional<Error> err;
  if (!r) err = r.error();
  // Done gets a pointer to the error and may change it, so the outcome is taken from err
  // afterwards and no longer from r.
  co_await guard.Done(&err);
  if (err) co_return Fail(*err);
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> Snell::Header(const context::Context& ctx, net::Conn& c, const constant::Metadata& m) {
  co_return co_await WriteRequest(ctx, c, m, version_);
}

Task<Result<net::ConnPtr>> Snell::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                    const constant::Metadata& m) {
  auto s = Wrap(std::move(stream));
  auto r = co_await Header(ctx, *s, m);
  // This method owns the stream it was given, so a failed header closes it before the error is
  // returned.
  if (!r) {
    (void)s->Close();
    co_return Fail(r.error());
  }
  net::ConnPtr out = std::move(s);
  co_return out;
}

Task<Result<constant::ConnPtr>> Snell::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  // Only version 2 takes its streams from the pool. Versions 1 and 3 open a connection of their
  // own for the request.
  if (version_ != 2) {
    auto d = component::dialer::NewDialer(DialOptions());
    co_return co_await DialContextWithDialer(ctx, d, m);
  }
  // The caller's executor, kept for the connection returned at the end. The coroutine below runs
  // on the pool's executor instead.
  auto ex = co_await asio::this_coro::executor;
  // The pool's streams are dialed in the background of its context.
  auto owner = pool_.Get(
      ex,
      [this] {
        // The factory reads addr_, the options and Wrap through this at every dial, so the Snell
        // object has to be alive whenever the pool dials. The pool must be held by a shared_ptr,
        // because shared_from_this is called on it below.
        auto pool = std::make_shared<sn::Pool>([this]() -> Task<Result<std::unique_ptr<sn::Snell>>> {
          auto base = component::dialer::NewDialer(DialOptions());
          // A pooled stream can serve a later request, so its dial is not tied to the context of
          // the request that happened to trigger it.
          const auto background = context::Context::Background();
          // The pool reports the dial's own error, without the "connect
          // error" of the direct path.
          auto d = ServerDialer(base, option_.Basic.DialerProxy);
          if (!d) co_return Fail(d.error());
          const std::string network = "tcp";
          auto c = co_await (*d)->DialContext(background, network, addr_);
          if (!c) co_return Fail(c.error());
          co_return Wrap(std::move(*c));
        });
        made_ = pool;
        return pool;
      },
      net::ErrClosed);
  if (!owner) co_return Fail(owner.error());
  // A stream of the pool for this request, its header written, on the
  // pool's context; the caller's deadline holds there too.
  auto open = [m, version = version_, deadline = ctx.Deadline()](sn::Pool& pool) -> Task<Result<net::ConnPtr>> {
    auto here = co_await asio::this_coro::executor;
    auto s = co_await pool.Get();
    if (!s) co_return Fail(s.error());
    // The context is derived from the background one on this executor and takes over only the
    // caller's deadline. Without a deadline it has no time limit.
    auto [hctx, cancel] = deadline ? context::WithDeadline(here, context::Context::Background(), *deadline)
                                   : context::WithCancel(context::Context::Background());
    auto r = co_await WriteRequest(hctx, **s, m, version);
    // Called ahead of the error check, so the context is released on both paths.
    cancel();
    // A stream whose header failed is closed rather than wrapped in a PoolConn, since part of the
    // request may already have been written to it.
    if (!r) {
      (void)(*s)->Close();
      co_return Fail(r.error());
    }
    // The PoolConn receives the stream together with a shared reference to its pool and the pool's
    // executor.
    co_return net::ConnPtr(std::make_unique<sn::PoolConn>(std::move(*s), pool.shared_from_this(), here));
  };
  auto opening = net::OpenOnOwner(*owner, std::move(open));
  auto c = co_await std::move(opening);
  if (!c) co_return Fail(c.error());
  co_return NewConn(ex, std::move(*c), *this);
}

Task<Result<constant::ConnPtr>> Snell::DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                             const constant::Metadata& m) {
  co_return co_await DialUpgraded(ctx, dialer, *this, option_.Basic.DialerProxy, m);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  auto d = component::dialer::NewDialer(DialOptions());
  // Awaited here instead of passing the task on, because d lives in this frame and is handed over
  // by reference.
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketWithDialer(const context::Context& ctx,
                                                                    constant::Dialer& dialer,
                                                                    const constant::Metadata& m) {
  auto d = ServerDialer(dialer, option_.Basic.DialerProxy);
  if (!d) co_return Fail(d.error());
  constant::Metadata meta = m;
  // Resolution works on a copy, and its failure ends the call before the server is dialed.
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  const std::string network = "tcp";
  auto c = co_await (*d)->DialContext(ctx, network, addr_);
  if (!c) co_return Fail(c.error());
  auto s = Wrap(std::move(*c));
  // Selects the UDP branch of WriteRequest, whatever network the caller's metadata named.
  meta.NetWork = constant::NetWork::UDP;
  if (auto r = co_await Header(ctx, *s, meta); !r) {
    (void)s->Close();
    co_return Fail(r.error());
  }
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, sn::PacketConn(std::move(s)), *this);
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& o) {
  const std::string addr = JoinServerAddr(o.Server, static_cast<std::uint16_t>(o.Port));
  SimpleObfsOption obfs;
  // Missing obfs options are decoded as an empty map, so both cases go through the same decoder.
  static const common::value::Map kNone;
  const auto* opts = o.ObfsOpts.Get<common::value::Map>();
  // Null counts as absent. Another kind of value that is not a map is an error: obfs-opts given as
  // the plain string "tls" is rejected here.
  if (!o.ObfsOpts.IsNull() && opts == nullptr) {
    return Fail(Errorf("snell {} initialize obfs error: {}", addr,
                       Errorf("'' expected a map, got '{}'", o.ObfsOpts.KindName())));
  }
  if (auto r = structure::ObfsDecoder().Decode(opts ? *opts : kNone, obfs); !r) {
    return Fail(Errorf("snell {} initialize obfs error: {}", addr, r.error()));
  }
  // An empty mode is accepted and means no obfs layer.
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http") {
    return Fail(Errorf("snell {} obfs mode error: {}", addr, obfs.Mode));
  }
  // An omitted version arrives as 0 and becomes 1. With udp set, such an entry fails with "snell
  // version 1 not support UDP", as UDP needs version 3. A version of 4 gives "snell version error:
  // 4".
  int version = o.Version == 0 ? 1 : o.Version;
  if (version == 1 || version == 2) {
    if (o.UDP) return Fail(Errorf("snell version {} not support UDP", version));
  } else if (version != 3) {
    return Fail(Errorf("snell version error: {}", version));
  }
  auto base = BaseOptionFrom(o.Name, constant::AdapterType::Snell, o.UDP, o.Server, o.Port, o.Basic);
  // The options are stored as configured, so option_.Version may still be 0. The effective number
  // is the one passed separately as version_.
  return std::make_shared<Snell>(std::move(base), o, std::move(obfs), version);
}

}  // namespace zentra::adapter::outbound
