#pragma once
// ShadowTLS versions 1, 2 and 3: a client that runs a real TLS handshake
// with a web server through our server and then carries its own stream, and
// the server that relays that handshake and hands authenticated clients to
// the data service. Everything else is relayed to the handshake server, so a
// prober sees the real site.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/contract/conn.h"
#include "context/context.h"

namespace zentra::transport::sing_shadowtls {

namespace net = common::net;
using net::Task;

/// Makes the session ID of a hello from the hello as serialised with a
/// session ID whose last 4 bytes are zero; returns the 32 bytes to send.
using SessionIDGenerator = std::function<std::string(std::string_view hello)>;

/// Runs a TLS client handshake over `conn` (a view of the real connection
/// that this package owns), calling `generator` for the session ID when one
/// is given; returns the finished TLS connection.
using TLSHandshakeFunc = std::function<Task<Result<net::ConnPtr>>(const context::Context& ctx, net::ConnPtr conn,
                                                                   SessionIDGenerator generator)>;

struct ClientConfig {
  int version = 2;
  std::string password;
  TLSHandshakeFunc handshake;
  /// The Host of the request a version 3 client sends over a session whose
  /// server could not prove it knows the password.
  std::string host;
};

class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  /// Runs the ShadowTLS handshake over `conn`; the stream to the data service.
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, net::ConnPtr conn) const;

 private:
  ClientConfig config_;
};

/// A client for `config`; fails with "unknown protocol version: N" for a
/// version other than 1 to 3.
Result<std::shared_ptr<Client>> NewClient(ClientConfig config);

/// Dials a handshake server (through the tunnel, in the inbound).
using HandshakeDialer = std::function<Task<Result<net::ConnPtr>>(const context::Context& ctx, std::string address)>;

/// Where a handshake is relayed to, and how it is reached.
struct HandshakeServer {
  std::string address;      // host:port
  HandshakeDialer dialer;   // when empty, the service's
};

struct User {
  std::string name;
  std::string password;
};

enum class WildcardSNI { kOff, kAuthed, kAll };

struct ServiceConfig {
  int version = 2;
  std::string password;        // versions 1 and 2
  std::vector<User> users;     // version 3
  HandshakeServer handshake;   // the default handshake server
  std::map<std::string, HandshakeServer> handshake_for_server_name;
  bool strict_mode = false;
  WildcardSNI wildcard_sni = WildcardSNI::kOff;
  HandshakeDialer dialer;
};

/// What the server made of one connection: the data stream of an
/// authenticated client, or none when it was relayed to its end.
struct Accepted {
  net::ConnPtr conn;
  std::string user;
};

class Service {
 public:
  explicit Service(ServiceConfig config) : config_(std::move(config)) {}
  /// Handles one accepted connection.
  Task<Result<Accepted>> Handle(const context::Context& ctx, net::ConnPtr conn) const;

 private:
  Task<Result<Accepted>> HandleV1(const context::Context& ctx, net::ConnPtr conn) const;
  Task<Result<Accepted>> HandleV2(const context::Context& ctx, net::ConnPtr conn) const;
  Task<Result<Accepted>> HandleV3(const context::Context& ctx, net::ConnPtr conn) const;
  /// Dials the handshake server for `server_name`.
  Task<Result<net::ConnPtr>> DialHandshake(const context::Context& ctx, const std::string& server_name,
                                           bool authed) const;
  ServiceConfig config_;
};

/// The server for `config`, with the refusals "missing users", "unknown
/// protocol version: N" and "missing default handshake information".
Result<std::shared_ptr<Service>> NewService(ServiceConfig config);

}  // namespace zentra::transport::sing_shadowtls
