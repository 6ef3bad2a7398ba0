// The SSH connection on libssh, for RSA user keys: libssh signs them with
// rsa-sha2-256/512, which current OpenSSH servers require. libssh works on
// one end of a socket pair; two tasks move its bytes between the other end
// and the engine stream.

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

#include "adapter/outbound/ssh_connection.h"
#include "common/base64/base64.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace net = common::net;

namespace {

// Bytes held in the socket pair before a side waits (each direction).
constexpr int kLibsshPairBuffer = 1 << 20;

void LibsshInit() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

ssh_channel LibsshChannel(SshConnection::Channel ch) { return static_cast<ssh_channel>(ch); }

// libssh's answer to a call as ours: `again` is the call's own code for it.
long LibsshCode(int rc, int again) {
  if (rc == again) return SshConnection::kAgain;
  return rc < 0 ? SshConnection::kFailed : rc;
}

// An authentication answer as ours: 0 once accepted.
long LibsshAuthCode(int rc) {
  if (rc == SSH_AUTH_AGAIN) return SshConnection::kAgain;
  return rc == SSH_AUTH_SUCCESS ? 0 : SshConnection::kFailed;
}

class LibsshConnection final : public SshConnection {
 public:
  LibsshConnection(const asio::any_io_executor& ex, int ours, int theirs)
      : SshConnection(ex), pair_(ex, ours), theirs_(theirs), libssh_fd_(theirs) {}
  ~LibsshConnection() override {
    if (priv_ != nullptr) ssh_key_free(priv_);
    if (s_ != nullptr) ssh_free(s_);  // closes libssh's end of the pair
    else if (theirs_ >= 0) ::close(theirs_);
  }

  std::string LastError() const override { return s_ != nullptr ? ssh_get_error(s_) : "no session"; }
  long ChannelRead(Channel ch, std::span<std::byte> into) override {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), 1u << 30));
    const int r = ssh_channel_read_nonblocking(LibsshChannel(ch), into.data(), count, 0);
    if (r == 0) return ssh_channel_is_eof(LibsshChannel(ch)) != 0 ? 0 : kAgain;
    if (r == SSH_EOF) return 0;
    return LibsshCode(r, SSH_AGAIN);
  }
  long ChannelWrite(Channel ch, std::span<const std::byte> from) override {
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(from.size(), 1u << 20));
    // A full window writes nothing; libssh reads the window's growth in the
    // same call.
    const int w = ssh_channel_write(LibsshChannel(ch), from.data(), len);
    return w == 0 ? kAgain : LibsshCode(w, SSH_AGAIN);
  }
  long ChannelSendEof(Channel ch) override { return ssh_channel_send_eof(LibsshChannel(ch)) == SSH_ERROR ? kFailed : 0; }
  long ChannelClose(Channel ch) override { return LibsshCode(ssh_channel_close(LibsshChannel(ch)), SSH_AGAIN); }
  long ChannelFree(Channel ch) override {
    ssh_channel_free(LibsshChannel(ch));
    return 0;
  }
  void ChannelDrop(Channel ch) override { ssh_channel_free(LibsshChannel(ch)); }

 protected:
  long ChannelOpen(const std::string& host, std::uint16_t port, Channel* ch) override {
    if (*ch == nullptr) *ch = ssh_channel_new(s_);
    if (*ch == nullptr) return kFailed;
    return LibsshCode(ssh_channel_open_forward(LibsshChannel(*ch), host.c_str(), port, "127.0.0.1", 0), SSH_AGAIN);
  }

  Result<void> Prepare(const SshSessionConfig& config) override {
    s_ = ssh_new();
    if (s_ == nullptr) return Fail(Error("ssh: cannot create a session"));
    socket_t fd = theirs_;
    theirs_ = -1;  // libssh's from now on
    const int off = 0;
    ssh_options_set(s_, SSH_OPTIONS_FD, &fd);
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &off);  // no ssh_config files
    ssh_options_set(s_, SSH_OPTIONS_HOST, "server");        // a name only: the stream is connected
    ssh_options_set(s_, SSH_OPTIONS_USER, config.user.c_str());
    if (!config.hostkey_algorithms.empty()) {
      const std::string prefs = fmt::format("{}", fmt::join(config.hostkey_algorithms, ","));
      if (ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, prefs.c_str()) != SSH_OK) {
        return Fail(Errorf("ssh: host key algorithms: {}", LastError()));
      }
    }
    ssh_set_blocking(s_, 0);
    return {};
  }
  void StartPumps() override {
    auto self = std::static_pointer_cast<LibsshConnection>(shared_from_this());
    asio::co_spawn(ex_, InPump(self), asio::detached);
    asio::co_spawn(ex_, OutPump(self), asio::detached);
  }
  long KeyExchange() override { return LibsshCode(ssh_connect(s_), SSH_AGAIN); }
  std::optional<std::vector<std::uint8_t>> HostKey() override {
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(s_, &server_key) != SSH_OK) return std::nullopt;
    // The key's wire form, through its base64 text.
    char* text = nullptr;
    const int exported = ssh_pki_export_pubkey_base64(server_key, &text);
    ssh_key_free(server_key);
    if (exported != SSH_OK || text == nullptr) return std::nullopt;
    auto wire = common::base64::Decode(text, common::base64::Encoding::Std);
    ssh_string_free_char(text);
    if (!wire) return std::nullopt;
    return std::vector<std::uint8_t>(wire->begin(), wire->end());
  }
  Result<void> LoadKey(const SshSessionConfig& c) override {
    if (ssh_pki_import_privkey_base64(c.private_key.c_str(), c.passphrase.empty() ? nullptr : c.passphrase.c_str(),
                                      nullptr, nullptr, &priv_) != SSH_OK) {
      priv_ = nullptr;
      return Fail(Error("cannot read the private key (wrong passphrase?)"));
    }
    return {};
  }
  long AuthPublicKey(const SshSessionConfig&) override {
    const long rc = LibsshAuthCode(ssh_userauth_publickey(s_, nullptr, priv_));
    if (rc != kAgain) {
      ssh_key_free(priv_);
      priv_ = nullptr;
    }
    return rc;
  }
  long AuthPassword(const SshSessionConfig& c) override {
    return LibsshAuthCode(ssh_userauth_password(s_, nullptr, c.password.c_str()));  // the session's user
  }

  // libssh takes a few kilobytes per call: its end may hold more.
  std::size_t InputMark() const override { return 0; }
  bool MoreInput(std::size_t) const override {
    pollfd p{libssh_fd_, POLLIN, 0};
    return libssh_fd_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
  void OnEnd() override {
    boost::system::error_code ec;
    pair_.close(ec);
  }

 private:
  // Server bytes into libssh's end.
  static Task<void> InPump(std::shared_ptr<LibsshConnection> self) {
    std::vector<std::byte> buf(32768);
    while (!self->Ended()) {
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
  static Task<void> OutPump(std::shared_ptr<LibsshConnection> self) {
    std::vector<std::byte> buf(32768);
    while (!self->Ended()) {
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

  asio::posix::stream_descriptor pair_;
  int theirs_;     // libssh's end until the session takes it
  int libssh_fd_;  // libssh's end, for looking only
  ssh_session s_ = nullptr;
  ssh_key priv_ = nullptr;  // the user key while authentication runs
};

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
  co_return co_await SshConnection::Start(std::make_shared<LibsshConnection>(ex, fds[0], fds[1]), ctx,
                                          std::move(transport), config, check);
}

}  // namespace zentra::adapter::outbound
