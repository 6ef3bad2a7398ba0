#pragma once
// Port forwards: a local TCP or UDP address whose traffic always goes to one
// fixed target, optionally through one named proxy; and the in-process entry
// through which the engine's own components open tunnel connections.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "listener/inbound/listener.h"
#include "listener/inbound/packet.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::portforward {

namespace net = common::net;

class Listener {
 public:
  ~Listener() { Close(); }
  std::string Address() const { return l_->Address(); }
  const std::string& RawAddress() const { return addr_; }
  void Close() { l_->Close(); }

 private:
  friend Result<std::unique_ptr<Listener>> New(const std::string&, const std::string&, const std::string&,
                                               constant::Tunnel&, inbound::Additions);
  inbound::TcpListenerPtr l_;
  std::string addr_;
};

Result<std::unique_ptr<Listener>> New(const std::string& addr, const std::string& target, const std::string& proxy,
                                      constant::Tunnel& tunnel, inbound::Additions additions);

class PacketConn {
 public:
  ~PacketConn() { Close(); }
  std::string Address() const { return bound_.String(); }
  const std::string& RawAddress() const { return addr_; }
  void Close();

 private:
  friend Result<std::unique_ptr<PacketConn>> NewUDP(const std::string&, const std::string&, const std::string&,
                                                    constant::Tunnel&, inbound::Additions);
  inbound::PacketSocketPtr socket_;
  std::string addr_;
  net::Addr bound_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

Result<std::unique_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target, const std::string& proxy,
                                           constant::Tunnel& tunnel, inbound::Additions additions);

/// The tunnel the in-process entry uses; null until the engine sets it.
void SetInnerTunnel(constant::Tunnel* tunnel);
/// Whether the tunnel takes the engine's own connections now (a suspended
/// one closes them at once); when it does not, `HandleTcp` fails with
/// "tunnel uninitialized" and the caller dials directly. Unset: always.
void SetInnerAccepts(std::function<bool()> accepts);
/// A connection into the tunnel toward `address` (host:port), type "Inner",
/// process "halvex"; runs on the calling task's executor.
Task<Result<net::ConnPtr>> HandleTcp(const std::string& address, const std::string& proxy);

}  // namespace zentra::listener::portforward
