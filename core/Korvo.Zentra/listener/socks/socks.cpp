#include "listener/socks/socks.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include <sys/socket.h>

#include "common/coro/io_pool.h"
#include "common/netip/asio.h"
#include "common/pool/buffer_pool.h"
#include "common/strings/utf8.h"
#include "listener/inbound/packet.h"
#include "log/log.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::socks {
namespace socks4 = transport::socks4;
namespace socks5 = transport::socks5;
namespace netip = common::netip;
namespace {

// Open associations by the local address a client reached (IP and port) and
// the client's IP. Listeners on one port but different IPs keep apart; a
// datagram listener on all addresses of a port serves the associations of
// every IP it covers.
struct Associations {
  std::mutex mu;
  std::map<std::tuple<std::uint16_t, netip::Addr, netip::Addr>, int> count;  // port, client, local IP
  // Goes up with every change of `count`: a reader that looked at the same
  // generation before has its answer still.
  std::atomic<std::uint64_t> generation{1};
};
Associations& Table() {
  static Associations t;
  return t;
}

netip::Addr IPOf(const net::Addr& a) {
  auto ip = netip::ParseAddr(a.host);
  return ip ? ip->Unmap().WithZone("") : netip::Addr{};
}

void Associate(const net::Addr& local, const netip::Addr& client, int delta) {
  const std::tuple key{local.port, client, IPOf(local)};
  auto& t = Table();
  std::lock_guard lock(t.mu);
  auto& n = t.count[key];
  n += delta;
  if (n <= 0) t.count.erase(key);
  t.generation.fetch_add(1, std::memory_order_release);
}

// The generation of the table now; read before the table itself, so an
// answer checked at this generation holds for as long as it stays.
std::uint64_t Generation() { return Table().generation.load(std::memory_order_acquire); }

// One SOCKS5 datagram held for the tunnel; replies carry the SOCKS5 header.
class Packet final : public inbound::PooledPacket {
 public:
  using PooledPacket::PooledPacket;
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net::Addr& from) override {
    auto addr = socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return Fail(socks5::ErrAddressInvalid);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    auto packet = socks5::EncodeUDPPacket(*addr, bytes);
    if (!packet) co_return Fail(packet.error());
    auto sent = co_await SendToClient(std::as_bytes(std::span(*packet)));
    if (!sent) co_return Fail(sent.error());
    co_return packet->size();
  }
};

// Runs on the socket's own context. A client's datagrams mostly go to one
// destination: its record is made once per client and destination and
// copied, and whether it holds an association is looked up again only when
// some association opened or closed since.
Task<void> ReadLoop(inbound::PacketSocketPtr s, std::shared_ptr<std::atomic<bool>> closed, constant::Tunnel* tunnel,
                    Additions additions) {
  const net::Addr bound = s->LocalAddr();
  inbound::FlowMemo memo;
  co_await inbound::ReadPackets(s, std::move(closed), *tunnel, [&](common::pool::Buffer buf, std::size_t n,
                                                          const asio::ip::udp::endpoint& client) {
    auto [flow, known] = memo.Find(s, client);
    if (const auto now = Generation(); !known || flow->generation != now) {
      flow->generation = now;
      flow->admitted = Associated(bound, netip::FromAsio(client.address()).Unmap().WithZone(""));
    }
    if (!flow->admitted) {
      (void)common::pool::Put(buf);
      return;
    }
    auto view = std::span(reinterpret_cast<const std::uint8_t*>(buf.data), n);
    auto decoded = socks5::DecodeUDPPacketInPlace(view);
    if (!decoded) {
      (void)common::pool::Put(buf);
      return;
    }
    const auto& target = decoded->first;
    if (!known || !std::ranges::equal(flow->target, target)) {
      flow->target.assign(target.begin(), target.end());
      flow->base = *inbound::NewPacket(target, flow->flow->from, bound, constant::Type::SOCKS5, additions);
    }
    inbound::HandOn(*tunnel, std::make_shared<Packet>(flow->flow, buf, std::as_bytes(decoded->second), flow->base));
  });
}

}  // namespace

bool Associated(const net::Addr& listen, const netip::Addr& client) {
  const auto ip = IPOf(listen);
  auto& t = Table();
  std::lock_guard lock(t.mu);
  if (!ip.IsUnspecified()) return t.count.contains({listen.port, client, ip});
  auto at = t.count.lower_bound({listen.port, client, netip::Addr{}});
  return at != t.count.end() && std::get<0>(at->first) == listen.port && std::get<1>(at->first) == client;
}

