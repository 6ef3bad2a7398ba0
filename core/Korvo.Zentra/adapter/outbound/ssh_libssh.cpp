// The SSH connection on libssh, for RSA user keys: libssh signs them with
// rsa-sha2-256/512, which current OpenSSH servers require. libssh runs in
// non-blocking mode on one end of a socket pair; two tasks move its bytes
// between the other end and the engine stream, and every libssh call that
// answers "again" parks until bytes moved.

#include <libssh/libssh.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter/outbound/ssh_session.h"
#include "common/base64/base64.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/net/deadline/signal.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace net = common::net;
using net::deadline::Notifier;
using net::deadline::Parker;

namespace {

// Bytes held in the socket pair before a side waits (each direction).
constexpr int kLibsshPairBuffer = 1 << 20;

void LibsshInit() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

class LibsshClient final : public SshClient, public std::enable_shared_from_this<LibsshClient> {
 public:
  LibsshClient(const asio::any_io_executor& ex, int ours, int theirs)
      : ex_(ex), pair_(ex, ours), theirs_(theirs), libssh_fd_(theirs) {}
  ~LibsshClient() override {
    if (s_ != nullptr) ssh_free(s_);  // closes libssh's end of the pair
    else if (theirs_ >= 0) ::close(theirs_);
  }

  static Task<Result<void>> Handshake(std::shared_ptr<LibsshClient> self, const SshSessionConfig& config,
                                      const SshHostKeyCheck& check);

  Task<Result<net::ConnPtr>> OpenDirectTcpip(std::string host, std::uint16_t port) override;
  Task<void> WaitEnd() override {
    Parker p(ex_, {&changed_});
    while (!ended_) co_await p.Park();
  }
  void Close() override { End(Error("ssh: connection closed")); }

  bool Ended() const { return ended_; }
  std::optional<Error> EndError() const { return end_err_; }
  const asio::any_io_executor& Executor() const { return ex_; }
  ssh_session Raw() const { return s_; }
  std::string LastError() const { return s_ != nullptr ? ssh_get_error(s_) : "no session"; }

