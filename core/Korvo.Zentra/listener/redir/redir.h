#pragma once
// The redirect inbound: TCP connections that the packet filter (nat rules)
// sent to a local port, each with the destination its client asked for
// recovered from the NAT state, handed to the tunnel as "Redir".
//
// The NAT lookup has two forms: on Linux the conntrack answer of the accepted
// socket (SO_ORIGINAL_DST, IP6T_SO_ORIGINAL_DST); on macOS the packet
// filter's NAT lookup request on "/dev/pf". A connection without NAT state is
// closed without a reply.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "listener/inbound/inbound.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::redir {

namespace net = common::net;

/// Finds the destination before redirection of an accepted connection.
class NatLookup {
 public:
  virtual ~NatLookup() = default;
  virtual Result<transport::socks5::Addr> Lookup(int fd, const net::Addr& peer, const net::Addr& local) const = 0;
};

/// The Linux form. An answer equal to the socket's own address is no
/// redirect (conntrack answers every connection it tracks).
class ConntrackLookup final : public NatLookup {
 public:
  Result<transport::socks5::Addr> Lookup(int fd, const net::Addr& peer, const net::Addr& local) const override;
};

/// The 84-byte NAT lookup request of the packet-filter device for a TCP
/// connection from `peer` to `local` (IPv4 family, outbound direction).
std::array<std::uint8_t, 84> PfNatLookRequest(const net::Addr& peer, const net::Addr& local);
/// The packet filter's NAT lookup request number.
inline constexpr unsigned long kDIOCNATLOOK = 0xC0544417;

/// The macOS form: opens `device` read-only, sends the request with
/// `ioctl` and reads the translated destination (always IPv4).
class PfLookup final : public NatLookup {
 public:
  using Ioctl = std::function<int(int fd, unsigned long request, void* arg)>;
  explicit PfLookup(std::string device = "/dev/pf", Ioctl ioctl = {});
  Result<transport::socks5::Addr> Lookup(int fd, const net::Addr& peer, const net::Addr& local) const override;

 private:
  std::string device_;
  Ioctl ioctl_;
};

/// This platform's form.
const NatLookup& PlatformNatLookup();

class Listener {
 public:
  ~Listener() { Close(); }
  std::string Address() const { return l_->Address(); }
  const std::string& RawAddress() const { return addr_; }
  void Close() { l_->Close(); }

 private:
  friend Result<std::unique_ptr<Listener>> New(const std::string&, constant::Tunnel&, inbound::Additions,
                                               const NatLookup*);
  inbound::TcpListenerPtr l_;
  std::string addr_;
};
using ListenerPtr = std::unique_ptr<Listener>;

/// Listens on `address` (a plain socket). Without additions its records
/// carry the in-name "DEFAULT-REDIR". `lookup` defaults to the platform's.
Result<ListenerPtr> New(const std::string& address, constant::Tunnel& tunnel, inbound::Additions additions,
                        const NatLookup* lookup = nullptr);

}  // namespace zentra::listener::redir
