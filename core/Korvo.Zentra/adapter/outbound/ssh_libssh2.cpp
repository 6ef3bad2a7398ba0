// The SSH connection on libssh2 (every user key but RSA): libssh2's send and
// receive callbacks copy into and out of two buffers, one task moves received
// bytes in and one moves sent bytes out.

#include <libssh2.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter/outbound/ssh_connection.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace net = common::net;
using net::deadline::Notifier;
using net::deadline::Parker;

namespace {

// Received bytes waiting for libssh2 beyond this stop the reading task until
// libssh2 takes them (the peer's channel windows bound them anyway).
constexpr std::size_t kSshMaxPendingIn = 4u << 20;

void SshLibraryInit() {
  static std::once_flag once;
  // libssh2_init is not thread-safe, and connections may start on several threads; call_once makes
  // latecomers wait until it is done.
  std::call_once(once, [] { libssh2_init(0); });
}

// libssh2 wants a descriptor for the handshake, though every byte goes
// through our callbacks: one non-blocking /dev/null for all sessions, which
// it finds non-blocking already and so leaves alone.
int SshPlaceholderFd() {
  // Opened at the first handshake and kept for the life of the process, so no session may close
  // it.
  static const int fd = ::open("/dev/null", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

// libssh2's answer as ours.
long Ssh2Code(long rc) {
  // Tested before the sign, as EAGAIN is negative too. Raw codes must not leak out: libssh2's own
  // -1 is a socket error, yet it equals kAgain and would make Drive wait instead of fail. Here it
  // becomes kFailed, while counts and 0 pass unchanged.
  if (rc == LIBSSH2_ERROR_EAGAIN) return SshConnection::kAgain;
  return rc < 0 ? SshConnection::kFailed : rc;
}

LIBSSH2_CHANNEL* Ssh2Channel(SshConnection::Channel ch) { return static_cast<LIBSSH2_CHANNEL*>(ch); }

// Joins libssh2 to the engine stream through in_ and out_. ReadLoop fills in_ and RecvCallback
// empties it; SendCallback fills out_ and WriteLoop empties it. The buffers have no lock, so
// library calls and both loops must run on the connection's executor.
class Libssh2Connection final : public SshConnection {
 public:
  using SshConnection::SshConnection;
  ~Libssh2Connection() override {
    // Done in the destructor body, while the buffers still exist, because freeing open channels
    // can call back into this object.
    if (s_ != nullptr) libssh2_session_free(s_);  // with the channels still open
  }

  std::string LastError() const override {
    char* msg = nullptr;
    int len = 0;
    if (s_ != nullptr) libssh2_session_last_error(s_, &msg, &len, 0);
    // The message belongs to the session and changes with later calls, so it is copied.
    return msg != nullptr ? std::string(msg, static_cast<std::size_t>(len)) : std::string("unknown error");
  }
  long ChannelRead(Channel ch, std::span<std::byte> into) override {
    return Ssh2Code(libssh2_channel_read(Ssh2Channel(ch), reinterpret_cast<char*>(into.data()), into.size()));
  }
  long ChannelWrite(Channel ch, std::span<const std::byte> from) override {
    // After EAGAIN libssh2 expects the same data again, which holds because Drive repeats the call
    // with an unchanged span.
    return Ssh2Code(libssh2_channel_write(Ssh2Channel(ch), reinterpret_cast<const char*>(from.data()), from.size()));
  }
  // Our send callback never blocks, so the EOF message goes out at once.
  long ChannelSendEof(Channel ch) override { return libssh2_channel_send_eof(Ssh2Channel(ch)) < 0 ? kFailed : 0; }
  long ChannelClose(Channel ch) override { return Ssh2Code(libssh2_channel_close(Ssh2Channel(ch))); }
  // Freeing can answer EAGAIN as well, since libssh2 first closes a channel that is still open; so
  // it goes through Drive like the others.
  long ChannelFree(Channel ch) override { return Ssh2Code(libssh2_channel_free(Ssh2Channel(ch))); }
  // An ended session frees its channels with itself.
  void ChannelDrop(Channel) override {}

 protected:
  long ChannelOpen(const std::string& host, std::uint16_t port, Channel* ch) override {
    // While the open is pending libssh2 keeps the half-made channel in the session and returns
    // null, so *ch stays null until success and a failed open leaves nothing to drop. The loopback
    // address and port 0 are the origin reported to the server.
    LIBSSH2_CHANNEL* c = libssh2_channel_direct_tcpip_ex(s_, host.c_str(), port, "127.0.0.1", 0);
    *ch = c;
    return c != nullptr ? 0L : Ssh2Code(libssh2_session_last_errno(s_));
  }

  Result<void> Prepare(const SshSessionConfig& config) override {
    SshLibraryInit();
    // The last argument becomes the session's abstract pointer, from which both callbacks find
    // this object.
    s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (s_ == nullptr) return Fail(Error("ssh: cannot create a session"));
    libssh2_session_set_blocking(s_, 0);
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&SendCallback));
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&RecvCallback));
    if (!config.banner.empty()) libssh2_session_banner_set(s_, config.banner.c_str());
    if (!config.hostkey_algorithms.empty()) {
      const std::string prefs = fmt::format("{}", fmt::join(config.hostkey_algorithms, ","));
      // Names are joined in order of preference, as in "ssh-ed25519,ecdsa-sha2-nistp256". The call
      // fails when libssh2 supports none of them. Like the banner, this must be set before the key
      // exchange to have effect.
      if (libssh2_session_method_pref(s_, LIBSSH2_METHOD_HOSTKEY, prefs.c_str()) != 0) {
        return Fail(Errorf("ssh: host key algorithms: {}", LastError()));
      }
    }
    return {};
  }
  void StartPumps() override {
    // Each loop holds a reference until it sees the end, so the connection does not go away by
    // losing its other owners: End has to run first.
    auto self = std::static_pointer_cast<Libssh2Connection>(shared_from_this());
    asio::co_spawn(ex_, ReadLoop(self), asio::detached);
    asio::co_spawn(ex_, WriteLoop(self), asio::detached);
  }
  long KeyExchange() override { return Ssh2Code(libssh2_session_handshake(s_, SshPlaceholderFd())); }
  std::optional<std::vector<std::uint8_t>> HostKey() override {
    std::size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(s_, &len, &type);
    if (key == nullptr) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(key);
    // The key bytes belong to the session; the caller gets a copy.
    return std::vector<std::uint8_t>(p, p + len);
  }
  long AuthPublicKey(const SshSessionConfig& c) override {
    // With no public key given, libssh2 derives it from the private one. LoadKey is not overridden
    // here, so an unreadable key or a wrong passphrase shows up at this call as kFailed.
    return Ssh2Code(libssh2_userauth_publickey_frommemory(s_, c.user.data(), c.user.size(), nullptr, 0,
                                                      c.private_key.data(), c.private_key.size(),
                                                      c.passphrase.empty() ? nullptr : c.passphrase.c_str()));
  }
  long AuthPassword(const SshSessionConfig& c) override {
    // Without a password-change callback, a server that demands a new password makes the login
    // fail.
    return Ssh2Code(libssh2_userauth_password_ex(s_, c.user.data(), static_cast<unsigned>(c.user.size()),
                                             c.password.data(), static_cast<unsigned>(c.password.size()), nullptr));
  }

  std::size_t InputMark() const override { return InPending(); }
  // True only if the call took something and left something. From a mark of 50000, 33000 left
  // means call again; 50000 left means libssh2 needs bytes that have not come, and calling again
  // at once would spin.
  bool MoreInput(std::size_t mark) const override { return InPending() > 0 && InPending() < mark; }
  void OnEnd() override {
    // Either loop may be parked on its own notifier, which changed_ does not reach; without this
    // it would never see the end nor drop its reference.
    out_ready_.NotifyAll();
    room_.NotifyAll();
  }

 private:
  std::size_t InPending() const { return in_.size() - in_off_; }

  static long SendCallback(int, const void* buf, std::size_t len, int, void** abstract) {
    auto* self = static_cast<Libssh2Connection*>(*abstract);
    if (self->Ended()) return -EPIPE;
    const auto* p = static_cast<const std::uint8_t*>(buf);
    // Takes the whole message, so libssh2 never has to wait for room to send and WriteLoop has no
    // need to notify changed_.
    self->out_.insert(self->out_.end(), p, p + len);
    self->out_ready_.NotifyAll();
    return static_cast<long>(len);
  }

  static long RecvCallback(int, void* buf, std::size_t len, int, void** abstract) {
    auto* self = static_cast<Libssh2Connection*>(*abstract);
    const std::size_t avail = self->InPending();
    // Buffered bytes are handed over even after the end; only an empty buffer gives an error.
    // EAGAIN makes Drive park, while ECONNRESET makes the library call fail.
    if (avail == 0) return self->Ended() ? -ECONNRESET : -EAGAIN;
    const std::size_t n = std::min(avail, len);
    std::memcpy(buf, self->in_.data() + self->in_off_, n);
    self->in_off_ += n;
    // Bytes are dropped only when all are read, which saves moving the rest. With 100 bytes and
    // reads of 60, the first leaves in_off_ at 60 and the second takes 40 and resets both. room_
    // fires only here, so a ReadLoop stopped by the limit resumes once the buffer is empty.
    if (self->in_off_ == self->in_.size()) {
      self->in_.clear();
      self->in_off_ = 0;
      self->room_.NotifyAll();
    }
    return static_cast<long>(n);
  }

  static Task<void> ReadLoop(std::shared_ptr<Libssh2Connection> self) {
    std::vector<std::byte> buf(32768);
    Parker p(self->ex_, {&self->room_});
    while (!self->Ended()) {
      while (!self->Ended() && self->InPending() > kSshMaxPendingIn) co_await p.Park();
      if (self->Ended()) break;
      // The limit is tested before the read, so the buffer can pass it by one read: at most
      // 4194304 + 32768 bytes wait.
      auto n = co_await self->transport_->Read(buf);
      if (!n) {
        self->End(n.error().Is(net::ErrEof) ? Error("ssh: connection closed by the server") : n.error());
        break;
      }
      const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
      self->in_.insert(self->in_.end(), b, b + *n);
      // Wakes the parked Drive calls, which then repeat their library call on the new bytes.
      self->changed_.NotifyAll();
    }
  }

  static Task<void> WriteLoop(std::shared_ptr<Libssh2Connection> self) {
    Parker p(self->ex_, {&self->out_ready_});
    std::vector<std::uint8_t> chunk;
    while (!self->Ended()) {
      while (!self->Ended() && self->out_.empty()) co_await p.Park();
      if (self->Ended()) break;
      chunk.clear();
      // Write suspends, and SendCallback may append to out_ meanwhile, so the bytes being sent sit
      // in a vector of their own. New ones wait for the next round, which keeps the order.
      chunk.swap(self->out_);
      auto r = co_await self->transport_->Write(std::as_bytes(std::span(chunk)));
      if (!r) {
        self->End(r.error());
        break;
      }
    }
  }

  LIBSSH2_SESSION* s_ = nullptr;
  std::vector<std::uint8_t> in_;
  // Bytes of in_ before this offset are already read; it never passes in_.size().
  std::size_t in_off_ = 0;
  std::vector<std::uint8_t> out_;
  Notifier out_ready_;  // bytes to send, or the end
  Notifier room_;       // the receive buffer drained
};

}  // namespace

Task<Result<std::shared_ptr<SshClient>>> StartLibssh2Client(const context::Context& ctx, net::ConnPtr transport,
                                                            const SshSessionConfig& config,
                                                            const SshHostKeyCheck& check) {
  // The executor of the calling coroutine becomes the connection's own: both loops and the channel
  // releases run on it.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await SshConnection::Start(std::make_shared<Libssh2Connection>(ex), ctx, std::move(transport), config,
                                          check);
}

}  // namespace zentra::adapter::outbound
