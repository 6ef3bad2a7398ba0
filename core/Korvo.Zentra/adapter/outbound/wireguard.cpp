/*
 * Carries TCP and UDP traffic of a proxy outbound through a user-space WireGuard tunnel.
 * NewWireGuard checks the options, turns base64 keys into hexadecimal and opens the tunnel, but
 * sends it no configuration. The first DialContext or ListenPacketContext runs init, which
 * resolves the peers, passes genIpcConf's text to the device and starts it; later calls go through
 * init again only to refresh peer endpoints. Work on the tunnel is sent to it through
 * tunnel_.Call, while the caller's frame waits and keeps the arguments alive. The device's own UDP
 * sockets come from WgBindDial and WgBindListen.
 */
#include "adapter/outbound/wireguard.h"

#include <fmt/format.h>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/resolve.h"
#include "common/base64/base64.h"
#include "common/net/owned_conn.h"
#include "common/structure/fields.h"
#include "component/slowdown/slowdown.h"
#include "log/log.h"
#include "transport/wireguard/device.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Calls on the tunnel carry pointers to values that stay in the calling
// frame, never objects with destructors: g++ 12 mishandles those across the
// bridge's hop.

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace netip = common::netip;
namespace wg = transport::wireguard;
using component::resolver::ResolverPtr;