Task<void> HandleSocks(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store, AdditionsPtr additions) {
  auto bc = net::NewBufferedConn(std::move(conn));
  auto first = co_await bc->Peek(1);
  if (first.bytes.empty()) {
    bc->Close();
    co_return;
  }
  switch (static_cast<std::uint8_t>(first.bytes[0])) {
    case 4: co_await HandleSocks4(std::move(bc), tunnel, std::move(store), std::move(additions)); break;
    case 5: co_await HandleSocks5(std::move(bc), tunnel, std::move(store), std::move(additions)); break;
    default: bc->Close();
  }
}

Task<void> HandleSocks4(std::unique_ptr<net::BufferedConn> conn, constant::Tunnel& tunnel, AuthStorePtr store,
                        AdditionsPtr additions) {
  auto auth = store ? store->Authenticator() : nullptr;
  auto req = co_await socks4::ServerHandshake(*conn, auth);
  if (!req) {
    conn->Close();
    co_return;
  }
  inbound::EndHandshakeTimer(*conn);
  auto target = socks5::ParseAddr(req->target);
  if (!target) {
    conn->Close();
    co_return;
  }
  auto meta = inbound::NewSocket(*target, *conn, constant::Type::SOCKS4, inbound::AdditionsOf(additions));
  // The user comes after the listener's additions, without a copy of them.
  meta->InUser = common::strings::ValidUTF8(std::move(req->user));
  co_await tunnel.HandleTCPConn(std::move(conn), std::move(meta));
}

Task<void> HandleSocks5(std::unique_ptr<net::BufferedConn> conn, constant::Tunnel& tunnel, AuthStorePtr store,
                        AdditionsPtr additions) {
  auto auth = store ? store->Authenticator() : nullptr;
  net::Addr local;  // both ends are read only for an association
  netip::Addr ip;
  // The association opens before the reply: the client's first datagram may
  // reach the UDP listener, on another I/O thread, as soon as it reads it.
  bool associated = false;
  auto req = co_await socks5::ServerHandshake(*conn, auth, [&](const socks5::ServerRequest& r) {
    if (r.command != socks5::Command::UDPAssociate) return;
    local = conn->LocalAddr();
    ip = IPOf(conn->RemoteAddr());
    Associate(local, ip, 1);
    associated = true;
  });
  if (!req) {
    if (associated) Associate(local, ip, -1);
    conn->Close();
    co_return;
  }
  inbound::EndHandshakeTimer(*conn);
  if (req->command == socks5::Command::UDPAssociate) {
    std::array<std::byte, 512> sink{};
    for (;;) {
      auto n = co_await conn->Read(sink);
      if (!n) break;
    }
    // The association ends before the close, so that a client that sees the
    // close knows its further datagrams are dropped.
    Associate(local, ip, -1);
    conn->Close();
    co_return;
  }
  auto meta = inbound::NewSocket(req->target, *conn, constant::Type::SOCKS5, inbound::AdditionsOf(additions));
  meta->InUser = common::strings::ValidUTF8(std::move(req->user));
  co_await tunnel.HandleTCPConn(std::move(conn), std::move(meta));
}

Result<inbound::ProxyListenerPtr> NewWithConfig(const inbound::AuthServer& settings, constant::Tunnel& tunnel,
                                                Additions additions) {
  return inbound::NewProxyListener(settings, tunnel, std::move(additions), "DEFAULT-SOCKS", HandleSocks);
}

void UDPListener::Close() {
  if (closed_->exchange(true)) return;
  socket_->Close();
}

Result<UDPListenerPtr> NewUDP(const std::string& addr, constant::Tunnel& tunnel, Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")};
  auto& io = inbound::PacketContext();
  auto s = inbound::ListenPacketContext("udp", addr, &io);
  if (!s) return Fail(s.error());
  int on = 1;
  if (::setsockopt((*s)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    log::Warnln("Failed to Reuse UDP Address: {}", Error::FromCode(std::error_code(errno, std::generic_category())));
  }
  auto out = std::unique_ptr<UDPListener>(new UDPListener());
  out->socket_ = std::make_shared<inbound::PacketSocket>(std::move(*s));
  out->addr_ = addr;
  out->bound_ = out->socket_->LocalAddr();
  asio::co_spawn(io, ReadLoop(out->socket_, out->closed_, &tunnel, std::move(additions)), asio::detached);
  return out;
}

}  // namespace zentra::listener::socks
