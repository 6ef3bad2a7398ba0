#pragma once
// The bridge between protocol servers (and the TUN stack) and the tunnel:
// they hand it decoded streams, UDP flows and single datagrams with their
// source and destination; it builds the record, applies the inbound's
// additions and gives everything to the tunnel. Destinations that are
// in-band markers of a carried protocol (multiplex, UDP over TCP, packet
// addresses) go to that protocol's handler from the marker table instead.
//
// A flow's replies may come from any context: they reach the flow's packet
// connection through one `Owned` bridge, and once the flow has ended they
// fail with "writeBack to closed connection".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/net/contract/conn.h"
#include "common/net/packet/packet.h"
#include "common/netip/addr.h"
#include "common/structure/structure.h"
#include "constant/tunnel.h"
#include "listener/inbound/inbound.h"

namespace zentra::listener::bridge {

namespace net = common::net;
using inbound::Additions;

inline const Error ErrAddressInvalid{"address is invalid"};
inline const Error ErrWriteBackClosed{"writeBack to closed connection"};
inline const Error ErrNotSpecialFqdn{"not special fqdn"};

/// The marker hosts of the carried protocols.
inline constexpr std::string_view kMuxDestination = "sp.mux.sing-box.arpa";
inline constexpr std::string_view kLegacyMuxDestination = "v1.mux.cool";
inline constexpr std::string_view kUOTV1Destination = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUOTV2Destination = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kPacketAddrDestination = "sp.packet-addr.v2fly.arpa";

struct BrutalOptions {
  bool Enabled = false;
  std::string Up, Down;
  static const common::structure::FieldTable<BrutalOptions>& Fields();
};

/// The multiplex settings of a server inbound (key "mux-option").
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  static const common::structure::FieldTable<MuxOption>& Fields();
};

/// An address as the protocol servers give it: a domain name or an IP, with
/// a port.
struct Socksaddr {
  std::string Fqdn;
  common::netip::Addr Addr;
  std::uint16_t Port = 0;
  bool IsFqdn() const { return !Fqdn.empty(); }
  bool IsIP() const { return Fqdn.empty() && Addr.IsValid(); }
  /// host:port (IPv6 in brackets); an address that is neither gives "<nil>".
  std::string String() const;
  /// From an engine address: an IP literal host gives an IP (IPv4-mapped
  /// unmapped), anything else a domain.
  static Socksaddr From(const net::Addr& a);
  net::Addr ToAddr(std::string network) const;
};

/// What a protocol server knows of one stream or flow.
struct InboundContext {
  std::string Protocol;
  Socksaddr Source;
  Socksaddr Destination;
};

/// Values a server attaches to one connection: additions of its own (a
/// user's, a sub-protocol's), the address a datagram arrived at, the user
/// its authentication found, and whether it came inside a client's stream
/// (the record's `InsideStream`).
struct ConnContext {
  Additions additions;
  std::optional<net::Addr> in_addr;
  std::string user;
  bool inside_stream = false;
  /// A packet connection whose writes are safe from any thread while it is
  /// read: its replies are written straight from the thread of the session
  /// that has them, and the tunnel may run its sessions beside the reader.
  bool replies_anywhere = false;
};

struct ListenerConfig {
  constant::Tunnel* Tunnel = nullptr;
  constant::Type Type = constant::Type::HTTP;
  inbound::Additions Additions{};
  std::chrono::nanoseconds UDPTimeout{};  // not read
  MuxOption Mux{};
};

/// Writes replies of one datagram: `WriteBackTo(data, source)`.
using PacketWriterPtr = std::shared_ptr<constant::WriteBack>;

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  /// Fails when the multiplex settings cannot be served (Brutal).
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig config);

  const ListenerConfig& Config() const { return config_; }

  /// Hands one stream to the tunnel (or to a marker's handler).
  Task<Result<void>> NewConnection(ConnContext ctx, net::ConnPtr conn, InboundContext m);
  /// Reads one UDP flow until its first read error, each datagram to the
  /// tunnel under the flow's own key. A timeout or the peer closing ends it
  /// without an error.
  Task<Result<void>> NewPacketConnection(ConnContext ctx, net::PacketConnPtr conn, InboundContext m);
  /// One datagram whose replies go through `writer` (asked once);
  /// `writer_local` is the local address of the writer when it has one.
  void NewPacket(ConnContext ctx, std::span<const std::byte> data, net::packet::PutFunc put,
                 const std::function<PacketWriterPtr()>& writer, std::optional<net::Addr> writer_local,
                 InboundContext m);
  void NewError(const Error& err) const;

  /// A stream whose server decoded a SOCKS-form target itself; `additions`
  /// go after the inbound's own.
  Task<void> HandleSocket(std::span<const std::uint8_t> target, net::ConnPtr conn, Additions additions);
  /// Serves a stream whose destination is a marker host.
  Task<Result<void>> ParseSpecialFqdn(ConnContext ctx, net::ConnPtr conn, InboundContext m);

 private:
  explicit ListenerHandler(ListenerConfig c) : config_(std::move(c)) {}
  constant::MetadataPtr Build(constant::NetWork network, const InboundContext& m, const std::optional<net::Addr>& in,
                              const ConnContext& ctx) const;
  ListenerConfig config_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

/// One of the four stream markers.
bool IsSpecialFqdn(std::string_view host);
/// The platform form of a record.
InboundContext ConvertMetadata(const constant::Metadata& m);
/// Whether a flow that ended with `err` ended normally.
bool ShouldIgnorePacketError(const Error& err);
/// The additions of `ctx`, with the authenticated user last.
Additions GetAdditions(const ConnContext& ctx);

/// The marker table: what serves a stream whose destination is a marker
/// host. Each carried protocol replaces its line when it lands; until then
/// its line refuses with an error naming it.
using StreamMarker =
    std::function<Task<Result<void>>(ListenerHandler&, ConnContext, net::ConnPtr, InboundContext)>;
void RegisterStreamMarker(std::string host, StreamMarker serve);
/// Wraps the flow of a packet marker (packet addresses) into a flow whose
/// datagrams carry their own addresses.
using PacketMarker = std::function<Result<net::PacketConnPtr>(net::PacketConnPtr)>;
void RegisterPacketMarker(std::string host, PacketMarker wrap);

/// Dials through the tunnel as the engine's own traffic, for servers that
/// reach their handshake servers that way.
class Dialer {
 public:
  explicit Dialer(std::string proxy) : proxy_(std::move(proxy)) {}
  /// "tcp", "tcp4", "tcp6" only ("unsupported network %s").
  Task<Result<net::ConnPtr>> DialContext(std::string_view network, const std::string& address) const;
  /// Always "unsupported ListenPacket".
  Result<void> ListenPacket(const std::string& address) const;

 private:
  std::string proxy_;
};

}  // namespace zentra::listener::bridge