const structure::FieldTable<WireGuardPeerOption>& WireGuardPeerOption::Fields() {
  using O = WireGuardPeerOption;
  // The function-local static is built once, on first use and thread-safely, so callers may keep
  // the returned reference for the life of the program.
  static const structure::FieldTable<O> t{
      structure::F<&O::Server>("Server", {{"proxy", "server"}}),
      structure::F<&O::Port>("Port", {{"proxy", "port"}}),
      structure::F<&O::PublicKey>("PublicKey", {{"proxy", "public-key,omitempty"}}),
      structure::F<&O::PreSharedKey>("PreSharedKey", {{"proxy", "pre-shared-key,omitempty"}}),
      structure::F<&O::Reserved>("Reserved", {{"proxy", "reserved,omitempty"}}),
      structure::F<&O::AllowedIPs>("AllowedIPs", {{"proxy", "allowed-ips,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<AmneziaWGOption>& AmneziaWGOption::Fields() {
  using O = AmneziaWGOption;
  // A member left at zero or empty gets no line in the text genIpcConf writes, so a new member
  // needs an entry both here and there.
  static const structure::FieldTable<O> t{
      structure::F<&O::JC>("JC", {{"proxy", "jc,omitempty"}}),
      structure::F<&O::JMin>("JMin", {{"proxy", "jmin,omitempty"}}),
      structure::F<&O::JMax>("JMax", {{"proxy", "jmax,omitempty"}}),
      structure::F<&O::S1>("S1", {{"proxy", "s1,omitempty"}}),
      structure::F<&O::S2>("S2", {{"proxy", "s2,omitempty"}}),
      structure::F<&O::S3>("S3", {{"proxy", "s3,omitempty"}}),
      structure::F<&O::S4>("S4", {{"proxy", "s4,omitempty"}}),
      structure::F<&O::H1>("H1", {{"proxy", "h1,omitempty"}}),
      structure::F<&O::H2>("H2", {{"proxy", "h2,omitempty"}}),
      structure::F<&O::H3>("H3", {{"proxy", "h3,omitempty"}}),
      structure::F<&O::H4>("H4", {{"proxy", "h4,omitempty"}}),
      structure::F<&O::I1>("I1", {{"proxy", "i1,omitempty"}}),
      structure::F<&O::I2>("I2", {{"proxy", "i2,omitempty"}}),
      structure::F<&O::I3>("I3", {{"proxy", "i3,omitempty"}}),
      structure::F<&O::I4>("I4", {{"proxy", "i4,omitempty"}}),
      structure::F<&O::I5>("I5", {{"proxy", "i5,omitempty"}}),
      structure::F<&O::J1>("J1", {{"proxy", "j1,omitempty"}}),
      structure::F<&O::J2>("J2", {{"proxy", "j2,omitempty"}}),
      structure::F<&O::J3>("J3", {{"proxy", "j3,omitempty"}}),
      structure::F<&O::ITime>("ITime", {{"proxy", "itime,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<WireGuardOption>& WireGuardOption::Fields() {
  using O = WireGuardOption;
  // The two squash entries have no key of their own: the basic options and the single peer's
  // fields sit at the same level as "name". The AmneziaWG options and the peer list are nested
  // under their own keys.
  static const structure::FieldTable<O> t{
      structure::F<&O::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&O::Peer>("WireGuardPeerOption", {{"proxy", ",squash"}}),
      structure::F<&O::Name>("Name", {{"proxy", "name"}}),
      structure::F<&O::Ip>("Ip", {{"proxy", "ip,omitempty"}}),
      structure::F<&O::Ipv6>("Ipv6", {{"proxy", "ipv6,omitempty"}}),
      structure::F<&O::PrivateKey>("PrivateKey", {{"proxy", "private-key"}}),
      structure::F<&O::Workers>("Workers", {{"proxy", "workers,omitempty"}}),
      structure::F<&O::MTU>("MTU", {{"proxy", "mtu,omitempty"}}),
      structure::F<&O::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&O::PersistentKeepalive>("PersistentKeepalive", {{"proxy", "persistent-keepalive,omitempty"}}),
      structure::F<&O::AmneziaWG>("AmneziaWGOption", {{"proxy", "amnezia-wg-option,omitempty"}}),
      structure::F<&O::Peers>("Peers", {{"proxy", "peers,omitempty"}}),
      structure::F<&O::RemoteDnsResolve>("RemoteDnsResolve", {{"proxy", "remote-dns-resolve,omitempty"}}),
      structure::F<&O::Dns>("Dns", {{"proxy", "dns,omitempty"}}),
      structure::F<&O::RefreshServerIPInterval>("RefreshServerIPInterval",
                                                {{"proxy", "refresh-server-ip-interval,omitempty"}}),
  };
  return t;
}

// Gives the tunnel's local addresses, IPv4 field first, then IPv6. Either field may be empty but
// not both, so a successful result holds one or two prefixes.
Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  if (!Ip.empty()) {
    // A bare address stands for a single host and gains "/32" here, or "/128" in the IPv6 branch;
    // text that already has a slash keeps its own length.
    const std::string text = Ip.find('/') == std::string::npos ? Ip + "/32" : Ip;
    auto p = netip::ParsePrefix(text);
    if (!p) return Fail(Errorf("ip address parse error: {}", p.error()));
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    const std::string text = Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6;
    auto p = netip::ParsePrefix(text);
    if (!p) return Fail(Errorf("ipv6 address parse error: {}", p.error()));
    out.push_back(*p);
  }
  if (out.empty()) return Fail(Error("missing local address"));
  return out;
}

namespace {

// Guards wg_factory, which SetWireGuardResolverFactory may replace while NewWireGuard is reading
// it on another thread.
std::mutex wg_factory_mu;
WireGuardResolverFactory wg_factory;

// Standard base64 into lower-case hexadecimal.
Result<std::string> WgKeyHex(const std::string& b64) {
  auto raw = common::base64::Decode(b64, common::base64::Encoding::Std);
  if (!raw) return Fail(raw.error());
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned, or values from 0x80 up could give a negative index. For 0xA7, the
  // shift gives 10, so 'a', and the mask gives 7, so '7'.
  for (unsigned char c : *raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The dialer chain of the device's UDP traffic: the named dialer proxy over
// the adapter's dialer, slowed down after a run of failures.
struct WgBindDialer {
  component::dialer::Dialer plain;
  std::string proxy;
  // WgBindDial and WgBindListen both pass this one state, so the two kinds of socket share a
  // failure record.
  component::slowdown::SlowDown slow = component::slowdown::New();
};

// Holds bare pointers into WgBindDial's frame. They stay valid because that frame awaits the
// slowdown run to its end before it lets go of either object.
struct WgDialAction {
  WgBindDialer* d;
  const std::string* addr;
  Task<Result<net::ConnPtr>> operator()() const {
    // The device's socket serves many connections, so it is not tied to the context of whichever
    // caller happened to trigger the dial.
    const auto ctx = context::Context::Background();
    // The dialer is looked up on each run of the action, not once at construction, so the proxy
    // name is resolved afresh at every dial.
    auto server = ServerDialer(d->plain, d->proxy);
    if (!server) co_return Fail(server.error());
    auto c = co_await (*server)->DialContext(ctx, "udp", *addr);
    co_return c;
  }
};

// Takes the dialer by value: the coroutine's own share keeps it alive across suspension, even if
// the bind's callback goes away meanwhile.
Task<Result<net::ConnPtr>> WgBindDial(std::shared_ptr<WgBindDialer> d, netip::AddrPort to) {
  const std::string addr = to.String();
  const auto ctx = context::Context::Background();
  WgDialAction action{d.get(), &addr};
  auto c = co_await component::slowdown::Do<net::ConnPtr>(d->slow, ctx, action);
  co_return c;
}

// The listening twin of WgDialAction, with the same lifetime rule: the pointer is good only while
// WgBindListen's frame waits.
struct WgListenAction {
  WgBindDialer* d;
  Task<Result<net::PacketConnPtr>> operator()() const {
    const auto ctx = context::Context::Background();
    auto server = ServerDialer(d->plain, d->proxy);
    if (!server) co_return Fail(server.error());
    const constant::net_addr any;  // named: see Task in common/coro/asio.h
    auto c = co_await (*server)->ListenPacket(ctx, "udp", "", any);
    co_return c;
  }
};

// Used where the bind needs a socket that is not tied to one remote. As in WgBindDial, the
// by-value share keeps the dialer alive while suspended.
Task<Result<net::PacketConnPtr>> WgBindListen(std::shared_ptr<WgBindDialer> d) {
  const auto ctx = context::Context::Background();
  WgListenAction action{d.get()};
  auto c = co_await component::slowdown::Do<net::PacketConnPtr>(d->slow, ctx, action);
  co_return c;
}

// The error sink of the bind.
void WgSingError(const std::string& name, const Error& e) {
  // Matching on the text as well as on the error value catches closures that arrive only as a
  // message. These are part of normal shutdown and go to the debug log; the rest are logged as
  // errors.
  const std::string text = e.Text();
  if (e.Is(net::ErrClosed) || e.Is(context::ErrCanceled) || text.find("use of closed network connection") !=
                                                                 std::string::npos ||
      text.find("operation canceled") != std::string::npos) {
    log::Debugln("[WG]({}) connection closed: {}", name, text);
  } else {
    log::Errorln("[WG]({}) {}", name, text);
  }
}

// Dials streams through the tunnel for the engine's dialer.
class WgNetDialer final : public component::dialer::NetDialer {
 public:
  // The hold is weak, so a dialer that outlives the adapter fails its dial instead of keeping the
  // tunnel open.
  explicit WgNetDialer(std::weak_ptr<ProxyAdapter> a) : adapter_(std::move(a)) {}
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                         std::string address) override;

 private:
  std::weak_ptr<ProxyAdapter> adapter_;
};

// What the remote-dns resolver's queries go through: the adapter, held
// weakly. The adapter owns its resolver, so a strong hold there would keep
// both alive for good after the adapter is dropped (a reload).
class WgResolverVia final : public Base {
 public:
  WgResolverVia(BaseOption b, std::weak_ptr<WireGuard> a) : Base(std::move(b)), adapter_(std::move(a)) {}

  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override {
    // The locked pointer stays in the coroutine's frame across the await, so the adapter cannot be
    // destroyed in the middle of a dial. The two methods below rely on the same thing.
    auto a = adapter_.lock();
    if (!a) co_return Fail(Gone());
    co_return co_await a->DialContext(ctx, m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override {
    auto a = adapter_.lock();
    if (!a) co_return Fail(Gone());
    co_return co_await a->ListenPacketContext(ctx, m);
  }
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    auto a = adapter_.lock();
    if (!a) co_return Fail(Gone());
    co_return co_await a->ResolveUDP(ctx, m);
  }

 private:
  Error Gone() const { return Error("wireguard " + Name() + ": the adapter is closed"); }
  std::weak_ptr<WireGuard> adapter_;
};

}  // namespace

// Must run before NewWireGuard is called with remote DNS enabled, since the factory is used during
// construction. Replacing it later does not touch adapters that already have their resolver.
void SetWireGuardResolverFactory(WireGuardResolverFactory f) {
  std::lock_guard lock(wg_factory_mu);
  wg_factory = std::move(f);
}

// Leaves the object without a bind or tunnel; NewWireGuard fills those in. Both init and
// updateServerAddr read the time through now_, so replacing it controls the refresh timing.
WireGuard::WireGuard(BaseOption base, WireGuardOption option)
    : Base(std::move(base)), option_(std::move(option)), now_([] { return Clock::now(); }) {}

WireGuard::~WireGuard() { (void)Close(); }

// Every failure is returned as an error, and the half-built adapter is then dropped. Peer names
// are not resolved here, so a DNS failure shows up at first use and not at load time.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& in) {
  // Works on a copy because the keys are rewritten in place below.
  WireGuardOption o = in;
  BaseOption b = BaseOption::Of(o.Name, constant::AdapterType::WireGuard, o.UDP,
                                JoinServerAddr(o.Peer.Server, static_cast<std::uint16_t>(o.Peer.Port)));
  b.Interface = o.Basic.Interface;
  b.RoutingMark = o.Basic.RoutingMark;
  b.Prefer = constant::NewDNSPrefer(o.Basic.IPVersion);

  // Reserved bytes are either absent or exactly three; genIpcConf indexes 0 to 2 on the strength
  // of this check and the per-peer one below.
  if (!o.Peer.Reserved.empty() && o.Peer.Reserved.size() != 3)
    return Fail(Error(fmt::format("invalid reserved value, required 3 bytes, got {}", o.Peer.Reserved.size())));

  // Starts with empty options because the adapter is needed early for its DialOptions. The real
  // options are stored further down, once the keys are converted.
  auto adapter = std::make_shared<WireGuard>(b, WireGuardOption{});
  // Shared by the dial and listen callbacks, which outlive this function inside the bind.
  auto dialer = std::make_shared<WgBindDialer>();
  dialer->plain = component::dialer::NewDialer(adapter->DialOptions());
  dialer->proxy = o.Basic.DialerProxy;

  // With no peer list the top-level server is the target, and with one listed peer that peer is.
  // With two or more there is no single target and both fields keep their defaults.
  if (o.Peers.empty()) {
    adapter->connect_host_ = o.Peer.Server;
    adapter->connect_port_ = static_cast<std::uint16_t>(o.Peer.Port);
  } else if (o.Peers.size() == 1) {
    adapter->connect_host_ = o.Peers[0].Server;
    adapter->connect_port_ = static_cast<std::uint16_t>(o.Peers[0].Port);
  }

  wg::BindOptions bo;
  bo.executor = wg::StackThread::Get().Executor();
  // True for zero or one listed peer, false from two on. Those are the same cases in which
  // genIpcConf calls SetConnectTarget, so the two conditions must change together.
  bo.connect_mode = o.Peers.size() < 2;
  bo.dial = [dialer](netip::AddrPort to) { return WgBindDial(dialer, std::move(to)); };
  bo.listen = [dialer] { return WgBindListen(dialer); };
  if (o.Peer.Reserved.size() == 3) bo.default_reserved = {o.Peer.Reserved[0], o.Peer.Reserved[1], o.Peer.Reserved[2]};
  bo.handle_reserved = true;
  // The name is copied into the callback because the local options are gone once this function
  // returns.
  bo.on_error = [name = o.Name](const Error& e) { WgSingError(name, e); };
  auto bind = std::make_shared<wg::Bind>(std::move(bo));

  auto prefixes = o.Prefixes();
  if (!prefixes) return Fail(prefixes.error());

  auto priv = WgKeyHex(o.PrivateKey);
  if (!priv) return Fail(Errorf("decode private key: {}", priv.error()));
  // From here on the stored key is hexadecimal. genIpcConf writes it out unchanged, so converting
  // it again would corrupt it.
  o.PrivateKey = *priv;

  if (!o.Peers.empty()) {
    for (std::size_t i = 0; i < o.Peers.size(); ++i) {
      auto& p = o.Peers[i];
      auto pub = WgKeyHex(p.PublicKey);
      if (!pub) return Fail(Errorf("decode public key for peer {}: {}", i, pub.error()));
      p.PublicKey = *pub;
      // A pre-shared key is optional; an empty one stays empty and later produces no line.
      if (!p.PreSharedKey.empty()) {
        auto psk = WgKeyHex(p.PreSharedKey);
        if (!psk) return Fail(Errorf("decode pre shared key for peer {}: {}", i, psk.error()));
        p.PreSharedKey = *psk;
      }
      // Listed peers must say which addresses they carry. The single-peer form needs no such list,
      // as genIpcConf derives its routes from the local addresses.
      if (p.AllowedIPs.empty()) return Fail(Error(fmt::format("missing allowed_ips for peer {}", i)));
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Fail(Error(
            fmt::format("invalid reserved value for peer {}, required 3 bytes, got {}", i, p.Reserved.size())));
    }
  } else {
    auto pub = WgKeyHex(o.Peer.PublicKey);
    if (!pub) return Fail(Errorf("decode peer public key: {}", pub.error()));
    o.Peer.PublicKey = *pub;
    if (!o.Peer.PreSharedKey.empty()) {
      auto psk = WgKeyHex(o.Peer.PreSharedKey);
      if (!psk) return Fail(Errorf("decode pre shared key: {}", psk.error()));
      o.Peer.PreSharedKey = *psk;
    }
  }
  // Stored only after all keys are converted and checked, so genIpcConf can rely on hexadecimal
  // keys and three-byte reserved values.
  adapter->option_ = o;
  adapter->local_ = *prefixes;

  // The AmneziaWG device shapes the header bytes itself.
  if (o.AmneziaWG) bind->SetHandleReserved(false);
  wg::TunnelOptions to;
  to.local = *prefixes;
  // Zero means unset and becomes 1408; a configured 1280 is passed on as it is.
  to.mtu = o.MTU == 0 ? 1408 : o.MTU;
  to.bind = bind;
  to.workers = o.Workers;
  to.log = [name = o.Name](bool error, const std::string& line) {
    if (error) {
      log::Errorln("[WG]({}) {}", name, line);
    } else {
      log::Debugln("[WG]({}) {}", name, line);
    }
  };
  // The adapter and the tunnel share one bind. That is how init and the refresh can change the
  // connect target and reserved bytes of a tunnel that is already open.
  adapter->bind_ = bind;
  adapter->tunnel_ = wg::Tunnel::Open(std::move(to));

  // Unmapping first makes an IPv4 address written in mapped IPv6 form count as IPv4. The flag must
  // be settled before the resolver factory below reads it.
  for (const auto& p : *prefixes)
    if (!p.Addr().Unmap().Is4()) adapter->ipv6_ = true;

  // Both settings are needed. If either is missing, resolver_ stays empty and names are looked up
  // with the main resolver.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    WireGuardResolverFactory f;
    {
      // Copies the factory under the lock and calls it outside, so building a resolver never holds
      // the mutex.
      std::lock_guard lock(wg_factory_mu);
      f = wg_factory;
    }
    if (!f) return Fail(Error("remote-dns-resolve: no resolver builder is installed"));
    auto via = std::make_shared<WgResolverVia>(b, adapter);
    auto r = f(o.Dns, adapter->ipv6_, std::weak_ptr<constant::ProxyAdapter>(via));
    if (!r) return Fail(r.error());
    adapter->resolver_ = *r;
  }
  return adapter;
}

// The test covers an adapter dropped before its tunnel was opened, as when NewWireGuard rejects a
// key. The tunnel's own close is posted before the handle is closed, since the handle is what
// carries the post.
Result<void> WireGuard::Close() {
  if (tunnel_) {
    tunnel_.Post([](wg::Tunnel& t) { t.Close(); });
    tunnel_.Close();
  }
  return {};
}

// A literal address skips DNS and is unmapped, so an IPv4 peer written in mapped form is treated
// as IPv4. A name is looked up with the adapter's IP version preference.
Task<Result<netip::AddrPort>> WireGuard::resolve(const context::Context& ctx, std::string host, std::uint16_t port) {
  if (auto ip = netip::ParseAddr(host)) co_return netip::AddrPort(ip->Unmap(), port);
  co_return co_await ResolveUDPAddr(ctx, netip::JoinHostPort(host, std::to_string(port)), prefer_);
}

// Remembers the last address found for each configured host and port, and tells the caller whether
// to leave the peer out. Skip is set only on a refresh that finds the same address. If a name gave
// A at setup, a refresh giving A skips, and one giving B stores B and does not.
Result<void> WireGuard::RecordEndpoint(const std::string& configured, const netip::AddrPort& ep, bool update_only,
                                       bool& skip) {
  std::lock_guard lock(addr_mu_);
  auto it = server_addr_map_.find(configured);
  // An unknown peer compares as the default endpoint, which differs from a resolved one, so it is
  // recorded and not skipped.
  const netip::AddrPort old = it != server_addr_map_.end() ? it->second : netip::AddrPort{};
  skip = false;
  if (old != ep) {
    server_addr_map_[configured] = ep;
  } else if (update_only) {
    skip = true;
  }
  return {};
}

// Builds the device's key=value text. The full form holds the private key, the AmneziaWG settings
// and complete peers; the update form holds only peers whose endpoint moved and is empty if none
// did. One peer that fails to resolve fails the whole call. Besides returning text, it also
// updates the endpoint map and the bind.
Task<Result<std::string>> WireGuard::genIpcConf(const context::Context& ctx, bool update_only) {
  std::string out;
  // Captures the output by reference, which is sound across the awaits below because both live in
  // this coroutine's frame.
  auto line = [&out](std::string_view k, std::string_view v) {
    out += k;
    out += '=';
    out += v;
    out += '\n';
  };
  if (!update_only) {
    line("private_key", option_.PrivateKey);
    if (const auto& a = option_.AmneziaWG) {
      // Zero numbers and empty strings are left out, so an unset option is not sent as an explicit
      // zero.
      auto num = [&](std::string_view k, std::int64_t v) {
        if (v != 0) line(k, std::to_string(v));
      };
      auto text = [&](std::string_view k, const std::string& v) {
        if (!v.empty()) line(k, v);
      };
      num("jc", a->JC);
      num("jmin", a->JMin);
      num("jmax", a->JMax);
      num("s1", a->S1);
      num("s2", a->S2);
      num("s3", a->S3);
      num("s4", a->S4);
      text("h1", a->H1);
      text("h2", a->H2);
      text("h3", a->H3);
      text("h4", a->H4);
      text("i1", a->I1);
      text("i2", a->I2);
      text("i3", a->I3);
      text("i4", a->I4);
      text("i5", a->I5);
      text("j1", a->J1);
      text("j2", a->J2);
      text("j3", a->J3);
      num("itime", a->ITime);
    }
  }
  const std::string keepalive = std::to_string(option_.PersistentKeepalive);
  if (!option_.Peers.empty()) {
    for (std::size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& p = option_.Peers[i];
      const std::string host = p.Server;
      const auto port = static_cast<std::uint16_t>(p.Port);
      auto ep = co_await resolve(ctx, host, port);
      if (!ep) co_return Fail(Errorf("resolve endpoint domain for peer {}: {}", i, ep.error()));
      bool skip = false;
      (void)RecordEndpoint(netip::JoinHostPort(host, std::to_string(port)), *ep, update_only, skip);
      if (skip) continue;
      // In connect mode the bind sends to one target, so it has to follow the endpoint written to
      // the device.
      if (option_.Peers.size() == 1) bind_->SetConnectTarget(*ep);
      // In WireGuard's configuration protocol this line opens a peer section, and the lines after
      // it apply to that peer until the next public_key. It must therefore come first.
      line("public_key", p.PublicKey);
      // Makes the device change only a peer it already has, so a refresh can never add one.
      if (update_only) line("update_only", "true");
      line("endpoint", ep->String());
      // Reserved bytes are stored per endpoint, so a moved peer needs them set again. This has to
      // stay above the refresh shortcut on the next line.
      if (!p.Reserved.empty()) bind_->SetReserved(*ep, {p.Reserved[0], p.Reserved[1], p.Reserved[2]});
      // A refresh changes nothing but the endpoint; the pre-shared key, allowed addresses and
      // keepalive stay as the first setup left them.
      if (update_only) continue;
      if (!p.PreSharedKey.empty()) line("preshared_key", p.PreSharedKey);
      for (const auto& a : p.AllowedIPs) line("allowed_ip", a);
      if (option_.PersistentKeepalive != 0) line("persistent_keepalive_interval", keepalive);
    }
  } else {
    const std::string host = connect_host_;
    auto ep = co_await resolve(ctx, host, connect_port_);
    if (!ep) co_return Fail(Errorf("resolve endpoint domain: {}", ep.error()));
    bool skip = false;
    (void)RecordEndpoint(netip::JoinHostPort(host, std::to_string(connect_port_)), *ep, update_only, skip);
    if (!skip) {
      bind_->SetConnectTarget(*ep);
      line("public_key", option_.Peer.PublicKey);
      if (update_only) line("update_only", "true");
      line("endpoint", ep->String());
      if (!update_only) {
        if (!option_.Peer.PreSharedKey.empty()) line("preshared_key", option_.Peer.PreSharedKey);
        bool v4 = false, v6 = false;
        for (const auto& p : local_) {
          if (p.Addr().Is4()) v4 = true;
          else v6 = true;
        }
        if (v4) line("allowed_ip", "0.0.0.0/0");
        if (v6) line("allowed_ip", "::/0");
        if (option_.PersistentKeepalive != 0) line("persistent_keepalive_interval", keepalive);
      }
    }
  }
  co_return out;
}

// The text is taken by value so that it lives in this frame, and the lambda carries just a pointer
// to it. The await keeps the frame in place until the tunnel has read it.
Task<Result<void>> WireGuard::IpcSet(std::string text) {
  const std::string* tp = &text;
  auto r = co_await tunnel_.Call([tp](wg::Tunnel& t) { return t.IpcSet(*tp); });
  co_return r;
}

// Sets the device up once and then, on every call, gives the endpoint refresh a chance to run. A
// failed lookup is not remembered, so the next call tries again; a rejected configuration or
// failed start is kept in init_err_ and returned to all later callers.
Task<Result<void>> WireGuard::init(const context::Context& ctx) {
  if (!init_ok_.load()) {
    // This lock is released by hand, so each return below needs its own Release; a path without
    // one would block every later caller that still finds setup undone.
    co_await init_mutex_.Acquire();
    // Checked again because another caller may have finished the setup while this one waited for
    // the lock.
    if (!init_ok_.load()) {
      if (init_err_) {
        // Copied before the release, while the lock still protects init_err_.
        const Error e = *init_err_;
        init_mutex_.Release();
        co_return Fail(e);
      }
      // An earlier attempt may have failed halfway, with some peers already resolved. Clearing the
      // reserved bytes and the endpoint map makes the retry start from nothing.
      bind_->ResetReserved();
      {
        std::lock_guard lock(addr_mu_);
        server_addr_map_.clear();
      }
      auto text = co_await genIpcConf(ctx, false);
      if (!text) {
        init_mutex_.Release();
        co_return Fail(text.error());
      }
      auto set = co_await IpcSet(std::move(*text));
      if (!set) {
        init_err_ = Errorf("setup wireguard: {}", set.error());
        const Error e = *init_err_;
        init_mutex_.Release();
        co_return Fail(e);
      }
      // The refresh interval counts from the moment the device accepted the endpoints.
      server_addr_time_.store(now_().time_since_epoch().count());
      auto started = co_await tunnel_.Call([](wg::Tunnel& t) { return t.Start(); });
      if (!started) {
        // The stack device comes up here, on first use.
        init_err_ = Errorf("create WireGuard device: {}", started.error());
        const Error e = *init_err_;
        init_mutex_.Release();
        co_return Fail(e);
      }
      setups_.fetch_add(1);
      // Set last, because callers that see it true skip the lock and use the tunnel at once.
      init_ok_.store(true);
    }
    init_mutex_.Release();
  }
  // Returns nothing to check: a failed refresh is only logged, and the caller goes on with the
  // endpoints already in place.
  co_await updateServerAddr(ctx);
  co_return Result<void>{};
}

// Looks the peer names up again once the interval has passed and sends the device those that
// moved. There is no timer behind it, so an idle adapter does not refresh; the next dial or listen
// does it and waits for it.
Task<void> WireGuard::updateServerAddr(const context::Context& ctx) {
  if (option_.RefreshServerIPInterval <= 0) co_return;
  const auto last = Clock::time_point(Clock::duration(server_addr_time_.load()));
  // The interval must be exceeded: with 60 configured, a call at exactly 60 seconds does nothing
  // and one just after refreshes.
  if (now_() - last <= std::chrono::seconds(option_.RefreshServerIPInterval)) co_return;
  // The exchange lets one caller through; others see true and carry on with the current endpoints.
  // Each exit past this point must reset the flag, or refreshing would stop for good.
  if (refreshing_.exchange(true)) co_return;
  auto text = co_await genIpcConf(ctx, true);
  if (!text) {
    // The stored time is left alone on failure, so the next call tries again without waiting for
    // another interval.
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", name_, text.error().Text());
    refreshing_.store(false);
    co_return;
  }
  auto set = co_await IpcSet(std::move(*text));
  if (!set) {
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", name_, set.error().Text());
    refreshing_.store(false);
    co_return;
  }
  // The time is stored before the flag is cleared, so a caller that checks after the flag is free
  // finds a fresh time and does not start a second refresh.
  server_addr_time_.store(now_().time_since_epoch().count());
  refreshing_.store(false);
}

// Opens one TCP stream to an address inside the tunnel. Callers must have run init first, as
// DialContext does, since nothing here starts the device.
Task<Result<net::ConnPtr>> WireGuard::DialTunnel(netip::AddrPort to, const context::Context& ctx) {
  const auto dl = ctx.Deadline();
  const net::Deadline deadline = dl ? *dl : net::kNoDeadline;
  const netip::AddrPort* tp = &to;
  // The context's end reaches the stack thread through a flag.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto stop = ctx.AfterFunc([flag] { flag->store(true); });
  const wg::DialCancel cancel = flag;
  const wg::DialCancel* cp = &cancel;
  auto c = co_await tunnel_.Call([tp, deadline, cp](wg::Tunnel& t) { return t.DialTcp(*tp, deadline, *cp); });
  (void)stop();
  if (!c) {
    // The context's error is reported only if the context ended and its callback fired; otherwise
    // the tunnel's own error is the real cause.
    if (auto e = ctx.Err(); e && flag->load())
      co_return Fail(Error::Wrap("dial tcp " + to.String() + ": " + e->Text(), *e));
    co_return Fail(c.error());
  }
  // The stream belongs to the tunnel's side, so it is handed out wrapped together with the
  // tunnel's owner and not bare.
  co_return net::NewOwnedConn(tunnel_.Owner(), std::move(*c));
}

// Expects an address that is already resolved: a host name fails in ParseAddrPort. The network
// argument is ignored, as DialTunnel opens TCP only. An adapter that is gone is reported as a
// closed connection.
Task<Result<net::ConnPtr>> WgNetDialer::DialContext(const context::Context& ctx, std::string, std::string address) {
  auto a = std::dynamic_pointer_cast<WireGuard>(adapter_.lock());
  if (!a) co_return Fail(net::ErrClosed);
  auto ap = netip::ParseAddrPort(address);
  if (!ap) co_return Fail(ap.error());
  const netip::AddrPort to(ap->Addr().Unmap(), ap->Port());
  auto c = co_await a->DialTunnel(to, ctx);
  co_return c;
}

// Takes one of two routes. A known destination IP with no resolver of its own goes straight to
// DialTunnel. Otherwise the engine's dialer handles the remote address and connects through
// WgNetDialer, which leads back to DialTunnel.
Task<Result<constant::ConnPtr>> WireGuard::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  if (auto r = co_await init(ctx); !r) co_return Fail(r.error());
  Result<net::ConnPtr> c = Fail(Error("conn is nil"));
  if (!m.DstIP.IsValid() || resolver_) {
    auto opts = DialOptions();
    // The adapter's own resolver wins. The main one is loaded at each dial, so a replaced main
    // resolver takes effect without rebuilding the adapter.
    opts.push_back(component::dialer::WithResolver(resolver_ ? resolver_
                                                             : component::resolver::MainResolverSlot.Load()));
    opts.push_back(component::dialer::WithNetDialer(std::make_shared<WgNetDialer>(weak_from_this())));
    auto d = component::dialer::NewDialer(opts);
    const std::string remote = m.RemoteAddress();
    c = co_await d.DialContext(ctx, "tcp", remote);
  } else {
    c = co_await DialTunnel(netip::AddrPort(m.DstIP.Unmap(), m.DstPort), ctx);
  }
  if (!c) co_return Fail(c.error());
  // A successful result can still hold an empty pointer; it is turned into an error here so that
  // NewConn never wraps one.
  if (!*c) co_return Fail(Error("conn is nil"));
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*c), *this);
}

// Writes the address it finds into the caller's metadata. With a resolver of its own the host is
// looked up again even if an IP is already set, and that IP is replaced. Without a host name the
// metadata is left unchanged.
Task<Result<void>> WireGuard::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  if ((!m.DstIP.IsValid() || resolver_) && !m.Host.empty()) {
    const std::string host = m.Host;
    const ResolverPtr r = resolver_ ? resolver_ : component::resolver::MainResolverSlot.Load();
    auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, host, r);
    if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
    m.DstIP = *ip;
  }
  co_return Result<void>{};
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(const context::Context& ctx,
                                                                     const constant::Metadata& m) {
  if (auto r = co_await init(ctx); !r) co_return Fail(r.error());
  // ResolveUDP writes to its argument and the caller's metadata is const, so the lookup works on a
  // copy.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  const netip::AddrPort to(meta.DstIP.Unmap(), meta.DstPort);
  // Points at a local that outlives the call, so the lambda carries no object with a destructor
  // across the hop.
  const netip::AddrPort* tp = &to;
  auto pc = co_await tunnel_.Call([tp](wg::Tunnel& t) { return t.ListenUdp(*tp); });
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  net::PacketConnPtr owned = net::NewOwnedPacketConn(tunnel_.Owner(), std::move(*pc));
  co_return NewPacketConn(std::move(owned), *this);
}

}  // namespace zentra::adapter::outbound
