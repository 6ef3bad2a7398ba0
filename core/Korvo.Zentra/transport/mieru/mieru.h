#pragma once
// A mieru client over its TCP transport (our notes: protocols/mieru.md): a
// profile, a replaceable socket dialer, start and stop, and sessions that
// carry one proxied stream or one UDP association each. Keys come from the
// user's password and the time; every segment is sealed with AES-256-GCM.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/net/contract/conn.h"
#include "common/net/packet/packet.h"
#include "context/context.h"

namespace zentra::transport::mieru {

using Bytes = std::vector<std::uint8_t>;
using common::net::Task;

/// One port binding of the server endpoint: a port, or a range's text.
struct PortBinding {
  std::optional<int> port;
  std::string port_range;
  std::string protocol = "TCP";
};

struct ServerEndpoint {
  std::string ip_address;   // set when the server is an IP literal
  std::string domain_name;  // otherwise
  std::vector<PortBinding> bindings;
};

/// Opens a TCP stream to "host:port".
using SocketDialer = std::function<Task<Result<common::net::ConnPtr>>(const context::Context&, std::string)>;

struct Profile {
  std::string name;
  std::string user;
  std::string password;
  ServerEndpoint server;
  std::optional<int> multiplexing;  // 0 to 4
  std::optional<int> handshake;     // 0 to 2: default, standard, no wait
  SocketDialer dialer;
};

/// The handshake mode whose sessions send data before the server answered.
inline constexpr int kHandshakeNoWait = 2;
/// The multiplexing levels, in the order of their names.
inline constexpr int kMultiplexingDefault = 0, kMultiplexingOff = 1, kMultiplexingLow = 2, kMultiplexingMiddle = 3,
                     kMultiplexingHigh = 4;

class Underlay;

/// The 32-byte key of `user` at Unix time `unix_seconds` (rounded to the minute).
Bytes DeriveKey(const std::string& user, const std::string& password, std::int64_t unix_seconds);

class Client {
 public:
  Result<void> Store(Profile p);
  Result<Profile> Load() const;
  Result<void> Start();
  Result<void> Stop();
  bool IsRunning() const;

  /// A stream to `host`:`port` (a host name, or an IP address of 4 or 16 bytes).
  Task<Result<common::net::ConnPtr>> DialStream(const context::Context& ctx, const std::string& host,
                                                std::span<const std::uint8_t> ip, std::uint16_t port);
  /// A UDP association to `to`: a stream in which every datagram is framed.
  Task<Result<common::net::ConnPtr>> DialUDP(const context::Context& ctx, const common::net::Addr& to);

 private:
  Task<Result<common::net::ConnPtr>> Open(const context::Context& ctx, Bytes request);
  mutable std::mutex mu_;
  std::optional<Profile> profile_;
  bool running_ = false;
  // Connections whose sessions may be shared (levels above "off").
  std::vector<std::weak_ptr<Underlay>> underlays_;
};

/// The datagram view of a UDP association stream.
common::net::packet::EnhancePacketConnPtr NewUDPAssociate(common::net::ConnPtr stream, common::net::Addr to);

/// Sealing and opening of one direction's segments (exposed for the test
/// server, which speaks the other end).
class Sealer {
 public:
  explicit Sealer(Bytes key);
  /// One segment: nonce first in a direction's first segment.
  Bytes Segment(std::span<const std::uint8_t> metadata, std::span<const std::uint8_t> payload,
                std::size_t prefix, std::size_t suffix);

 private:
  Bytes key_, nonce_;
  bool sent_nonce_ = false;
};

class Opener {
 public:
  explicit Opener(Bytes key) : key_(std::move(key)) {}
  /// Reads one segment: its metadata (32 bytes) and payload.
  Task<Result<std::pair<Bytes, Bytes>>> Next(common::net::Conn& c);

 private:
  Bytes key_, nonce_;
};

/// Metadata of the session kinds (open, close) and of the data kinds.
Bytes SessionMetadata(std::uint8_t type, std::uint32_t session, std::uint32_t seq, std::uint8_t status,
                      std::size_t payload_len, std::size_t suffix);
Bytes DataMetadata(std::uint8_t type, std::uint32_t session, std::uint32_t seq, std::size_t prefix,
                   std::size_t payload_len, std::size_t suffix);

inline constexpr std::uint8_t kOpenRequest = 2, kOpenResponse = 3, kCloseRequest = 4, kCloseResponse = 5,
                              kClientData = 6, kServerData = 7;

}  // namespace zentra::transport::mieru
