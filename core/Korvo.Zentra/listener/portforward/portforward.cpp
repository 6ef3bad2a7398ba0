#include "listener/portforward/portforward.h"

#include "common/coro/io_pool.h"
#include "common/net/deadline/pipe.h"
#include "common/pool/buffer_pool.h"
#include "listener/inbound/packet.h"
#include "listener/reality/reality.h"
#include "log/log.h"
#include "common/xsync/atomic_shared.h"

namespace zentra::listener::portforward {
namespace socks5 = transport::socks5;
namespace {

inbound::Additions ForwardAdditions(const std::string& proxy, inbound::Additions given) {
  inbound::Additions out;
  if (!proxy.empty()) out.push_back(inbound::WithSpecialProxy(proxy));
  for (auto& a : given) out.push_back(std::move(a));
  return out;
}

// Whether forwarding `c` to `target` would dial the very address the client
// reached: the forward would accept its own connection, and so on for ever.
bool TargetsItself(const net::Conn& c, const socks5::Addr& target) {
  const auto to = socks5::UDPAddr(target);  // IP targets only; names resolve later
  if (!to) return false;
  const auto local = c.LocalAddr();
  auto a = common::netip::ParseAddr(local.host);
  auto b = common::netip::ParseAddr(to->host);
  return a && b && local.port == to->port && a->Unmap() == b->Unmap();
}

Task<void> ServeOne(net::ConnPtr c, socks5::Addr target, constant::Tunnel* tunnel, inbound::Additions additions) {
  if (TargetsItself(*c, target)) {
    log::Warnln("[TUNNEL] {} forwards to its own address: connection closed", socks5::AddrString(target));
    c->Close();
    co_return;
  }
  auto meta = inbound::NewSocket(target, *c, constant::Type::TUNNEL, additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(meta));
}

// The client only ever talks to the one target, so replies go back as they
// are, whatever their source.
class Packet final : public inbound::PooledPacket {
 public:
  using PooledPacket::PooledPacket;
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net::Addr&) override {
    return SendToClient(data);
  }
};

// Runs on the socket's own context. Every datagram from one client makes the
// same record, so it is made once per client and copied.
Task<void> ReadLoop(inbound::PacketSocketPtr s, std::shared_ptr<std::atomic<bool>> closed, socks5::Addr target,
                    constant::Tunnel* tunnel, inbound::Additions additions) {
  inbound::FlowMemo memo;
  co_await inbound::ReadPackets(s, std::move(closed), *tunnel, [&](common::pool::Buffer buf, std::size_t n,
                                                          const asio::ip::udp::endpoint& client) {
    auto [flow, known] = memo.Find(s, client);
    if (!known)
      flow->base = *inbound::NewPacket(target, flow->flow->from, s->LocalAddr(), constant::Type::TUNNEL, additions);
    inbound::HandOn(*tunnel, std::make_shared<Packet>(flow->flow, buf, buf.Bytes().first(n), flow->base));
  });
}

std::atomic<constant::Tunnel*> g_inner{nullptr};
zentra::common::xsync::AtomicShared<const std::function<bool()>> g_inner_accepts;

}  // namespace

Result<std::unique_ptr<Listener>> New(const std::string& addr, const std::string& target, const std::string& proxy,
                                      constant::Tunnel& tunnel, inbound::Additions additions) {
  auto l = inbound::ListenContext("tcp", addr);
  if (!l) return Fail(l.error());
  auto t = socks5::ParseAddr(target);
  if (!t) {
    (*l)->Close();
    return Fail(Errorf("invalid target address {}", target));
  }
  auto add = ForwardAdditions(proxy, std::move(additions));
  auto out = std::unique_ptr<Listener>(new Listener());
  out->l_ = *l;
  out->addr_ = addr;
  auto* tp = &tunnel;
  inbound::StartAcceptLoop(*l, [tp, tt = *t, add](net::ConnPtr c) { return ServeOne(std::move(c), tt, tp, add); });
  return out;
}

void PacketConn::Close() {
  if (closed_->exchange(true)) return;
  socket_->Close();
}

Result<std::unique_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target, const std::string& proxy,
                                           constant::Tunnel& tunnel, inbound::Additions additions) {
  auto& io = inbound::PacketContext();
  auto s = inbound::ListenPacketPlain(addr, &io);
  if (!s) return Fail(s.error());
  auto t = socks5::ParseAddr(target);
  if (!t) return Fail(Errorf("invalid target address {}", target));  // the socket closes on its way out
  auto out = std::unique_ptr<PacketConn>(new PacketConn());
  out->socket_ = std::make_shared<inbound::PacketSocket>(std::move(*s));
  out->addr_ = addr;
  out->bound_ = out->socket_->LocalAddr();
  auto add = ForwardAdditions(proxy, std::move(additions));
  asio::co_spawn(io, ReadLoop(out->socket_, out->closed_, *t, &tunnel, std::move(add)), asio::detached);
  return out;
}

void SetInnerTunnel(constant::Tunnel* tunnel) { g_inner.store(tunnel); }

void SetInnerAccepts(std::function<bool()> accepts) {
  g_inner_accepts.store(accepts ? std::make_shared<const std::function<bool()>>(std::move(accepts)) : nullptr);
}

Task<Result<net::ConnPtr>> HandleTcp(const std::string& address, const std::string& proxy) {
  auto* tunnel = g_inner.load();
  // A tunnel that does not take the engine's own connections yet is one the
  // engine has not set up.
  const auto accepts = g_inner_accepts.load();
  if (tunnel == nullptr || (accepts && !(*accepts)())) co_return Fail(Error("tunnel uninitialized"));
  co_return co_await reality::DialInner(*tunnel, address, proxy);
}

}  // namespace zentra::listener::portforward