  // Runs `call` until it stops answering `again`; also returns when `stop`
  // turns true (answering `again` then). `call` is trivially destructible, as
  // a temporary of a co_await expression.
  template <class F>
  Task<int> Drive(F call, int again, Notifier* also = nullptr, const bool* stop = nullptr) {
    static_assert(std::is_trivially_destructible_v<F>);
    Notifier none;
    Parker p(ex_, {&changed_, also != nullptr ? also : &none});
    for (;;) {
      const int rc = call();
      if (rc != again) co_return rc;
      if (ended_) co_return SSH_ERROR;
      if (stop != nullptr && *stop) co_return again;
      // libssh takes a few kilobytes per call: while its end holds more,
      // let others run and call again without waiting for new bytes.
      if (LibsshEndReadable()) {
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
      co_await p.Park();
    }
  }

  bool LibsshEndReadable() const {
    pollfd p{libssh_fd_, POLLIN, 0};
    return libssh_fd_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
  void Attach(net::ConnPtr transport) { transport_ = std::move(transport); }
  net::Conn& Transport() const { return *transport_; }
  void StartPumps() {
    asio::co_spawn(ex_, InPump(shared_from_this()), asio::detached);
    asio::co_spawn(ex_, OutPump(shared_from_this()), asio::detached);
  }
  void End(std::optional<Error> err) {
    if (ended_) return;
    ended_ = true;
    end_err_ = std::move(err);
    if (transport_) (void)transport_->Close();
    boost::system::error_code ec;
    pair_.close(ec);
    changed_.NotifyAll();
    open_done_.NotifyAll();
  }

 private:
  // Server bytes into libssh's end.
  static Task<void> InPump(std::shared_ptr<LibsshClient> self) {
    std::vector<std::byte> buf(32768);
    while (!self->ended_) {
      auto n = co_await self->transport_->Read(buf);
      if (!n) {
        self->End(n.error().Is(net::ErrEof) ? Error("ssh: connection closed by the server") : n.error());
        break;
      }
      auto [ec, wrote] =
          co_await asio::async_write(self->pair_, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
      (void)wrote;
      if (ec) {
        self->End(Error("ssh: connection closed"));
        break;
      }
      self->changed_.NotifyAll();
    }
  }
  // What libssh wrote, out to the server.
  static Task<void> OutPump(std::shared_ptr<LibsshClient> self) {
    std::vector<std::byte> buf(32768);
    while (!self->ended_) {
      auto [ec, n] = co_await self->pair_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->End(Error("ssh: connection closed"));
        break;
      }
      auto w = co_await self->transport_->Write(std::span(buf.data(), n));
      if (!w) {
        self->End(w.error());
        break;
      }
      self->changed_.NotifyAll();  // room again where libssh may have waited
    }
  }

  friend class LibsshChannelConn;
  asio::any_io_executor ex_;
  asio::posix::stream_descriptor pair_;
  int theirs_;     // libssh's end until the session takes it
  int libssh_fd_;  // libssh's end, for looking only
  net::ConnPtr transport_;
  ssh_session s_ = nullptr;
  bool ended_ = false;
  std::optional<Error> end_err_;
  bool opening_ = false;
  Notifier changed_;    // bytes moved either way, or the end
  Notifier open_done_;  // a channel open finished
};

// A forwarding channel: a stream on the connection's executor.
class LibsshChannelConn final : public net::Conn, public net::HalfCloser {
 public:
  LibsshChannelConn(std::shared_ptr<LibsshClient> s, ssh_channel ch, net::Addr remote)
      : s_(std::move(s)), ch_(ch), remote_(std::move(remote)) {}
  ~LibsshChannelConn() override { (void)Close(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::ErrClosed);
    ssh_channel ch = ch_;
    void* dest = into.data();
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), 1u << 30));
    const int rc = co_await s_->Drive(
        [ch, dest, count] {
          const int r = ssh_channel_read_nonblocking(ch, dest, count, 0);
          if (r == 0) return ssh_channel_is_eof(ch) != 0 ? SSH_EOF : SSH_AGAIN;
          return r;
        },
        SSH_AGAIN, &closing_, &closed_);
    if (closed_) co_return Fail(net::ErrClosed);
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    if (rc == SSH_EOF) co_return Fail(net::ErrEof);
    co_return Fail(Failure("read"));
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    std::size_t off = 0;
    while (off < from.size()) {
      if (closed_) co_return Fail(net::ErrClosed);
      ssh_channel ch = ch_;
      const void* data = from.data() + off;
      const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(from.size() - off, 1u << 20));
      const int rc = co_await s_->Drive(
          [ch, data, len] {
            // A full window writes nothing; libssh reads the window's growth
            // in the same call.
            const int w = ssh_channel_write(ch, data, len);
            return w == 0 ? SSH_AGAIN : w;
          },
          SSH_AGAIN, &closing_, &closed_);
      if (closed_) co_return Fail(net::ErrClosed);
      if (rc < 0) co_return Fail(Failure("write"));
      off += static_cast<std::size_t>(rc);
    }
    co_return from.size();
  }

  Result<void> CloseWrite() override {
    if (closed_) return Fail(net::ErrClosed);
    if (ssh_channel_send_eof(ch_) == SSH_ERROR && !s_->Ended()) return Fail(Failure("close write"));
    return {};
  }

  Result<void> Close() override {
    if (closed_) return Fail(net::ErrClosed);
    closed_ = true;
    closing_.NotifyAll();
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
    if (auto e = s_->EndError(); s_->Ended() && e) return *e;
    return Errorf("ssh: channel {}: {}", what, s_->LastError());
  }
  static Task<void> Release(std::shared_ptr<LibsshClient> s, ssh_channel ch) {
    if (!s->Ended()) (void)co_await s->Drive([ch] { return ssh_channel_close(ch); }, SSH_AGAIN);
    ssh_channel_free(ch);
  }

  std::shared_ptr<LibsshClient> s_;
  ssh_channel ch_;
  net::Addr remote_;
  bool closed_ = false;
  Notifier closing_;
};

