#include "adapter/outbound/conn.h"

#include "common/net/socket/tcp_conn.h"
#include "common/net/wrappers.h"
#include "common/netip/addr.h"
#include "common/utils/uuid.h"

namespace zentra::adapter::outbound {
namespace {

std::string HostOf(const std::string& addr) {
  auto split = common::netip::SplitHostPort(addr);
  return split ? split->first : std::string();
}

}  // namespace

std::string conn::RemoteDestination() const {
  const auto remote = inner_->RemoteAddr();
  if (!remote.host.empty()) {
    if (auto ip = common::netip::ParseAddr(remote.host)) return ip->Unmap().String();
    return remote.host;
  }
  return HostOf(adapter_addr_);
}

void conn::AddRef(std::shared_ptr<const void> owner) {
  inner_ = std::make_unique<common::net::RefConn>(std::move(inner_), std::move(owner));
}

packetConn::packetConn(common::net::PacketConnPtr inner, ProxyAdapter& adapter)
    : inner_(std::move(inner)),
      adapter_(adapter),
      chain_{adapter.Name()},
      adapter_name_(adapter.Name()),
      conn_id_(common::utils::UUIDString(common::utils::NewUUIDV4())),
      adapter_addr_(adapter.Addr()) {}

common::net::Addr packetConn::LocalAddr() const {
  auto raw = inner_->LocalAddr();
  raw.network = adapter_name_;
  return raw;
}

std::string packetConn::RemoteDestination() const { return HostOf(adapter_addr_); }

constant::ConnPtr NewConn(const asio::any_io_executor& ex, common::net::ConnPtr c,
                          const constant::ProxyAdapter& adapter) {
  common::buf::ExtendedConnPtr ext;
  if (dynamic_cast<common::net::socket::TcpConn*>(c.get()) != nullptr) {
    ext = common::buf::NewExtendedConn(std::move(c));
  } else {
    ext = common::net::NewDeadlineConn(ex, std::move(c));
  }
  return std::make_unique<conn>(std::move(ext), adapter.Name(), adapter.Addr());
}

constant::PacketConnPtr NewPacketConn(common::net::PacketConnPtr c, ProxyAdapter& adapter) {
  return std::make_unique<packetConn>(std::move(c), adapter);
}

}  // namespace zentra::adapter::outbound
