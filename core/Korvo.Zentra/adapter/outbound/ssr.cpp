#include "adapter/outbound/ssr.h"

#include <cstring>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/resolve.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "transport/shadowsocks/shadowstream/conn.h"
#include "transport/socks5/socks5.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace packet = common::net::packet;
namespace ss = transport::shadowsocks::core;
namespace ssr = transport::ssr;

const structure::FieldTable<ShadowSocksROption>& ShadowSocksROption::Fields() {
  using O = ShadowSocksROption;
  // Built once, on the first call; later calls return a reference to the same table.
  static const structure::FieldTable<O> t{
      structure::F<&O::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&O::Name>("Name", {{"proxy", "name"}}),
      structure::F<&O::Server>("Server", {{"proxy", "server"}}),
      structure::F<&O::Port>("Port", {{"proxy", "port"}}),
      structure::F<&O::Password>("Password", {{"proxy", "password"}}),
      structure::F<&O::Cipher>("Cipher", {{"proxy", "cipher"}}),
      structure::F<&O::Obfs>("Obfs", {{"proxy", "obfs"}}),
      structure::F<&O::ObfsParam>("ObfsParam", {{"proxy", "obfs-param,omitempty"}}),
      structure::F<&O::Protocol>("Protocol", {{"proxy", "protocol"}}),
      structure::F<&O::ProtocolParam>("ProtocolParam", {{"proxy", "protocol-param,omitempty"}}),
      structure::F<&O::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
  };
  return t;
}

namespace {

const Error ErrSsrParseAddr{"parse addr error"};
const Error ErrSsrAddrInvalid{"address is invalid"};

// The address a reply datagram starts with: IPv4 or IPv6 only.
Result<std::pair<net::Addr, std::size_t>> SsrSplitReplyAddr(std::span<const std::uint8_t> b) {
  // The empty case must be ruled out before b[0] is read.
  if (b.empty()) return Fail(ErrSsrParseAddr);
  std::size_t need = 0;
  switch (b[0]) {
    // The sizes count the type byte, the address and a two-byte port: 1 + 4 + 2 = 7 for IPv4 and 1
    // + 16 + 2 = 19 for IPv6.
    case transport::socks5::kAtypIPv4: need = 7; break;
    case transport::socks5::kAtypIPv6: need = 19; break;
    default: return Fail(ErrSsrParseAddr);
  }
  // A truncated address has to stop here, since first(need) requires at least that many bytes.
  if (b.size() < need) return Fail(ErrSsrParseAddr);
  auto a = transport::socks5::UDPAddr(b.first(need));
  if (!a) return Fail(ErrSsrParseAddr);
  // The second value is the offset at which the payload starts.
  return std::pair{std::move(*a), need};
}

class SsrPacketConn final : public packet::ForwardEnhancePacketConn {
 public:
  SsrPacketConn(packet::EnhancePacketConnPtr inner, net::Addr server)
      : ForwardEnhancePacketConn(std::move(inner)), server_(std::move(server)) {}

  // The inner connection is always given server_ as the peer; `to` travels only inside the
  // datagram, as its leading SOCKS address.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    auto addr = transport::socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Fail(ErrSsrAddrInvalid);
    std::vector<std::uint8_t> out(*addr);
    const auto* p = reinterpret_cast<const std::uint8_t*>(from.data());
    out.insert(out.end(), p, p + from.size());
    auto w = co_await inner_->WriteTo(std::as_bytes(std::span(out)), server_);
    if (!w) co_return Fail(w.error());
    // Reports the caller's payload, not what went out: 100 bytes to an IPv4 target leave here as
    // 107, yet 100 is returned.
    co_return from.size();
  }

  // The datagram is received with its address still in front, so `into` needs up to 19 bytes more
  // than the largest payload expected.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto got = co_await inner_->ReadFrom(into);
    if (!got) co_return Fail(got.error());
    auto a = SsrSplitReplyAddr(std::span(reinterpret_cast<const std::uint8_t*>(into.data()), got->size));
    if (!a) co_return Fail(a.error());
    const std::size_t n = got->size - a->second;
    // Source and destination overlap, hence memmove. For a 107-byte IPv4 reply, bytes 7 to 106
    // move down to 0 to 99.
    std::memmove(into.data(), into.data() + a->second, n);
    co_return net::Received{n, std::move(a->first)};
  }

  Task<packet::WaitRead> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r.err) co_return r;
    auto a = SsrSplitReplyAddr(std::span(reinterpret_cast<const std::uint8_t*>(r.data.data()), r.data.size()));
    if (!a) {
      // The result returned on this path carries no release function, so the buffer has to be
      // given back here.
      r.put();
      co_return packet::WaitRead{{}, {}, std::move(r.addr), a.error()};
    }
    // Only the view is narrowed and nothing is copied; the release function stays in r for the
    // caller to use when done with the data.
    r.data = r.data.subspan(a->second);
    r.addr = std::move(a->first);
    co_return r;
  }

 private:
  net::Addr server_;
};

}  // namespace

