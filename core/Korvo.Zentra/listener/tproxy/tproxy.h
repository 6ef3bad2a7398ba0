#pragma once
// The transparent-proxy inbound (TPROXY on Linux): TCP on a transparent
// listener, whose accepted sockets carry the client's real destination as
// their local address; UDP on a transparent socket that reports each
// datagram's original destination, with replies sent from a transparent
// socket bound to that destination, so the client sees the answer come from
// where it sent. Records are of type "TProxy". On macOS both refuse to
// start ("not supported on current platform").

#include <atomic>
#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "listener/inbound/inbound.h"

namespace zentra::listener::tproxy {

namespace net = common::net;

class Listener {
 public:
  ~Listener() { Close(); }
  std::string Address() const { return l_->Address(); }
  const std::string& RawAddress() const { return addr_; }
  void Close() { l_->Close(); }

 private:
  friend Result<std::unique_ptr<Listener>> New(const std::string&, constant::Tunnel&, inbound::Additions);
  inbound::TcpListenerPtr l_;
  std::string addr_;
};
using ListenerPtr = std::unique_ptr<Listener>;

class UDPListener {
 public:
  ~UDPListener() { Close(); }
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  void Close();

  struct State;

 private:
  friend Result<std::unique_ptr<UDPListener>> NewUDP(const std::string&, constant::Tunnel&, inbound::Additions);
  std::shared_ptr<State> state_;
  std::string addr_;
};
using UDPListenerPtr = std::unique_ptr<UDPListener>;

/// The macOS form of both (compiled everywhere, so that it is tested): binds
/// `address` and lets it go, then fails with "not supported on current
/// platform"; a bind failure is returned instead.
Result<void> RefuseTcp(const std::string& address);
Result<void> RefuseUdp(const std::string& address);

/// Without additions the records carry the in-name "DEFAULT-TPROXY".
Result<ListenerPtr> New(const std::string& address, constant::Tunnel& tunnel, inbound::Additions additions);
Result<UDPListenerPtr> NewUDP(const std::string& address, constant::Tunnel& tunnel, inbound::Additions additions);

}  // namespace zentra::listener::tproxy
