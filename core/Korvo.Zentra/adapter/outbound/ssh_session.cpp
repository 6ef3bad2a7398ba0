#include "adapter/outbound/ssh_session.h"

#include <libssh2.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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

static_assert(SshSession::kWouldBlock == LIBSSH2_ERROR_EAGAIN);
static_assert(SshSession::kSocketLost == LIBSSH2_ERROR_SOCKET_RECV);

namespace {

// Received bytes waiting for libssh2 beyond this stop the reading task until
// libssh2 takes them (the peer's channel windows bound them anyway).
constexpr std::size_t kSshMaxPendingIn = 4u << 20;

void SshLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// libssh2 wants a descriptor for the handshake, though every byte goes
// through our callbacks: one non-blocking /dev/null for all sessions, which
// it finds non-blocking already and so leaves alone.
int SshPlaceholderFd() {
  static const int fd = ::open("/dev/null", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

// A forwarding channel: a stream on the session's executor.
class SshChannelConn final : public net::Conn, public net::HalfCloser {
 public:
  SshChannelConn(std::shared_ptr<SshSession> s, LIBSSH2_CHANNEL* ch, net::Addr remote)
      : s_(std::move(s)), ch_(ch), remote_(std::move(remote)) {}
  ~SshChannelConn() override { (void)Close(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::ErrClosed);
    const long rc = co_await s_->Drive(
        [&] { return static_cast<long>(libssh2_channel_read(ch_, reinterpret_cast<char*>(into.data()), into.size())); },
        &closing_, &closed_);
    if (closed_) co_return Fail(net::ErrClosed);
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    if (rc == 0) co_return Fail(net::ErrEof);
    co_return Fail(Failure("read"));
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    std::size_t off = 0;
    while (off < from.size()) {
      if (closed_) co_return Fail(net::ErrClosed);
      const auto rest = from.subspan(off);
      const long rc = co_await s_->Drive(
          [&] {
            return static_cast<long>(
                libssh2_channel_write(ch_, reinterpret_cast<const char*>(rest.data()), rest.size()));
          },
          &closing_, &closed_);
      if (closed_) co_return Fail(net::ErrClosed);
      if (rc < 0) co_return Fail(Failure("write"));
      off += static_cast<std::size_t>(rc);
    }
    co_return from.size();
  }

  Result<void> CloseWrite() override {
    if (closed_) return Fail(net::ErrClosed);
    // Our send callback never blocks, so the EOF message goes out at once.
    if (libssh2_channel_send_eof(ch_) < 0 && !s_->Ended()) return Fail(Failure("close write"));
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
  // Sends the close message and frees the channel once the server answered
  // it (or the connection is gone).
  static Task<void> Release(std::shared_ptr<SshSession> s, LIBSSH2_CHANNEL* ch) {
    if (!s->Ended()) (void)co_await s->Drive([ch] { return static_cast<long>(libssh2_channel_close(ch)); });
    if (!s->Ended()) (void)co_await s->Drive([ch] { return static_cast<long>(libssh2_channel_free(ch)); });
    // An ended session frees its channels with itself.
  }

  std::shared_ptr<SshSession> s_;
  LIBSSH2_CHANNEL* ch_;
  net::Addr remote_;
  bool closed_ = false;
  Notifier closing_;
};

}  // namespace

SshSession::SshSession(const asio::any_io_executor& ex) : ex_(ex) {}

SshSession::~SshSession() {
  if (s_ != nullptr) libssh2_session_free(s_);
}

long SshSession::SendCallback(int, const void* buf, std::size_t len, int, void** abstract) {
  auto* self = static_cast<SshSession*>(*abstract);
  if (self->ended_) return -EPIPE;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  self->out_.insert(self->out_.end(), p, p + len);
  self->out_ready_.NotifyAll();
  return static_cast<long>(len);
}

long SshSession::RecvCallback(int, void* buf, std::size_t len, int, void** abstract) {
  auto* self = static_cast<SshSession*>(*abstract);
  const std::size_t avail = self->InPending();
  if (avail == 0) return self->ended_ ? -ECONNRESET : -EAGAIN;
  const std::size_t n = std::min(avail, len);
  std::memcpy(buf, self->in_.data() + self->in_off_, n);
  self->in_off_ += n;
  if (self->in_off_ == self->in_.size()) {
    self->in_.clear();
    self->in_off_ = 0;
    self->room_.NotifyAll();
  }
  return static_cast<long>(n);
}

Task<void> SshSession::ReadLoop(std::shared_ptr<SshSession> self) {
  std::vector<std::byte> buf(32768);
  Parker p(self->ex_, {&self->room_});
  while (!self->ended_) {
    while (!self->ended_ && self->InPending() > kSshMaxPendingIn) co_await p.Park();
    if (self->ended_) break;
    auto n = co_await self->transport_->Read(buf);
    if (!n) {
      self->End(n.error().Is(net::ErrEof) ? Error("ssh: connection closed by the server") : n.error());
      break;
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
    self->in_.insert(self->in_.end(), b, b + *n);
    self->changed_.NotifyAll();
  }
}

Task<void> SshSession::WriteLoop(std::shared_ptr<SshSession> self) {
  Parker p(self->ex_, {&self->out_ready_});
  std::vector<std::uint8_t> chunk;
  while (!self->ended_) {
    while (!self->ended_ && self->out_.empty()) co_await p.Park();
    if (self->ended_) break;
    chunk.clear();
    chunk.swap(self->out_);
    auto r = co_await self->transport_->Write(std::as_bytes(std::span(chunk)));
    if (!r) {
      self->End(r.error());
      break;
    }
  }
}

void SshSession::End(std::optional<Error> err) {
  if (ended_) return;
  ended_ = true;
  end_err_ = std::move(err);
  if (transport_) (void)transport_->Close();
  changed_.NotifyAll();
  out_ready_.NotifyAll();
  room_.NotifyAll();
  open_done_.NotifyAll();
}

void SshSession::Close() { End(Error("ssh: connection closed")); }

Task<void> SshSession::WaitEnd() {
  Parker p(ex_, {&changed_});
  while (!ended_) co_await p.Park();
}

std::string SshSession::LastError() const {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s_, &msg, &len, 0);
  return msg != nullptr ? std::string(msg, static_cast<std::size_t>(len)) : std::string("unknown error");
}

Task<Result<std::shared_ptr<SshSession>>> SshSession::Start(const context::Context& ctx, net::ConnPtr transport,
                                                            const SshSessionConfig& config,
                                                            const SshHostKeyCheck& check) {
  SshLibraryInit();
  auto ex = co_await asio::this_coro::executor;
  auto self = std::make_shared<SshSession>(ex);
  self->transport_ = std::move(transport);
  // The context ending closes the stream, which ends the handshake at once.
  auto guard = co_await net::SetupContextForConn(ctx, *self->transport_);
  auto r = co_await Handshake(self, config, check);
  std::optional<Error> err;
  if (!r) err = r.error();
  co_await guard.Done(&err);
  if (err) {
    self->End(*err);
    co_return Fail(*err);
  }
  co_return self;
}

Task<Result<void>> SshSession::Handshake(std::shared_ptr<SshSession> self, const SshSessionConfig& config,
                                         const SshHostKeyCheck& check) {
  auto ex = self->ex_;
  self->s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, self.get());
  if (self->s_ == nullptr) co_return Fail(Error("ssh: cannot create a session"));
  LIBSSH2_SESSION* s = self->s_;
  libssh2_session_set_blocking(s, 0);
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&SshSession::SendCallback));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&SshSession::RecvCallback));
  if (!config.banner.empty()) libssh2_session_banner_set(s, config.banner.c_str());
  if (!config.hostkey_algorithms.empty()) {
    const std::string prefs = fmt::format("{}", fmt::join(config.hostkey_algorithms, ","));
    if (libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, prefs.c_str()) != 0) {
      co_return Fail(Errorf("ssh: host key algorithms: {}", self->LastError()));
    }
  }
  asio::co_spawn(ex, ReadLoop(self), asio::detached);
  asio::co_spawn(ex, WriteLoop(self), asio::detached);
  auto lost = [&self](std::string_view what) {
    if (self->ended_ && self->end_err_) return Errorf("ssh: {}: {}", what, *self->end_err_);
    return Errorf("ssh: {}: {}", what, self->LastError());
  };

  long rc = co_await self->Drive(
      [s] { return static_cast<long>(libssh2_session_handshake(s, SshPlaceholderFd())); });
  if (rc != 0) co_return Fail(lost("handshake failed"));

  std::size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(s, &key_len, &key_type);
  if (key == nullptr) co_return Fail(Error("ssh: handshake failed: no host key"));
  if (auto ok = check(std::span(reinterpret_cast<const std::uint8_t*>(key), key_len)); !ok) {
    co_return Fail(Errorf("ssh: handshake failed: {}", ok.error()));
  }

  bool authenticated = false;
  std::vector<std::string> tried;
  std::string last;
  const auto& user = config.user;
  if (!config.private_key.empty()) {
    tried.emplace_back("publickey");
    rc = co_await self->Drive([&] {
      return static_cast<long>(libssh2_userauth_publickey_frommemory(
          s, user.data(), user.size(), nullptr, 0, config.private_key.data(), config.private_key.size(),
          config.passphrase.empty() ? nullptr : config.passphrase.c_str()));
    });
    if (self->ended_) co_return Fail(lost("handshake failed"));
    authenticated = rc == 0;
    if (!authenticated) last = self->LastError();
  }
  if (!authenticated && !config.password.empty()) {
    tried.emplace_back("password");
    rc = co_await self->Drive([&] {
      return static_cast<long>(libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()),
                                                            config.password.data(),
                                                            static_cast<unsigned>(config.password.size()), nullptr));
    });
    if (self->ended_) co_return Fail(lost("handshake failed"));
    authenticated = rc == 0;
    if (!authenticated) last = self->LastError();
  }
  if (!authenticated) {
    co_return Fail(Errorf("ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}]{}{}",
                          fmt::join(tried, " "), last.empty() ? "" : ": ", last));
  }
  co_return Result<void>{};
}

