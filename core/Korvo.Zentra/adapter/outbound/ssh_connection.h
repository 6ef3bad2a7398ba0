#pragma once
// The part of an SSH client connection that does not depend on the SSH
// library: the library runs in non-blocking mode, tasks move its bytes to and
// from the engine stream, and every library call that answers "again" parks
// until bytes moved. Each library fills in the calls below; the handshake
// steps, the channel streams, their release and the connection's end are
// shared.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "adapter/outbound/ssh_session.h"
#include "common/net/deadline/signal.h"

namespace zentra::adapter::outbound {

class SshConnection : public SshClient, public std::enable_shared_from_this<SshConnection> {
 public:
  // What the library calls below answer, whatever the library's own codes.
  static constexpr long kAgain = -1;   // call again once bytes moved
  static constexpr long kFailed = -2;  // failed; `LastError` says why
  // A library's channel handle.
  using Channel = void*;

  explicit SshConnection(const asio::any_io_executor& ex) : ex_(ex) {}
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  /// Takes `transport` and runs key exchange, host-key check and
  /// authentication (public key first, then password) over it. The
  /// handshake is tied to `ctx`: its end closes `transport`.
  static Task<Result<std::shared_ptr<SshClient>>> Start(std::shared_ptr<SshConnection> self,
                                                        const context::Context& ctx, common::net::ConnPtr transport,
                                                        const SshSessionConfig& config, const SshHostKeyCheck& check);

  Task<Result<common::net::ConnPtr>> OpenDirectTcpip(std::string host, std::uint16_t port) override;
  Task<void> WaitEnd() override;
  void Close() override { End(Error("ssh: connection closed")); }

  bool Ended() const override { return ended_; }
  std::optional<Error> EndError() const { return end_err_; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // Runs `call` (one library call) until it stops answering `kAgain`;
  // answers `kFailed` once the connection ended, and `kAgain` when `stop`
  // turned true. `call` is a lambda taken by value: it must be trivially
  // destructible, as a temporary of a co_await expression.
  template <class F>
  Task<long> Drive(F call, common::net::deadline::Notifier* also = nullptr, const bool* stop = nullptr) {
    static_assert(std::is_trivially_destructible_v<F>);
    common::net::deadline::Notifier none;
    common::net::deadline::Parker p(ex_, {&changed_, also != nullptr ? also : &none});
    for (;;) {
      const std::size_t mark = InputMark();
      const long rc = call();
      if (rc != kAgain) co_return rc;
      if (ended_) co_return kFailed;
      if (stop != nullptr && *stop) co_return kAgain;
      // The library took some of the bytes waiting for it and more are
      // there: let others run, then call again without waiting for new ones.
      if (MoreInput(mark)) {
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
      co_await p.Park();
    }
  }

  // Library calls on a channel, each one non-blocking step.
  virtual std::string LastError() const = 0;
  /// Bytes read; 0 at the end of the stream.
  virtual long ChannelRead(Channel ch, std::span<std::byte> into) = 0;
  /// Bytes taken (at least one unless `kAgain` or `kFailed`).
  virtual long ChannelWrite(Channel ch, std::span<const std::byte> from) = 0;
  /// Sends the end of the stream at once: 0 or `kFailed`.
  virtual long ChannelSendEof(Channel ch) = 0;
  /// Sends the close message: 0 once the server answered it.
  virtual long ChannelClose(Channel ch) = 0;
  /// Frees a channel of a live connection: 0 once done.
  virtual long ChannelFree(Channel ch) = 0;
  /// Lets go of a channel once the connection ended, or of one whose open failed.
  virtual void ChannelDrop(Channel ch) = 0;

 protected:
  /// Opens a direct TCP/IP channel: 0 with `*ch` set. `*ch` is null at the
  /// first call and keeps what the library put there between calls.
  virtual long ChannelOpen(const std::string& host, std::uint16_t port, Channel* ch) = 0;

  // Handshake steps of the library.
  /// Makes the library's session (before any byte moves).
  virtual Result<void> Prepare(const SshSessionConfig& config) = 0;
  /// Starts the tasks that move bytes between `transport_` and the library.
  virtual void StartPumps() = 0;
  /// Key exchange: 0 once done.
  virtual long KeyExchange() = 0;
  /// The wire form of the key the server presented.
  virtual std::optional<std::vector<std::uint8_t>> HostKey() = 0;
  /// Readies the private key before public-key authentication.
  virtual Result<void> LoadKey(const SshSessionConfig&) { return {}; }
  /// 0 once the server accepted.
  virtual long AuthPublicKey(const SshSessionConfig& config) = 0;
  virtual long AuthPassword(const SshSessionConfig& config) = 0;

  /// A mark of the bytes waiting for the library, taken before a call.
  virtual std::size_t InputMark() const = 0;
  /// After a call that answered `kAgain`: the library has more to take now.
  virtual bool MoreInput(std::size_t mark) const = 0;
  /// What the library's side does at the end (wake its tasks, close its end).
  virtual void OnEnd() {}

  /// Ends the connection: every channel fails from now on.
  void End(std::optional<Error> err);

  asio::any_io_executor ex_;
  common::net::ConnPtr transport_;
  common::net::deadline::Notifier changed_;  // bytes moved, or the end

 private:
  static Task<Result<void>> Handshake(std::shared_ptr<SshConnection> self, const SshSessionConfig& config,
                                      const SshHostKeyCheck& check);

  std::atomic<bool> ended_ = false;  // also read by the adapter, on the dialing thread
  std::optional<Error> end_err_;
  bool opening_ = false;
  common::net::deadline::Notifier open_done_;  // a channel open finished
};

/// The libssh2 connection (every key but RSA).
Task<Result<std::shared_ptr<SshClient>>> StartLibssh2Client(const context::Context& ctx,
                                                            common::net::ConnPtr transport,
                                                            const SshSessionConfig& config,
                                                            const SshHostKeyCheck& check);
/// The libssh connection (RSA user keys). libssh sends its own client version.
Task<Result<std::shared_ptr<SshClient>>> StartLibsshClient(const context::Context& ctx,
                                                           common::net::ConnPtr transport,
                                                           const SshSessionConfig& config,
                                                           const SshHostKeyCheck& check);

}  // namespace zentra::adapter::outbound
