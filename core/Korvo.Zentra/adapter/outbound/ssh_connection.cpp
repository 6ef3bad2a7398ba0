/*
 * Runs the SSH handshake and carries proxied streams over channels of the connection, whichever
 * library does the protocol work. StartSshClient picks the library, and Start then ties the
 * transport to the connection and drives Handshake on it. OpenDirectTcpip wraps an opened channel
 * in a SshChannelConn, whose reads and writes repeat one non-blocking library call through Drive.
 * End is the shared way out: it records the error, closes the transport and wakes the waiting
 * tasks, which then find the connection ended.
 */
#include "adapter/outbound/ssh_connection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/net/ctxguard/context_conn.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace net = common::net;
using net::deadline::Notifier;
using net::deadline::Parker;

namespace {

// A forwarding channel: a stream on the connection's executor.
class SshChannelConn final : public net::Conn, public net::HalfCloser {
 public:
  using Channel = SshConnection::Channel;
  SshChannelConn(std::shared_ptr<SshConnection> s, Channel ch, net::Addr remote)
      : s_(std::move(s)), ch_(ch), remote_(std::move(remote)) {}
  ~SshChannelConn() override { (void)Close(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::ErrClosed);
    SshConnection* s = s_.get();
    Channel ch = ch_;
    // The lambda holds raw pointers because Drive takes only trivially destructible callables; s_
    // keeps the connection alive. Close sets closed_ and notifies closing_, which brings a parked
    // Drive back with kAgain, so closed_ is tested before rc is read as a result.
    const long rc = co_await s->Drive([s, ch, into] { return s->ChannelRead(ch, into); }, &closing_, &closed_);
    if (closed_) co_return Fail(net::ErrClosed);
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    if (rc == 0) co_return Fail(net::ErrEof);
    co_return Fail(Failure("read"));
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    SshConnection* s = s_.get();
    Channel ch = ch_;
    std::size_t off = 0;
    // One library call may take only part of the data. With 100000 bytes and a first answer of
    // 32000, off becomes 32000 and the next call gets the remaining 68000.
    while (off < from.size()) {
      if (closed_) co_return Fail(net::ErrClosed);
      const auto rest = from.subspan(off);
      const long rc = co_await s->Drive([s, ch, rest] { return s->ChannelWrite(ch, rest); }, &closing_, &closed_);
      if (closed_) co_return Fail(net::ErrClosed);
      if (rc < 0) co_return Fail(Failure("write"));
      off += static_cast<std::size_t>(rc);
    }
    co_return from.size();
  }

  Result<void> CloseWrite() override {
    if (closed_) return Fail(net::ErrClosed);
    // A failure to send the end of stream counts only while the connection lives; once it has
    // ended there is no one to tell and the call succeeds.
    if (s_->ChannelSendEof(ch_) < 0 && !s_->Ended()) return Fail(Failure("close write"));
    return {};
  }

  Result<void> Close() override {
    if (closed_) return Fail(net::ErrClosed);
    // The flag goes up before the notification, so a woken Drive finds its stop condition true
    // instead of parking again.
    closed_ = true;
    closing_.NotifyAll();
    // Closing needs answers from the server, which neither this call nor the destructor can wait
    // for. Release gets its own copies of the connection pointer and the handle and never touches
    // this object, so it may outlive it.
    asio::co_spawn(s_->Executor(), Release(s_, ch_), asio::detached);
    return {};
  }

  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return remote_; }
  // Read deadlines come from the wrapper every handed-out connection gets.
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Error Failure(std::string_view what) const {
    // Once the connection has ended, the stored reason is preferred to the library's last error,
    // which may only be a consequence of it.
    if (auto e = s_->EndError(); s_->Ended() && e) return *e;
    return Errorf("ssh: channel {}: {}", what, s_->LastError());
  }
  // Sends the close message and frees the channel once the server answered
  // it (or the connection is gone).
  static Task<void> Release(std::shared_ptr<SshConnection> keep, Channel ch) {
    SshConnection* s = keep.get();
    // The connection can end during either wait, so Ended is asked again before each step; an
    // ended connection goes to ChannelDrop, which needs no server.
    if (!s->Ended()) (void)co_await s->Drive([s, ch] { return s->ChannelClose(ch); });
    if (!s->Ended()) (void)co_await s->Drive([s, ch] { return s->ChannelFree(ch); });
    if (s->Ended()) s->ChannelDrop(ch);
  }

  std::shared_ptr<SshConnection> s_;
  Channel ch_;
  net::Addr remote_;
  bool closed_ = false;
  Notifier closing_;
};

}  // namespace

void SshConnection::End(std::optional<Error> err) {
  // Only the first call counts. Closing the transport can make the byte-moving tasks fail and call
  // End with errors of their own, and these must not replace the real reason.
  if (ended_) return;
  ended_ = true;
  end_err_ = std::move(err);
  if (transport_) (void)transport_->Close();
  OnEnd();
  changed_.NotifyAll();
  open_done_.NotifyAll();
}

Task<void> SshConnection::WaitEnd() {
  // changed_ also fires when bytes move, so a wake-up alone does not mean the end and the flag is
  // tested each time.
  Parker p(ex_, {&changed_});
  while (!ended_) co_await p.Park();
}

