/*
 * Wraps raw connections into the stream and packet forms that adapters hand out. The factories
 * first add deadline support where the transport lacks it, then attach the adapter's name and
 * server address. The wrappers answer questions about chain and destination from those copies,
 * while reads and writes go to the inner connection. Extra owners are added by wrapping the inner
 * connection again.
 */
#include "adapter/outbound/conn.h"

#include "common/net/deadline/pipe.h"
#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include "common/net/wrappers.h"
#include "common/netip/addr.h"
#include "common/utils/uuid.h"

namespace zentra::adapter::outbound {
namespace {

// Text that does not split, such as the empty address of an adapter without a server, gives an
// empty host.
std::string HostOf(const std::string& addr) {
  auto split = common::netip::SplitHostPort(addr);
  return split ? split->first : std::string();
}

}  // namespace

std::string conn::RemoteDestination() const {
  auto remote = inner_->RemoteAddr();
  if (!remote.host.empty()) {
    // A socket's IPv4 text is already the address's own text.
    if (std::array<std::uint8_t, 4> b; common::netip::ReadPlainIPv4(remote.host, b)) return std::move(remote.host);
    if (auto ip = common::netip::ParseAddr(remote.host)) return ip->Unmap().String();
    return remote.host;
  }
  return HostOf(adapter_addr_);
}

// Each call adds one layer around the previous inner connection, so several owners can be held at
// once.
void conn::AddRef(std::shared_ptr<const void> owner) {
  inner_ = std::make_unique<common::net::RefConn>(std::move(inner_), std::move(owner));
}

// The parameter is empty once moved, so the later initialisers read the member instead. That works
// because adapter_ is declared before the fields built from it.
packetConn::packetConn(common::net::EnhancePacketConnPtr inner, std::shared_ptr<ProxyAdapter> adapter)
    : ForwardConn(std::move(inner)),
      adapter_(std::move(adapter)),
      chain_{adapter_->Name()},
      adapter_name_(adapter_->Name()),
      conn_id_(common::utils::UUIDString(common::utils::NewUUIDV4())),
      adapter_addr_(adapter_->Addr()) {}

void packetConn::AddRef(std::shared_ptr<const void> owner) {
  inner_ = common::net::NewRefPacketConn(std::move(inner_), std::move(owner));
}

common::net::Addr packetConn::LocalAddr() const {
  auto raw = inner_->LocalAddr();
  raw.network = adapter_name_;
  return raw;
}

std::string packetConn::RemoteDestination() const { return HostOf(adapter_addr_); }

constant::ConnPtr NewConn(const asio::any_io_executor& ex, common::net::ConnPtr c,
                          const constant::ProxyAdapter& adapter) {
  common::buf::ExtendedConnPtr ext;
  // Sockets and in-memory pipes keep deadlines themselves.
  if (dynamic_cast<common::net::socket::TcpConn*>(c.get()) != nullptr || common::net::deadline::IsPipe(c.get())) {
    ext = common::buf::NewExtendedConn(std::move(c));
  } else {
    ext = common::net::NewDeadlineConn(ex, std::move(c));
  }
  return std::make_unique<conn>(std::move(ext), adapter.Name(), adapter.Addr());
}

namespace {

// The adapter as a shared owner: its own when it is held by one, else a
// non-owning handle (an adapter outside shared ownership must outlive its
// connections).
std::shared_ptr<ProxyAdapter> SharedAdapter(ProxyAdapter& adapter) {
  if (auto self = adapter.weak_from_this().lock()) return self;
  // This aliasing form points at the adapter with no control block: it tests as non-null but frees
  // nothing and keeps nothing alive.
  return std::shared_ptr<ProxyAdapter>(std::shared_ptr<void>(), &adapter);
}

}  // namespace

constant::PacketConnPtr NewPacketConn(const asio::any_io_executor& ex, common::net::PacketConnPtr c,
                                      ProxyAdapter& adapter) {
  // The kind of connection must be checked before the move on the next line, which leaves `c`
  // null.
  const bool socket = dynamic_cast<common::net::socket::UdpConn*>(c.get()) != nullptr;
  auto enhanced = common::net::NewEnhancePacketConn(std::move(c));
  if (!socket) enhanced = common::net::NewDeadlineEnhancePacketConn(ex, std::move(enhanced));
  return std::make_unique<packetConn>(std::move(enhanced), SharedAdapter(adapter));
}

constant::PacketConnPtr NewPacketConn(common::net::PacketConnPtr c, ProxyAdapter& adapter) {
  return std::make_unique<packetConn>(common::net::NewEnhancePacketConn(std::move(c)), SharedAdapter(adapter));
}

}  // namespace zentra::adapter::outbound
