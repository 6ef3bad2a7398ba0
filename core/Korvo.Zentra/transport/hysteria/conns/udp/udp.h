#pragma once
// Hysteria's UDP carriers under QUIC: one socket whose packets pass through
// an obfuscator, and port hopping (sends go to one of a list of server ports,
// picked anew with a fresh local socket every hop interval; the previous
// socket still receives). Each serves one reader and one writer at a time,
// on the executor it was made on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/contract/conn.h"
#include "transport/hysteria/obfs/obfs.h"

namespace zentra::transport::hysteria::conns::udp {

using common::net::Addr;
using common::net::Deadline;
using common::net::PacketConn;
using common::net::PacketConnPtr;
using common::net::Received;
using common::net::Task;

inline const Error ErrInvalidPortRange{"invalid port range"};
inline const Error ErrInvalidPort{"invalid port"};

/// How the carriers reach the network; made by the caller.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  /// A local UDP socket suited to sending to `remote`.
  virtual Task<Result<PacketConnPtr>> ListenPacket(const Addr& remote) = 0;
  /// Resolves "host:port" to an IP address and port.
  virtual Task<Result<Addr>> RemoteAddr(const std::string& address) = 0;
  /// The deadline of the call this dialer serves: a connection made for it
  /// (handshake and authentication) gives up by then. None by default.
  virtual Deadline Until() const { return {}; }
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

/// "443", "1000-1002,80": ports and ranges (either order), as listed.
Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text);

/// One socket whose packets pass through `obfs`; owns the socket.
class ObfsUDPConn final : public PacketConn {
 public:
  ObfsUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs);
  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override;
  Result<void> Close() override { return orig_->Close(); }
  Addr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetDeadline(Deadline at) override { return orig_->SetDeadline(at); }
  Result<void> SetReadDeadline(Deadline at) override { return orig_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(Deadline at) override { return orig_->SetWriteDeadline(at); }

 private:
  PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::vector<std::byte> read_buf_, write_buf_;
};

struct HopState;

/// Port hopping. Every datagram reads as coming from the server address text
/// the connection was made with, as given, network "udp-hop" (QUIC sees one
/// fixed peer, so the clients that run QUIC over it give the resolved
/// address's text); sends go to the resolved host at the port of the current
/// hop.
class HopPacketConn final : public PacketConn {
 public:
  explicit HopPacketConn(std::shared_ptr<HopState> st) : st_(std::move(st)) {}
  ~HopPacketConn() override;
  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  /// Accepted and ignored.
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

  /// The socket buffer sizes: kept for every later socket, applied to the
  /// previous one too. The current socket's result; nothing when it is not a
  /// system socket (an obfuscated one is not).
  Result<void> SetReadBuffer(int bytes);
  Result<void> SetWriteBuffer(int bytes);
  /// The descriptor of the current socket for socket options, or -1 when it
  /// is not a system socket.
  int NativeHandle() const;

  /// For tests: hops made, and the port sends go to now.
  std::uint64_t Hops() const;
  std::uint16_t CurrentPort() const;
  /// The address every datagram reads as coming from.
  Addr ServerAddr() const;

 private:
  std::shared_ptr<HopState> st_;
};

/// Port hopping to `server` ("host:port", resolved through `dialer`) over
/// the ports of `ports`, hopping every `interval`.
Task<Result<std::unique_ptr<HopPacketConn>>> NewObfsUDPHopClientPacketConn(std::string server, std::string ports,
                                                                          std::chrono::milliseconds interval,
                                                                          obfs::ObfuscatorPtr obfs,
                                                                          PacketDialerPtr dialer);

}  // namespace zentra::transport::hysteria::conns::udp
