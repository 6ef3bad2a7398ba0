#pragma once
// One SSH client connection over an engine stream, as the adapter sees it.
// The connection and its channels live on the executor that started it;
// other contexts reach them through `Owned<SshClient>` and owned connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "context/context.h"

namespace zentra::adapter::outbound {

/// What one SSH connection authenticates with and offers.
struct SshSessionConfig {
  std::string user;
  std::string password;     // empty: no password authentication
  std::string private_key;  // the key text; empty: no public-key authentication
  std::string passphrase;
  std::vector<std::string> hostkey_algorithms;  // empty: the library's list
  std::string banner;                           // client version text
  bool rsa_key = false;                         // the private key is an RSA key
};

/// Decides on the key the server presented (its wire form); an error refuses it.
using SshHostKeyCheck = std::function<Result<void>(std::span<const std::uint8_t> blob)>;

/// One SSH client connection as the adapter uses it; it lives on the
/// executor that started it.
class SshClient {
 public:
  virtual ~SshClient() = default;
  /// A direct TCP/IP forwarding channel to host:port, as a stream that lives
  /// on the connection's executor.
  virtual Task<Result<common::net::ConnPtr>> OpenDirectTcpip(std::string host, std::uint16_t port) = 0;
  /// Returns once the connection has ended (server close, failure or `Close`).
  virtual Task<void> WaitEnd() = 0;
  /// Whether it has ended; safe to ask from any thread.
  virtual bool Ended() const = 0;
  /// Ends the connection: every channel fails from now on.
  virtual void Close() = 0;
};

/// Key exchange, host-key check and authentication over `transport`
/// (public key first, then password), tied to `ctx`. RSA user keys go
/// through libssh, which signs them with rsa-sha2 (libssh2 1.10 knows only
/// ssh-rsa, which current OpenSSH refuses); everything else through libssh2.
Task<Result<std::shared_ptr<SshClient>>> StartSshClient(const context::Context& ctx, common::net::ConnPtr transport,
                                                        const SshSessionConfig& config, const SshHostKeyCheck& check);

}  // namespace zentra::adapter::outbound