Task<Result<std::shared_ptr<SshClient>>> SshConnection::Start(std::shared_ptr<SshConnection> self,
                                                              const context::Context& ctx, net::ConnPtr transport,
                                                              const SshSessionConfig& config,
                                                              const SshHostKeyCheck& check) {
  // Must be in place before Handshake, which starts the tasks that read and write it.
  self->transport_ = std::move(transport);
  // The context ending closes the stream, which ends the handshake at once.
  auto guard = co_await net::SetupContextForConn(ctx, *self->transport_);
  auto r = co_await Handshake(self, config, check);
  std::optional<Error> err;
  if (!r) err = r.error();
  // Done gets the address of err, so the test below goes by what is there afterwards, not by the
  // handshake result alone.
  co_await guard.Done(&err);
  if (err) {
    self->End(*err);
    co_return Fail(*err);
  }
  co_return std::shared_ptr<SshClient>(std::move(self));
}

Task<Result<void>> SshConnection::Handshake(std::shared_ptr<SshConnection> self, const SshSessionConfig& config,
                                            const SshHostKeyCheck& check) {
  // The library session has to exist before the tasks start to feed it bytes.
  if (auto ok = self->Prepare(config); !ok) co_return Fail(ok.error());
  self->StartPumps();
  SshConnection* s = self.get();
  auto lost = [s](std::string_view what) {
    if (s->ended_ && s->end_err_) return Errorf("ssh: {}: {}", what, *s->end_err_);
    return Errorf("ssh: {}: {}", what, s->LastError());
  };

  long rc = co_await s->Drive([s] { return s->KeyExchange(); });
  if (rc != 0) co_return Fail(lost("handshake failed"));

  const auto key = s->HostKey();
  if (!key) co_return Fail(Error("ssh: handshake failed: no host key"));
  // The host key is judged before any authentication, so a refused server is sent neither a
  // signature nor the password.
  if (auto ok = check(*key); !ok) co_return Fail(Errorf("ssh: handshake failed: {}", ok.error()));

  bool authenticated = false;
  std::vector<std::string> tried;
  std::string last;
  const SshSessionConfig* c = &config;
  if (!config.private_key.empty()) {
    tried.emplace_back("publickey");
    // A key that cannot be loaded does not end the handshake: its error is kept in last and the
    // password is still tried.
    if (auto loaded = s->LoadKey(config); !loaded) {
      last = loaded.error().Text();
    } else {
      rc = co_await s->Drive([s, c] { return s->AuthPublicKey(*c); });
      // A lost connection is not a refused key; trying the password on it would be pointless and
      // would hide the cause.
      if (s->ended_) co_return Fail(lost("handshake failed"));
      authenticated = rc == 0;
      if (!authenticated) last = s->LastError();
    }
  }
  if (!authenticated && !config.password.empty()) {
    tried.emplace_back("password");
    rc = co_await s->Drive([s, c] { return s->AuthPassword(*c); });
    if (s->ended_) co_return Fail(lost("handshake failed"));
    authenticated = rc == 0;
    if (!authenticated) last = s->LastError();
  }
  if (!authenticated) {
    // With both methods refused the text reads "attempted methods [publickey password]: " and the
    // password's error, since last holds the latest one. With neither configured the brackets are
    // empty and nothing follows.
    co_return Fail(Errorf("ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}]{}{}",
                          fmt::join(tried, " "), last.empty() ? "" : ": ", last));
  }
  co_return Result<void>{};
}

Task<Result<net::ConnPtr>> SshConnection::OpenDirectTcpip(std::string host, std::uint16_t port) {
  auto keep = shared_from_this();
  {
    // One channel open of a connection at a time.
    Parker p(ex_, {&open_done_});
    while (opening_ && !ended_) co_await p.Park();
  }
  if (ended_) co_return Fail(end_err_ ? *end_err_ : Error("ssh: connection closed"));
  // Set with no suspension since the loop above saw it false, so two waiters woken together cannot
  // both pass. libssh2 keeps the progress of a pending open in the session, where two opens would
  // mix.
  opening_ = true;
  Channel ch = nullptr;
  Channel* into = &ch;
  const std::string* h = &host;
  const long rc = co_await Drive([this, into, h, port] { return ChannelOpen(*h, port, into); });
  // Cleared before the result is looked at, so a refused open also lets the next waiter go on.
  opening_ = false;
  open_done_.NotifyAll();
  if (rc != 0) {
    // A failed open may leave a handle behind, as libssh does, and no SshChannelConn exists yet to
    // release it.
    if (ch != nullptr) ChannelDrop(ch);
    if (ended_ && end_err_) co_return Fail(*end_err_);
    co_return Fail(Errorf("ssh: rejected: {}", LastError()));
  }
  net::ConnPtr c = std::make_unique<SshChannelConn>(keep, ch, net::Addr{"tcp", host, port});
  co_return c;
}

Task<Result<std::shared_ptr<SshClient>>> StartSshClient(const context::Context& ctx, net::ConnPtr transport,
                                                        const SshSessionConfig& config, const SshHostKeyCheck& check) {
  // The banner in config takes effect only on the libssh2 path.
  if (config.rsa_key) co_return co_await StartLibsshClient(ctx, std::move(transport), config, check);
  co_return co_await StartLibssh2Client(ctx, std::move(transport), config, check);
}

}  // namespace zentra::adapter::outbound
