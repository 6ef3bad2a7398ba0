#pragma once
// The SOCKS4/SOCKS5 inbound: per-connection handlers, the listener, and the
// datagram listener that relays SOCKS5 UDP for open associations.

#include <atomic>
#include <memory>
#include <string>

#include "common/net/buffered_conn.h"
#include "listener/inbound/listener.h"
#include "listener/inbound/packet.h"

namespace zentra::listener::socks {

namespace net = common::net;
using inbound::Additions;
using inbound::AdditionsPtr;
using component::auth::AuthStorePtr;

/// Peeks the first byte: 4 or 5 picks the handler, anything else closes.
Task<void> HandleSocks(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store, AdditionsPtr additions);
/// One SOCKS4 client on a buffered connection whose first byte is unread.
Task<void> HandleSocks4(std::unique_ptr<net::BufferedConn> conn, constant::Tunnel& tunnel, AuthStorePtr store,
                        AdditionsPtr additions);
/// One SOCKS5 client; UDP ASSOCIATE holds the association while it lives.
Task<void> HandleSocks5(std::unique_ptr<net::BufferedConn> conn, constant::Tunnel& tunnel, AuthStorePtr store,
                        AdditionsPtr additions);

/// The SOCKS TCP listener ("DEFAULT-SOCKS" by default).
Result<inbound::ProxyListenerPtr> NewWithConfig(const inbound::AuthServer& settings, constant::Tunnel& tunnel,
                                                Additions additions);

/// Whether `client` holds an open UDP ASSOCIATE at `listen`, a datagram
/// listener's bound address (on all addresses: at any address of its port).
bool Associated(const net::Addr& listen, const common::netip::Addr& client);

class UDPListener {
 public:
  ~UDPListener() { Close(); }
  std::string Address() const { return bound_.String(); }
  const std::string& RawAddress() const { return addr_; }
  void Close();

 private:
  friend Result<std::unique_ptr<UDPListener>> NewUDP(const std::string&, constant::Tunnel&, Additions);
  inbound::PacketSocketPtr socket_;
  std::string addr_;
  net::Addr bound_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
using UDPListenerPtr = std::unique_ptr<UDPListener>;

/// Opens the datagram socket on `addr` and relays every datagram from an
/// associated client to the tunnel.
Result<UDPListenerPtr> NewUDP(const std::string& addr, constant::Tunnel& tunnel, Additions additions);

}  // namespace zentra::listener::socks
