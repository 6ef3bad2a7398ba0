#pragma once
// The client side of the Snell protocol, versions 1 to 3: a Shadowsocks-style
// AEAD stream with Snell's cipher (sub-keys by Argon2id), the request headers,
// the server's one-byte reply, UDP inside the stream (version 3), and the
// pool of streams that version 2 reuses.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/coro/asio.h"
#include "common/coro/semaphore.h"
#include "common/net/deadline/signal.h"
#include "common/net/packet/packet.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::snell {

using Bytes = std::vector<std::uint8_t>;
using common::net::Task;

inline const Error ErrUnsupportUDPVersion{"unsupport UDP version"};
inline const Error ErrCommandNotSupport{"command not support"};
inline const Error ErrInsufficientUDP{"insufficient UDP length"};
inline const Error ErrIPVersionInvalid{"ip version invalid"};
inline const Error ErrHostTooLong{"host name too long"};

/// Argon2id of the psk with `salt` (3 passes, 8 KiB, 1 lane, 32 bytes), cut
/// to `size` bytes.
Result<Bytes> SnellKDF(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> salt, std::size_t size);

/// The version-1 cipher (ChaCha20-Poly1305) and that of versions 2 and 3
/// (AES-128-GCM), both with 16-byte salts.
shadowsocks::shadowaead::CipherPtr NewChacha20Poly1305(std::span<const std::uint8_t> psk);
shadowsocks::shadowaead::CipherPtr NewAES128GCM(std::span<const std::uint8_t> psk);

/// A Snell stream: its first read of each request takes the server's reply.
class Snell final : public common::buf::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }
  bool replied() const { return reply_; }
  void ResetReply() { reply_ = false; }
  /// The AEAD stream below.
  common::net::Conn& Stream() { return inner(); }

 private:
  bool reply_ = false;
};

/// `c` in the AEAD stream of `version`.
std::unique_ptr<Snell> StreamConn(common::net::ConnPtr c, std::span<const std::uint8_t> psk, int version);

/// The request header, one write; a host over 255 bytes fails "host name too long".
Task<Result<void>> WriteHeader(common::net::Conn& c, const std::string& host, std::uint16_t port, int version);
/// The UDP request header (version 3 only).
Task<Result<void>> WriteUDPHeader(common::net::Conn& c, int version);
/// Marks the end of the current request: an empty chunk.
Task<Result<void>> HalfClose(Snell& c);

/// One datagram to `addr` (SOCKS form), cut into pieces of 16383 bytes.
Task<Result<std::size_t>> WritePacket(common::net::Conn& c, std::span<const std::uint8_t> addr,
                                      std::span<const std::uint8_t> payload);
/// One datagram from the stream into `into`; its source.
Task<Result<std::pair<common::net::Addr, std::size_t>>> ReadPacket(common::net::Conn& c, std::span<std::byte> into);

/// The datagram view of a stream whose UDP header was written.
common::net::packet::EnhancePacketConnPtr PacketConn(std::unique_ptr<Snell> c);

/// A stream handed out by the pool, with what is known of its request.
struct Lease {
  explicit Lease(std::unique_ptr<Snell> stream) : s(std::move(stream)) {}
  std::unique_ptr<Snell> s;
  bool request_ended = false;  ///< our end mark (the zero chunk) went out, or is on its way
  bool end_failed = false;     ///< the zero chunk's write failed
  bool reply_ended = false;    ///< the server's end mark was read
  int busy = 0;                ///< reads and writes under way on the stream
  common::net::deadline::Notifier idle;  ///< notified when `busy` drops to 0
};

/// Idle version-2 streams: at most 10, each at most 15000 ms idle. A stream
/// comes back only once the server has marked the end of its last request.
/// The pool and its streams live on one executor; other contexts reach them
/// through the owner's bridge.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Task<Result<std::unique_ptr<Snell>>>()>;
  explicit Pool(Factory factory) : factory_(std::move(factory)) {}
  ~Pool();
  /// An idle stream, else a new one.
  Task<Result<std::unique_ptr<Snell>>> Get();
  /// Ends the stream's request (unless that is done) and keeps the stream
  /// when the server ends it too.
  void Put(std::shared_ptr<Lease> lease, const asio::any_io_executor& ex);
  void Put(std::unique_ptr<Snell> s, const asio::any_io_executor& ex) {
    Put(std::make_shared<Lease>(std::move(s)), ex);
  }
  std::size_t IdleCount();

  static constexpr std::size_t kSize = 10;
  static constexpr std::int64_t kMaxAgeMs = 15000;

 private:
  static Task<void> Return(std::shared_ptr<Pool> self, std::shared_ptr<Lease> lease);
  struct Idle {
    std::unique_ptr<Snell> s;
    std::chrono::steady_clock::time_point since;
  };
  Factory factory_;
  std::mutex mu_;
  std::deque<Idle> idle_;
};

/// A pooled stream: half-closing ends its request with the zero chunk (the
/// stream below stays open for the next one), closing hands it back to its
/// pool.
class PoolConn final : public common::net::Conn, public common::net::Wrapper, public common::net::HalfCloser {
 public:
  /// `s` lives on `ex`.
  PoolConn(std::unique_ptr<Snell> s, std::shared_ptr<Pool> pool, asio::any_io_executor ex)
      : lease_(std::make_shared<Lease>(std::move(s))), pool_(std::move(pool)), ex_(std::move(ex)) {}
  ~PoolConn() override { (void)Close(); }
  /// The server's end mark of this request is returned as the zero-chunk
  /// error; one met before the reply is that of the request before, skipped.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  /// Sends the request's end mark; what the server still sends is read.
  Result<void> CloseWrite() override;
  common::net::Addr LocalAddr() const override { return s() ? s()->LocalAddr() : common::net::Addr{}; }
  common::net::Addr RemoteAddr() const override { return s() ? s()->RemoteAddr() : common::net::Addr{}; }
  Result<void> SetDeadline(common::net::Deadline t) override { return s() ? s()->SetDeadline(t) : Result<void>{}; }
  Result<void> SetReadDeadline(common::net::Deadline t) override {
    return s() ? s()->SetReadDeadline(t) : Result<void>{};
  }
  Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return s() ? s()->SetWriteDeadline(t) : Result<void>{};
  }
  common::net::Layer* Upstream() const override { return s(); }

 private:
  Snell* s() const { return lease_ ? lease_->s.get() : nullptr; }
  static Task<void> EndRequest(std::shared_ptr<Lease> lease);
  std::shared_ptr<Lease> lease_;
  std::shared_ptr<Pool> pool_;
  asio::any_io_executor ex_;
};

}  // namespace zentra::transport::snell
