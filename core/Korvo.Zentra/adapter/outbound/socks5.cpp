/*
 * Connects through a SOCKS5 proxy server, optionally inside TLS, for both streams and datagrams.
 * For a stream, StreamConnContext layers TLS and then the SOCKS handshake over a connection to the
 * server. For datagrams, ListenPacketContext keeps such a connection open as the control channel,
 * asks for a UDP association and sends packets to the relay address that the server names. The
 * control connection and the UDP socket share one lifetime through Association: WatchControl ends
 * both when the server hangs up, and socksPacketConn ends both when it is destroyed.
 */
#include "adapter/outbound/socks5.h"

#include <cstring>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/resolve.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/structure/fields.h"
#include "component/resolver/resolver.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace socks5 = transport::socks5;
using namespace std::chrono_literals;

// Ties the members to their keys in a "proxy" entry. The squash mark puts the keys of BasicOption
// on the same level as the others instead of in a nested map. The table is built on the first call
// and shared afterwards.
const structure::FieldTable<Socks5Option>& Socks5Option::Fields() {
  static const structure::FieldTable<Socks5Option> t{
      structure::F<&Socks5Option::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&Socks5Option::Name>("Name", {{"proxy", "name"}}),
      structure::F<&Socks5Option::Server>("Server", {{"proxy", "server"}}),
      structure::F<&Socks5Option::Port>("Port", {{"proxy", "port"}}),
      structure::F<&Socks5Option::UserName>("UserName", {{"proxy", "username,omitempty"}}),
      structure::F<&Socks5Option::Password>("Password", {{"proxy", "password,omitempty"}}),
      structure::F<&Socks5Option::TLS>("TLS", {{"proxy", "tls,omitempty"}}),
      structure::F<&Socks5Option::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&Socks5Option::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&Socks5Option::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&Socks5Option::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&Socks5Option::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
  };
  return t;
}

namespace {

const Error ErrInvalidBind{"invalid UDP bind address"};
const Error ErrParseUDPAddr{"parse udp addr error"};

// The IP and port of an IPv4 or IPv6 SOCKS address.
std::optional<std::pair<common::netip::Addr, std::uint16_t>> IPOf(std::span<const std::uint8_t> a) {
  std::size_t len = 0;
  if (!a.empty() && a[0] == socks5::kAtypIPv4) len = 4;
  if (!a.empty() && a[0] == socks5::kAtypIPv6) len = 16;
  // Type byte, address and two port bytes must all be there: 7 bytes for IPv4, 19 for IPv6. A
  // domain name or an empty span leaves len at 0 and gives nullopt as well.
  if (len == 0 || a.size() < 1 + len + 2) return std::nullopt;
  const auto ip = common::netip::Addr::FromSlice(a.data() + 1, len);
  // The port is big-endian: the bytes 0x1F and 0x90 give 8080.
  const auto port = static_cast<std::uint16_t>(a[1 + len] << 8 | a[2 + len]);
  return std::pair{ip, port};
}

// The control connection and the UDP socket of one association: whoever
// ends first ends both.
struct Association {
  // Both members must be set, as End uses them without a test. End can run twice, once from
  // WatchControl and once from the destructor of socksPacketConn, so closing again must do no
  // harm.
  net::ConnPtr tcp;
  net::PacketConnPtr udp;
  void End() {
    (void)tcp->Close();
    (void)udp->Close();
  }
};

// Reads and drops what arrives on the control connection until it ends.
Task<void> WatchControl(std::shared_ptr<Association> a) {
  // The content does not matter; the read is there to notice the end of the connection. The shared
  // pointer held by this coroutine keeps the association alive while the read is pending.
  std::byte buf[512];
  for (;;) {
    auto n = co_await a->tcp->Read(buf);
    if (!n) break;
  }
  a->End();
}

// A packet connection that adds the SOCKS UDP header on the way out and strips it on the way in.
// Callers see the real peer addresses, while on the wire the datagrams are exchanged with the
// relay.
class socksPacketConn final : public net::PacketConn, public net::Wrapper {
 public:
  socksPacketConn(std::shared_ptr<Association> a, net::Addr relay) : a_(std::move(a)), r_addr_(std::move(relay)) {}
  // Closing the control connection also ends the pending read in WatchControl, which then lets go
  // of its reference, so the association can be freed.
  ~socksPacketConn() override { a_->End(); }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Fail(socks5::ErrAddressInvalid);
    const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size());
    auto packet = socks5::EncodeUDPPacket(*addr, payload);
    if (!packet) co_return Fail(packet.error());
    // The destination travels inside the packet header; the datagram itself goes to the relay.
    co_return co_await a_->udp->WriteTo(std::as_bytes(std::span(*packet)), r_addr_);
  }

  // Receives into the caller's buffer and unwraps in place, so the buffer needs room for the
  // header too. With an IPv4 source that is 10 bytes: 1400 bytes of payload arrive as 1410, are
  // moved to the front and reported as 1400.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto got = co_await a_->udp->ReadFrom(into);
    if (!got) co_return Fail(got.error());
    const auto packet = std::span(reinterpret_cast<const std::uint8_t*>(into.data()), got->size);
    auto split = socks5::DecodeUDPPacket(packet);
    if (!split) co_return Fail(split.error());
    // A source given as a domain name cannot be returned as an IP address and fails the read.
    auto src = IPOf(split->first);
    if (!src) co_return Fail(ErrParseUDPAddr);
    const auto payload = split->second;
    // The payload lies further back in the same buffer, so the two ranges can overlap and memcpy
    // would not do.
    std::memmove(into.data(), payload.data(), payload.size());
    co_return net::Received{payload.size(), net::Addr{"udp", src->first.Unmap().String(), src->second}};
  }

  Result<void> Close() override {
    (void)a_->tcp->Close();
    return a_->udp->Close();
  }
  net::Addr LocalAddr() const override { return a_->udp->LocalAddr(); }
  // The deadlines apply to the UDP socket alone. The read in WatchControl has none, so an idle
  // control connection stays up.
  Result<void> SetDeadline(net::Deadline at) override { return a_->udp->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return a_->udp->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return a_->udp->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return a_->udp.get(); }

 private:
  std::shared_ptr<Association> a_;
  net::Addr r_addr_;
};

}  // namespace