Task<Result<void>> LibsshClient::Handshake(std::shared_ptr<LibsshClient> self, const SshSessionConfig& config,
                                           const SshHostKeyCheck& check) {
  self->s_ = ssh_new();
  if (self->s_ == nullptr) co_return Fail(Error("ssh: cannot create a session"));
  ssh_session s = self->s_;
  socket_t fd = self->theirs_;
  self->theirs_ = -1;  // libssh's from now on
  const int off = 0;
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);  // no ssh_config files
  ssh_options_set(s, SSH_OPTIONS_HOST, "server");        // a name only: the stream is connected
  ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str());
  if (!config.hostkey_algorithms.empty()) {
    const std::string prefs = fmt::format("{}", fmt::join(config.hostkey_algorithms, ","));
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, prefs.c_str()) != SSH_OK) {
      co_return Fail(Errorf("ssh: host key algorithms: {}", self->LastError()));
    }
  }
  ssh_set_blocking(s, 0);
  self->StartPumps();
  auto lost = [&self](std::string_view what) {
    if (self->ended_ && self->end_err_) return Errorf("ssh: {}: {}", what, *self->end_err_);
    return Errorf("ssh: {}: {}", what, self->LastError());
  };

  int rc = co_await self->Drive([s] { return ssh_connect(s); }, SSH_AGAIN);
  if (rc != SSH_OK) co_return Fail(lost("handshake failed"));

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) co_return Fail(Error("ssh: handshake failed: no host key"));
  // The key's wire form, through its base64 text.
  char* text = nullptr;
  const int exported = ssh_pki_export_pubkey_base64(server_key, &text);
  ssh_key_free(server_key);
  if (exported != SSH_OK || text == nullptr) co_return Fail(Error("ssh: handshake failed: no host key"));
  auto wire = common::base64::Decode(text, common::base64::Encoding::Std);
  ssh_string_free_char(text);
  if (!wire) co_return Fail(Error("ssh: handshake failed: no host key"));
  const std::vector<std::uint8_t> key(wire->begin(), wire->end());
  if (auto ok = check(key); !ok) co_return Fail(Errorf("ssh: handshake failed: {}", ok.error()));

  bool authenticated = false;
  std::vector<std::string> tried;
  std::string last;
  if (!config.private_key.empty()) {
    tried.emplace_back("publickey");
    ssh_key priv = nullptr;
    if (ssh_pki_import_privkey_base64(config.private_key.c_str(),
                                      config.passphrase.empty() ? nullptr : config.passphrase.c_str(), nullptr,
                                      nullptr, &priv) != SSH_OK) {
      last = "cannot read the private key (wrong passphrase?)";
    } else {
      rc = co_await self->Drive([s, priv] { return ssh_userauth_publickey(s, nullptr, priv); }, SSH_AUTH_AGAIN);
      ssh_key_free(priv);
      if (self->ended_) co_return Fail(lost("handshake failed"));
      authenticated = rc == SSH_AUTH_SUCCESS;
      if (!authenticated) last = self->LastError();
    }
  }
  if (!authenticated && !config.password.empty()) {
    tried.emplace_back("password");
    const char* user = nullptr;  // the session's
    const char* password = config.password.c_str();
    rc = co_await self->Drive([s, user, password] { return ssh_userauth_password(s, user, password); },
                              SSH_AUTH_AGAIN);
    if (self->ended_) co_return Fail(lost("handshake failed"));
    authenticated = rc == SSH_AUTH_SUCCESS;
    if (!authenticated) last = self->LastError();
  }
  if (!authenticated) {
    co_return Fail(Errorf("ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}]{}{}",
                          fmt::join(tried, " "), last.empty() ? "" : ": ", last));
  }
  co_return Result<void>{};
}

Task<Result<net::ConnPtr>> LibsshClient::OpenDirectTcpip(std::string host, std::uint16_t port) {
  auto keep = shared_from_this();
  {
    Parker p(ex_, {&open_done_});
    while (opening_ && !ended_) co_await p.Park();
  }
  if (ended_) co_return Fail(end_err_ ? *end_err_ : Error("ssh: connection closed"));
  ssh_channel ch = ssh_channel_new(s_);
  if (ch == nullptr) co_return Fail(Errorf("ssh: rejected: {}", LastError()));
  opening_ = true;
  const char* h = host.c_str();
  const int p = port;
  const int rc = co_await Drive([ch, h, p] { return ssh_channel_open_forward(ch, h, p, "127.0.0.1", 0); }, SSH_AGAIN);
  opening_ = false;
  open_done_.NotifyAll();
  if (rc != SSH_OK) {
    ssh_channel_free(ch);
    if (ended_ && end_err_) co_return Fail(*end_err_);
    co_return Fail(Errorf("ssh: rejected: {}", LastError()));
  }
  net::ConnPtr c = std::make_unique<LibsshChannelConn>(keep, ch, net::Addr{"tcp", host, port});
  co_return c;
}

}  // namespace

Task<Result<std::shared_ptr<SshClient>>> StartLibsshClient(const context::Context& ctx, net::ConnPtr transport,
                                                           const SshSessionConfig& config,
                                                           const SshHostKeyCheck& check) {
  LibsshInit();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    co_return Fail(Errorf("ssh: socket pair: {}", std::strerror(errno)));
  }
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kLibsshPairBuffer, sizeof kLibsshPairBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kLibsshPairBuffer, sizeof kLibsshPairBuffer);
  }
  auto ex = co_await asio::this_coro::executor;
  auto self = std::make_shared<LibsshClient>(ex, fds[0], fds[1]);
  self->Attach(std::move(transport));
  // The context ending closes the stream, which ends the handshake at once.
  auto guard = co_await net::SetupContextForConn(ctx, self->Transport());
  auto r = co_await LibsshClient::Handshake(self, config, check);
  std::optional<Error> err;
  if (!r) err = r.error();
  co_await guard.Done(&err);
  if (err) {
    self->End(*err);
    co_return Fail(*err);
  }
  co_return std::shared_ptr<SshClient>(std::move(self));
}

}  // namespace zentra::adapter::outbound