Task<Result<std::shared_ptr<SshClient>>> StartSshClient(const context::Context& ctx, net::ConnPtr transport,
                                                        const SshSessionConfig& config, const SshHostKeyCheck& check) {
  if (config.rsa_key) co_return co_await StartLibsshClient(ctx, std::move(transport), config, check);
  auto s = co_await SshSession::Start(ctx, std::move(transport), config, check);
  if (!s) co_return Fail(s.error());
  co_return std::shared_ptr<SshClient>(std::move(*s));
}

Task<Result<net::ConnPtr>> SshSession::OpenDirectTcpip(std::string host, std::uint16_t port) {
  auto keep = shared_from_this();
  {
    // libssh2 opens one channel of a session at a time.
    Parker p(ex_, {&open_done_});
    while (opening_ && !ended_) co_await p.Park();
  }
  if (ended_) co_return Fail(end_err_ ? *end_err_ : Error("ssh: connection closed"));
  opening_ = true;
  LIBSSH2_CHANNEL* ch = nullptr;
  const long rc = co_await Drive([&] {
    ch = libssh2_channel_direct_tcpip_ex(s_, host.c_str(), port, "127.0.0.1", 0);
    return ch != nullptr ? 0L : static_cast<long>(libssh2_session_last_errno(s_));
  });
  opening_ = false;
  open_done_.NotifyAll();
  if (ch == nullptr || rc != 0) {
    if (ended_ && end_err_) co_return Fail(*end_err_);
    co_return Fail(Errorf("ssh: rejected: {}", LastError()));
  }
  net::ConnPtr c = std::make_unique<SshChannelConn>(keep, ch, net::Addr{"tcp", host, port});
  co_return c;
}

}  // namespace zentra::adapter::outbound