Task<Result<socks5::Addr>> ClientHandshakeContext(const context::Context& ctx, net::Conn& c,
                                                  const socks5::Addr& target, socks5::Command command,
                                                  const std::optional<socks5::User>& user) {
  // The guard ties ctx to the connection for the length of the handshake and has to be released
  // through Done on success and failure alike. err is passed by address and tested afterwards, so
  // an error set there fails the call even if the handshake went through.
  auto guard = co_await net::SetupContextForConn(ctx, c);
  auto bound = co_await socks5::ClientHandshake(c, target, command, user);
  std::optional<Error> err;
  if (!bound) err = bound.error();
  co_await guard.Done(&err);
  if (err) co_return Fail(*err);
  co_return bound;
}

// The fields are filled from option_, not from option, which has been moved from by then. This
// relies on option_ being declared ahead of them in the class.
Socks5::Socks5(BaseOption base, Socks5Option option, std::shared_ptr<component::tls::Config> tls_config)
    : Base(std::move(base)),
      option_(std::move(option)),
      user_(option_.UserName),
      pass_(option_.Password),
      tls_(option_.TLS),
      skip_cert_verify_(option_.SkipCertVerify),
      tls_config_(std::move(tls_config)) {}

constant::ProxyInfo Socks5::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

std::optional<socks5::User> Socks5::Credentials() const {
  // The user name decides whether credentials are offered at all; a password without one is
  // ignored.
  if (user_.empty()) return std::nullopt;
  return socks5::User{user_, pass_};
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<constant::ConnPtr>> Socks5::DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                              const constant::Metadata& m) {
  co_return co_await DialUpgraded(ctx, dialer, *this, option_.Basic.DialerProxy, m);
}