packet::EnhancePacketConnPtr NewSsrPacketConn(packet::EnhancePacketConnPtr inner, net::Addr server) {
  return std::make_unique<SsrPacketConn>(std::move(inner), std::move(server));
}

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, ss::CipherPtr cipher, ssr::obfs::ObfsPtr obfs,
                           ssr::protocol::ProtocolPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

constant::ProxyInfo ShadowSocksR::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  // The dialer lives in this coroutine's frame and is passed on by reference, so the inner call
  // has to be awaited here rather than handed back as a task.
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContextWithDialer(const context::Context& ctx,
                                                                    constant::Dialer& dialer,
                                                                    const constant::Metadata& m) {
  co_return co_await DialUpgraded(ctx, dialer, *this, option_.Basic.DialerProxy, m);
}

Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                           const constant::Metadata& m) {
  // The guard has to be set up on the bare stream now, because the stream is moved into the
  // wrappers below.
  auto guard = co_await net::SetupContextForConn(ctx, *stream);
  net::Conn* raw = stream.get();
  std::optional<Error> err;
  net::ConnPtr c = cipher_->StreamConn(obfs_->StreamConn(std::move(stream)));
  std::vector<std::uint8_t> iv;
  // Without this connection type the IV stays empty, and the protocol is built with an empty one.
  if (auto* sc = dynamic_cast<transport::shadowsocks::shadowstream::Conn*>(c.get())) {
    auto got = sc->ObtainWriteIV();
    if (!got) {
      err = got.error();
    } else {
      iv.assign(got->begin(), got->end());
    }
  }
  if (!err) {
    c = protocol_->StreamConn(std::move(c), iv);
    const auto target = SerializesSocksAddr(m);
    if (!target) {
      err = target.error();
    } else {
      auto w = co_await c->Write(std::as_bytes(std::span(*target)));
      if (!w) err = w.error();
    }
  }
  (void)raw;
  // Runs on success and failure alike and is given the address of err, so err is tested only after
  // it has finished.
  co_await guard.Done(&err);
  if (err) {
    (void)c->Close();
    co_return Fail(*err);
  }
  co_return std::move(c);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(const context::Context& ctx,
                                                                        const constant::Metadata& m) {
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketWithDialer(const context::Context& ctx,
                                                                           constant::Dialer& dialer,
                                                                           const constant::Metadata& m) {
  auto d = ServerDialer(dialer, option_.Basic.DialerProxy);
  if (!d) co_return Fail(d.error());
  // m is const, so resolving works on a copy; if it fails, the call ends before a socket is
  // opened.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  auto ep = co_await ResolveUDPAddr(ctx, addr_, prefer_);
  if (!ep) co_return Fail(ep.error());
  const net::Addr server = UDPAddr(*ep);
  const std::string udp = "udp", local;
  auto sock = co_await (*d)->ListenPacket(ctx, udp, local, server);
  if (!sock) co_return Fail(sock.error());
  auto pc = protocol_->PacketConn(cipher_->PacketConn(packet::NewEnhancePacketConn(std::move(*sock))));
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, NewSsrPacketConn(std::move(pc), server), *this);
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& o) {
  ShadowSocksROption kept = o;
  // The match is exact, so "NONE" goes to PickCipher unchanged and is refused there.
  if (kept.Cipher == "none") kept.Cipher = "dummy";
  const std::string addr = JoinServerAddr(o.Server, static_cast<std::uint16_t>(o.Port));
  auto cipher = ss::PickCipher(kept.Cipher, {}, o.Password);
  if (!cipher) return Fail(Errorf("ssr {} cipher: {} initialize error: {}", addr, kept.Cipher, cipher.error()));
  std::vector<std::uint8_t> key;
  int iv_size = 0;
  if (kept.Cipher == "dummy") {
    key = ss::Kdf(o.Password, 16);
  } else if (const auto* sk = (*cipher)->Stream()) {
    key = sk->key;
    iv_size = static_cast<int>(sk->iv_size);
  } else {
    // A cipher that PickCipher knows but that is no stream cipher, such as aes-256-gcm, ends here.
    return Fail(Errorf("{} is not none or a supported stream cipher in ssr", kept.Cipher));
  }
  ssr::obfs::Base ob{o.Server, o.Port, key, iv_size, o.ObfsParam};
  auto obfs = ssr::obfs::PickObfs(o.Obfs, ob);
  if (!obfs) return Fail(Errorf("ssr {} initialize obfs error: {}", addr, obfs.error()));
  ssr::protocol::Base pb{key, obfs->second, o.ProtocolParam};
  auto protocol = ssr::protocol::PickProtocol(o.Protocol, pb);
  if (!protocol) return Fail(Errorf("ssr {} initialize protocol error: {}", addr, protocol.error()));
  auto base = BaseOptionFrom(o.Name, constant::AdapterType::ShadowsocksR, o.UDP, o.Server, o.Port, o.Basic);
  return std::make_shared<ShadowSocksR>(std::move(base), std::move(kept), std::move(*cipher),
                                        std::move(obfs->first), std::move(*protocol));
}

}  // namespace zentra::adapter::outbound
