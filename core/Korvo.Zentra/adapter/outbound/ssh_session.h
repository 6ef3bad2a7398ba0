#pragma once
// One SSH client connection over an engine stream, on libssh2 in non-blocking
// mode: libssh2's send and receive callbacks copy into and out of two buffers,
// one task moves received bytes in and one moves sent bytes out, and every
// libssh2 call that answers "would block" parks until more bytes came. The
// session and its channels live on the executor that started it; other
// contexts reach them through `Owned<SshSession>` and owned connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <span>
#include <string>
#include <vector>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "common/net/deadline/signal.h"
#include "context/context.h"

struct _LIBSSH2_SESSION;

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
  /// Ends the connection: every channel fails from now on.
  virtual void Close() = 0;
};

/// Key exchange, host-key check and authentication over `transport`
/// (public key first, then password), tied to `ctx`. RSA user keys go
/// through libssh, which signs them with rsa-sha2 (libssh2 1.10 knows only
/// ssh-rsa, which current OpenSSH refuses); everything else through libssh2.
Task<Result<std::shared_ptr<SshClient>>> StartSshClient(const context::Context& ctx, common::net::ConnPtr transport,
                                                        const SshSessionConfig& config, const SshHostKeyCheck& check);

/// The libssh form (RSA user keys). libssh sends its own client version.
Task<Result<std::shared_ptr<SshClient>>> StartLibsshClient(const context::Context& ctx,
                                                           common::net::ConnPtr transport,
                                                           const SshSessionConfig& config,
                                                           const SshHostKeyCheck& check);

class SshSession : public SshClient, public std::enable_shared_from_this<SshSession> {
 public:
  // libssh2's "would block" and "socket failed" answers.
  static constexpr long kWouldBlock = -37;
  static constexpr long kSocketLost = -43;

  explicit SshSession(const asio::any_io_executor& ex);
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  /// Key exchange, host-key check and authentication over `transport`
  /// (public key first, then password).
  /// The handshake is tied to `ctx`: its end closes `transport`.
  static Task<Result<std::shared_ptr<SshSession>>> Start(const context::Context& ctx,
                                                         common::net::ConnPtr transport,
                                                         const SshSessionConfig& config, const SshHostKeyCheck& check);

  Task<Result<common::net::ConnPtr>> OpenDirectTcpip(std::string host, std::uint16_t port) override;
  Task<void> WaitEnd() override;
  void Close() override;
  bool Ended() const { return ended_; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // For the channels: runs `call` (a libssh2 call) until it stops answering
  // "would block"; also returns when `stop` turns true (answering "would
  // block" then). `call` is a lambda taken by value: it must be trivially
  // destructible, as a temporary of a co_await expression.
  template <class F>
  Task<long> Drive(F call, common::net::deadline::Notifier* also = nullptr, const bool* stop = nullptr) {
    static_assert(std::is_trivially_destructible_v<F>);
    common::net::deadline::Notifier none;
    common::net::deadline::Parker p(ex_, {&changed_, also != nullptr ? also : &none});
    for (;;) {
      const std::size_t before = InPending();
      const long rc = call();
      if (rc != kWouldBlock) co_return rc;
      if (ended_) co_return kSocketLost;
      if (stop != nullptr && *stop) co_return kWouldBlock;
      // libssh2 took bytes and more are waiting: let others run, then try
      // again without waiting for the network.
      if (InPending() > 0 && InPending() < before) {
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
      co_await p.Park();
    }
  }
  std::string LastError() const;
  _LIBSSH2_SESSION* Raw() const { return s_; }
  std::optional<Error> EndError() const { return end_err_; }

 private:
  static Task<Result<void>> Handshake(std::shared_ptr<SshSession> self, const SshSessionConfig& config,
                                      const SshHostKeyCheck& check);
  static long SendCallback(int, const void* buf, std::size_t len, int, void** abstract);
  static long RecvCallback(int, void* buf, std::size_t len, int, void** abstract);
  static Task<void> ReadLoop(std::shared_ptr<SshSession> self);
  static Task<void> WriteLoop(std::shared_ptr<SshSession> self);
  void End(std::optional<Error> err);
  std::size_t InPending() const { return in_.size() - in_off_; }

  asio::any_io_executor ex_;
  common::net::ConnPtr transport_;
  _LIBSSH2_SESSION* s_ = nullptr;
  std::vector<std::uint8_t> in_;
  std::size_t in_off_ = 0;
  std::vector<std::uint8_t> out_;
  bool ended_ = false;
  std::optional<Error> end_err_;
  bool opening_ = false;
  common::net::deadline::Notifier changed_;    // bytes came in, or the end
  common::net::deadline::Notifier out_ready_;  // bytes to send, or the end
  common::net::deadline::Notifier room_;       // the receive buffer drained
  common::net::deadline::Notifier open_done_;  // a channel open finished
};

}  // namespace zentra::adapter::outbound
