#pragma once
// The VLESS header: the request (version, user id, add-ons, command,
// destination) leaves with the first payload; the two-byte response is
// consumed before the first data read. UDP over one stream is a 16-bit
// length before each datagram.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/conn.h"
#include "common/net/contract/conn.h"
#include "common/net/contract/forward_conn.h"

namespace zentra::transport::vless {

namespace net = common::net;
using net::Task;

inline constexpr std::string_view kXRV = "xtls-rprx-vision";
inline const Error ErrUnexpectedVersion{"unexpected response version"};

enum Command : std::uint8_t { kCommandTCP = 1, kCommandUDP = 2, kCommandMux = 3 };
enum AddrType : std::uint8_t { kAtypIPv4 = 1, kAtypDomain = 2, kAtypIPv6 = 3 };

struct Addons {
  std::string Flow;
};

struct Client {
  std::array<std::uint8_t, 16> uuid{};
  std::optional<Addons> addons;
};

/// The client of a user id text: a UUID as it stands, any other text its
/// name-based UUID.
Result<Client> NewClient(std::string_view uuid, std::optional<Addons> addons);

struct DstAddr {
  bool UDP = false;
  std::uint8_t AddrType = kAtypIPv4;
  std::vector<std::uint8_t> Addr;  ///< 4 or 16 bytes, or a length byte and the name
  std::uint16_t Port = 0;
  bool Mux = false;
};

/// The encoded add-ons message (empty without a flow).
std::vector<std::uint8_t> EncodeAddons(const std::optional<Addons>& addons);
/// The request header for `dst`, followed by `payload`.
std::vector<std::uint8_t> Request(const Client& client, const DstAddr& dst, std::span<const std::byte> payload);

/// A VLESS stream over a carrier (owned).
class Conn final : public common::buf::ConnWrapper, public net::HandshakeWaiter {
 public:
  Conn(net::ConnPtr carrier, Client client, DstAddr dst)
      : ConnWrapper(std::move(carrier)), client_(std::move(client)), dst_(std::move(dst)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> b) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override;
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  /// A relay hands its first bytes to the first write, with the request.
  bool NeedHandshake() const override { return !sent_; }

 private:
  Task<Result<void>> RecvResponse();

  Client client_;
  DstAddr dst_;
  bool received_ = false;
  bool sent_ = false;
};

/// The VLESS stream; with the Vision flow, Vision over it.
Result<net::ConnPtr> NewConn(net::ConnPtr carrier, const Client& client, const DstAddr& dst);

/// Datagrams of one destination over a VLESS stream opened for UDP.
class PacketConn final : public net::ForwardConn<net::PacketConn> {
 public:
  PacketConn(net::ConnPtr conn, net::Addr remote) : ForwardConn(std::move(conn)), r_addr_(std::move(remote)) {}

  /// A datagram longer than 65535 bytes cannot be framed: "packet too large".
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override;
  /// A datagram longer than `into` is dropped (the stream stays in step) and
  /// fails with the short-buffer error.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override;

 private:
  net::Addr r_addr_;
};

// --- Server ---

/// What a request header asks for, as a server reads it.
struct ServerRequest {
  std::array<std::uint8_t, 16> uuid{};
  Addons addons;
  std::uint8_t command = kCommandTCP;
  std::string host;  ///< an IP literal or a domain; empty for command 3
  std::uint16_t port = 0;
};

/// Decodes the add-ons message (field 1 the flow, field 2 the seed; other
/// fields are skipped).
Result<Addons> DecodeAddons(std::span<const std::uint8_t> b);

/// Reads one request header, no byte beyond it: version 0 only ("unknown
/// version: %d"), then user id, add-ons, command and (but for command 3) the
/// destination, whose reader is the VMess one.
Task<Result<ServerRequest>> ReadRequest(net::Conn& r);

/// The server's stream: the two-byte response rides in front of the first
/// write.
class ServerConn final : public common::buf::ConnWrapper {
 public:
  explicit ServerConn(net::ConnPtr inner) : ConnWrapper(std::move(inner)) {}
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return inner().Read(b); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }

 private:
  bool response_written_ = false;
};

}  // namespace zentra::transport::vless
