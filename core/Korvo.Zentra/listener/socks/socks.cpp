#include "listener/socks/socks.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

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

// One UDP ASSOCIATE, open while its control connection is: the UDP port the
// client said it sends from (0 when it did not say), and the session keys
// of the client's flows it holds, which end with it.
struct Association {
  std::uint16_t port = 0;
  std::vector<std::string> keys;
};
using AssociationPtr = std::shared_ptr<Association>;

// Open associations by the local address a client reached (IP and port) and
// the client's IP, oldest first. Listeners on one port but different IPs
// keep apart; a datagram listener on all addresses of a port serves the
// associations of every IP it covers.
struct Associations {
  std::mutex mu;
  // By port, client IP and local IP.
  std::map<std::tuple<std::uint16_t, netip::Addr, netip::Addr>, std::vector<AssociationPtr>> open;
  // Goes up with every association opened or closed: a reader that looked
  // at the same generation before has its answer still.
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

AssociationPtr Associate(const net::Addr& local, const netip::Addr& client, std::uint16_t port) {
  auto a = std::make_shared<Association>();
  a->port = port;
  auto& t = Table();
  std::lock_guard lock(t.mu);
  t.open[{local.port, client, IPOf(local)}].push_back(a);
  t.generation.fetch_add(1, std::memory_order_release);
  return a;
}

// Closes `a`; the session keys it held.
std::vector<std::string> Dissociate(const net::Addr& local, const netip::Addr& client, const AssociationPtr& a) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.open.find({local.port, client, IPOf(local)});
  if (it != t.open.end()) {
    std::erase(it->second, a);
    if (it->second.empty()) t.open.erase(it);
  }
  t.generation.fetch_add(1, std::memory_order_release);
  return std::move(a->keys);
}

// The open associations of `client` at `listen` (a datagram listener's
// bound address; on all addresses: at any address of its port), in turn;
// `visit` returns true to stop. Under the table's lock.
template <class Visit>
void EachAssociation(Associations& t, const net::Addr& listen, const netip::Addr& client, Visit visit) {
  const auto ip = IPOf(listen);
  if (!ip.IsUnspecified()) {
    if (auto it = t.open.find({listen.port, client, ip}); it != t.open.end())
      for (const auto& a : it->second)
        if (visit(*a)) return;
    return;
  }
  for (auto at = t.open.lower_bound({listen.port, client, netip::Addr{}});
       at != t.open.end() && std::get<0>(at->first) == listen.port && std::get<1>(at->first) == client; ++at)
    for (const auto& a : at->second)
      if (visit(*a)) return;
}

// Whether the flow `key` from `client`:`port` holds an open association at
// `listen`; a flow new to them joins one, so that its session ends with
// that association: the one that named its port, else the oldest that has
// no flow yet (a client opens the association, then sends), else the newest.
bool Admit(const net::Addr& listen, const netip::Addr& client, std::uint16_t port, const std::string& key) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  Association *named = nullptr, *empty = nullptr, *newest = nullptr;
  bool held = false;
  EachAssociation(t, listen, client, [&](Association& a) {
    if (std::ranges::find(a.keys, key) != a.keys.end()) return held = true;
    if (!named && port != 0 && a.port == port) named = &a;
    if (!empty && a.keys.empty()) empty = &a;
    newest = &a;
    return false;
  });
  if (held) return true;
  Association* owner = named ? named : empty ? empty : newest;
  if (!owner) return false;
  owner->keys.push_back(key);
  return true;
}

void EndSessions(constant::Tunnel& tunnel, const std::vector<std::string>& keys) {
  for (const auto& key : keys) tunnel.EndUDPSession(key);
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
      flow->admitted =
          Admit(bound, netip::FromAsio(client.address()).Unmap().WithZone(""), client.port(), flow->flow->key);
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
  auto& t = Table();
  std::lock_guard lock(t.mu);
  bool any = false;
  EachAssociation(t, listen, client, [&](Association&) { return any = true; });
  return any;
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
  AssociationPtr association;
  auto req = co_await socks5::ServerHandshake(*conn, auth, [&](const socks5::ServerRequest& r) {
    if (r.command != socks5::Command::UDPAssociate) return;
    local = conn->LocalAddr();
    ip = IPOf(conn->RemoteAddr());
    // The request's address is where the client will send from; its port,
    // when given, tells that flow apart from the client's others.
    const std::uint16_t port =
        r.target.size() >= 2 ? static_cast<std::uint16_t>(r.target[r.target.size() - 2] << 8 | r.target.back()) : 0;
    association = Associate(local, ip, port);
  });
  if (!req) {
    if (association) EndSessions(tunnel, Dissociate(local, ip, association));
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
    // close knows its further datagrams are dropped; its sessions end with it.
    EndSessions(tunnel, Dissociate(local, ip, association));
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