// Takes over the stream and returns it ready for data to the target. TLS comes first, so that the
// SOCKS credentials travel inside it. When the address or the handshake fails, the stream is
// closed before the error is returned.
Task<Result<net::ConnPtr>> Socks5::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                     const constant::Metadata& m) {
  // Null means plain SOCKS; NewSocks5 creates a configuration only when the entry asks for TLS.
  if (tls_config_) {
    auto t = co_await TLSClientHandshake(ctx, std::move(stream), *tls_config_, addr_);
    if (!t) co_return Fail(t.error());
    stream = std::move(*t);
  }
  const auto target = SerializesSocksAddr(m);
  if (!target) {
    (void)stream->Close();
    co_return Fail(target.error());
  }
  const auto user = Credentials();
  auto bound = co_await ClientHandshakeContext(ctx, *stream, *target, socks5::Command::Connect, user);
  if (!bound) {
    (void)stream->Close();
    co_return Fail(bound.error());
  }
  co_return stream;
}

// Sets up a UDP association in order: control connection, optional TLS, SOCKS request, relay
// address, UDP socket. Until the association object exists, the error paths after the handshake
// close the control connection by hand.
Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  auto plain = component::dialer::NewDialer(DialOptions());
  // The same dialer opens the control connection and later the UDP socket, so a configured dialer
  // proxy carries both.
  auto d = ServerDialer(plain, option_.Basic.DialerProxy);
  if (!d) co_return Fail(d.error());
  // ResolveUDP works on a copy because m is const. If it fails, the call ends before the proxy
  // server is contacted.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());

  const std::string network = "tcp";
  auto dialed = co_await (*d)->DialContext(ctx, network, addr_);
  if (!dialed) co_return Fail(Errorf("{} connect error: {}", addr_, dialed.error()));
  net::ConnPtr control = std::move(*dialed);
  auto ex = co_await asio::this_coro::executor;
  if (tls_config_) {
    // The association's handshake has a limit of its own.
    auto [limited, cancel] = context::WithTimeout(ex, context::Context::Background(), 5s);
    auto t = co_await TLSClientHandshake(limited, std::move(control), *tls_config_, addr_);
    cancel();
    if (!t) co_return Fail(t.error());
    control = std::move(*t);
  }

  const socks5::Addr any{socks5::kAtypIPv4, 0, 0, 0, 0, 0, 0};
  const auto user = Credentials();
  auto bound = co_await ClientHandshakeContext(ctx, *control, any, socks5::Command::UDPAssociate, user);
  if (!bound) {
    (void)control->Close();
    co_return Fail(Errorf("client hanshake error: {}", bound.error()));
  }
  // The bind address must be an IP; a domain name in the reply is refused.
  auto relay = IPOf(*bound);
  if (!relay) {
    (void)control->Close();
    co_return Fail(ErrInvalidBind);
  }
  if (relay->first.IsUnspecified()) {
    // The relay is on the proxy server itself; only the relay's port counts.
    auto server = co_await ResolveUDPAddr(ctx, addr_, constant::DNSPrefer::IPv4Prefer);
    if (!server) {
      (void)control->Close();
      co_return Fail(server.error());
    }
    relay->first = server->Addr();
  }
  const net::Addr relay_addr{"udp", relay->first.Unmap().String(), relay->second};
  const std::string udp = "udp", local;
  auto sock = co_await (*d)->ListenPacket(ctx, udp, local, relay_addr);
  if (!sock) {
    (void)control->Close();
    co_return Fail(sock.error());
  }
  // From here on the association owns both connections and End does the closing. The watcher gets
  // its copy of the pointer before the last one is moved into the packet connection.
  auto assoc = std::make_shared<Association>(Association{std::move(control), std::move(*sock)});
  asio::co_spawn(ex, WatchControl(assoc), asio::detached);
  auto pc = std::make_unique<socksPacketConn>(std::move(assoc), relay_addr);
  co_return NewPacketConn(std::move(pc), *this);
}

// The TLS configuration is built here, so bad certificate settings are reported when the entry is
// loaded, not at the first connection. The adapter then shares that one configuration among its
// connections.
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& o) {
  std::shared_ptr<component::tls::Config> tls_config;
  if (o.TLS) {
    auto cfg = NewClientTLSConfig(o.Server, o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey);
    if (!cfg) return Fail(cfg.error());
    tls_config = std::move(*cfg);
  }
  return std::make_shared<Socks5>(
      BaseOptionFrom(o.Name, constant::AdapterType::Socks5, o.UDP, o.Server, o.Port, o.Basic), o,
      std::move(tls_config));
}

}  // namespace zentra::adapter::outbound
