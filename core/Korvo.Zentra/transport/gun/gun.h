#pragma once
// gun: a proxied stream over one gRPC-style HTTP/2 call ("POST" to
// "/<service>/Tun", "application/grpc"); both bodies are gRPC messages that
// each carry one protobuf bytes field with a piece of the stream. The
// connection over a call, the server handler, and the client transport whose
// calls share pooled HTTP/2 connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/coro/owned.h"
#include "common/http2/session.h"
#include "common/net/deadline/conn.h"
#include "context/context.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::transport::gun {

namespace net = common::net;
namespace http2 = common::http2;
using net::Task;

/// A bad or cut payload length.
inline const Error ErrInvalidLength{"invalid length"};
/// Most bytes of a message head: flag, length, key and a 10-byte varint.
inline constexpr std::size_t kFrontHeadroom = 16;

/// The message head for a payload of `n` bytes; returns its length (6 + V).
std::size_t MessageHead(std::span<std::byte, kFrontHeadroom> out, std::uint64_t n);

/// What a call's start gives.
struct Started {
  http2::StreamPtr stream;
  net::Addr remote, local;
};
using InitFn = std::function<Task<Result<Started>>()>;

/// The stream over one call. The start runs once: at `Init`, at the first
/// read, or in a task of its own when the client opens the call; a `Close`
/// before it keeps it from ever running.
class Conn final : public common::buf::ExtendedConn, public net::Wrapper, public net::HalfCloser {
 public:
  Conn(const asio::any_io_executor& ex, InitFn init, std::function<void()> on_close = nullptr);
  ~Conn() override;

  Task<Result<void>> Init();
  /// Client: the call's request went out on `st`; writes go to it from now
  /// on, before the response headers come.
  void Opened(http2::StreamPtr st);
  /// The addresses of the connection the call will ride, known before its
  /// start.
  void KnownAddrs(net::Addr remote, net::Addr local) {
    remote_ = std::move(remote);
    local_ = std::move(local);
  }
  /// Server side: `Close` ends the response after what was written instead
  /// of resetting the stream, so that the end of a reply is not dropped.
  void EndGently() { gentle_ = true; }
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  /// One message per write.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  /// Ends our side of the call (END_STREAM) after what was written; the
  /// other side's messages are still read.
  Result<void> CloseWrite() override;
  /// Any deadline closes the call when it passes; the zero time removes it.
  Result<void> SetDeadline(net::Deadline at) override;
  Result<void> SetReadDeadline(net::Deadline at) override { return SetDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return SetDeadline(at); }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  net::Layer* Upstream() const override { return nullptr; }

 private:
  Task<Result<void>> Fill(std::size_t at_least);
  // Waits until the call can take writes: opened, or its start is over.
  Task<Result<void>> Writable();
  asio::any_io_executor ex_;
  InitFn init_;
  std::function<void()> on_close_;  // what closes with the call
  http2::StreamPtr stream_;  // once the start is over
  http2::StreamPtr writer_;  // from the moment the request went out
  net::Addr remote_, local_;
  enum class Start { kNone, kRunning, kDone } start_ = Start::kNone;
  std::optional<Error> init_err_;
  net::deadline::Notifier started_;
  std::string ahead_;  // body bytes read ahead (message heads)
  std::size_t off_ = 0;
  std::uint64_t remain_ = 0;
  bool closed_ = false;
  bool write_closed_ = false;
  bool gentle_ = false;
  std::shared_ptr<asio::steady_timer> deadline_;
};

/// Hands a gun call's stream to a server inbound.
using ConnHandler = std::function<Task<void>(net::ConnPtr)>;
/// What answers requests that are not gun calls; null: status 404.
using Fallback = http2::Session::Handler;

/// The request handler of an HTTP/2 server session for service `service`:
/// "POST" to exactly "/<service>/Tun" with a "content-type" beginning with
/// "application/grpc" is a gun call, everything else goes to `fallback`.
/// Calls carry the session connection's addresses: `remote` is the client's.
http2::Session::Handler NewServerHandler(std::string service, ConnHandler handler, Fallback fallback = nullptr,
                                         net::Addr remote = {}, net::Addr local = {});

/// What an HTTP/1.1 request that asks to go on in cleartext HTTP/2 brings.
struct H2cUpgrade {
  std::vector<std::byte> settings;  ///< "HTTP2-Settings", decoded
  http2::Headers request;           ///< the request in HTTP/2 form
};

/// Reads the HTTP/1.1 request head at the start of `conn`. When it asks for
/// an upgrade to cleartext HTTP/2 ("Upgrade: h2c" with "HTTP2-Settings", and
/// no body), answers 101 and returns the upgrade; otherwise returns none and
/// `conn` delivers the head again to whoever reads next.
Task<Result<std::optional<H2cUpgrade>>> TakeH2cUpgrade(net::ConnPtr& conn);

/// Answers the HTTP/1.1 request at the start of `conn` with 404 and closes
/// it: a port that serves only gun calls has nothing else to give.
Task<void> AnswerNotFound(net::ConnPtr conn);

/// Idle time-out of cleartext HTTP/2 connections.
inline constexpr auto kCleartextIdle = std::chrono::seconds(30);

/// Serves one HTTP/2 connection with `handler` until it ends, after `idle`
/// without open streams when given (`kCleartextIdle` for cleartext ones);
/// with `upgrade`, its first stream is the upgraded request.
Task<void> Serve(net::ConnPtr conn, http2::Session::Handler handler,
                 std::optional<std::chrono::steady_clock::duration> idle,
                 std::optional<H2cUpgrade> upgrade = std::nullopt);

/// The settings of gun calls.
struct Config {
  std::string ServiceName;  ///< empty: "GunService"
  std::string Host;         ///< ":authority" of the calls, default TLS server name
  std::string ClientFingerprint;
};

/// Dials the server for a new HTTP/2 connection.
using DialFn = std::function<Task<Result<net::ConnPtr>>(const context::Context&, std::string network,
                                                        std::string address)>;

/// The negotiated protocol was not "h2".
Error UnexpectedAlpn(std::string_view got);

/// The client side: HTTP/2 connections dialled with `dial` (and TLS when
/// settings are given), pooled per authority and shared by calls. A
/// connection lives on the executor that dialled it; a call from another
/// context opens its stream there, through that executor's bridge.
class TransportWrap : public std::enable_shared_from_this<TransportWrap> {
 public:
  /// What a bridge to an executor of the pool reaches: nothing of its own.
  struct Side {};

  TransportWrap(DialFn dial, std::shared_ptr<const component::tls::Config> tls, std::string client_fingerprint,
                stream_tls::ECHConfigPtr ech, stream_tls::RealityClientPtr reality);
  ~TransportWrap();

  /// A connection that can take a new call for `host` on the calling task's
  /// executor: a pooled one, else a new dial (bounded to 5 s).
  Task<Result<std::shared_ptr<http2::Session>>> GetSession(std::string host);
  /// The bridge to the executor whose pooled connection (or dial under way)
  /// for `host` a call from `ex` should use: none when `ex` has one itself
  /// or no executor has.
  std::optional<common::coro::Owned<Side>> Elsewhere(const std::string& host, const asio::any_io_executor& ex);
  /// Ends every call and pooled connection; later calls fail.
  void Close();
  /// Pooled connections (for tests and statistics).
  std::size_t Pooled() const;

 private:
  Task<Result<std::shared_ptr<http2::Session>>> Dial(std::string host);
  DialFn dial_;
  std::shared_ptr<const component::tls::Config> tls_;
  std::string fingerprint_;
  stream_tls::ECHConfigPtr ech_;
  stream_tls::RealityClientPtr reality_;
  struct Entry {
    std::string authority;
    asio::any_io_executor ex;
    std::weak_ptr<http2::Session> session;
  };
  // A dial in flight, which later callers on the same executor wait for.
  struct Pending {
    std::string authority;
    asio::any_io_executor ex;
    std::shared_ptr<std::optional<Result<std::shared_ptr<http2::Session>>>> result;
    std::shared_ptr<net::deadline::Notifier> done;
  };
  // The bridge to `ex`, made on first use; under `mu_`.
  common::coro::Owned<Side> SideOf(const asio::any_io_executor& ex);
  mutable std::mutex mu_;
  std::vector<Entry> pool_;
  std::vector<Pending> pending_;
  std::vector<std::pair<asio::any_io_executor, common::coro::Owned<Side>>> sides_;
  bool closed_ = false;
};
using TransportPtr = std::shared_ptr<TransportWrap>;

inline TransportPtr NewHTTP2Client(DialFn dial, std::shared_ptr<const component::tls::Config> tls,
                                   std::string client_fingerprint, stream_tls::ECHConfigPtr ech = nullptr,
                                   stream_tls::RealityClientPtr reality = nullptr) {
  return std::make_shared<TransportWrap>(std::move(dial), std::move(tls), std::move(client_fingerprint),
                                         std::move(ech), std::move(reality));
}

/// Opens one call on `transport`; the connection is returned at once and the
/// call opens in a task of its own. `on_close` runs when the call is closed.
Task<net::ConnPtr> StreamGunWithTransport(TransportPtr transport, const Config& cfg,
                                          std::function<void()> on_close = nullptr);
/// One call over the given connection (a transport of its own that dials
/// nothing else); closing the stream closes `conn`.
Task<net::ConnPtr> StreamGunWithConn(net::ConnPtr conn, std::shared_ptr<const component::tls::Config> tls,
                                     const Config& cfg, stream_tls::ECHConfigPtr ech = nullptr,
                                     stream_tls::RealityClientPtr reality = nullptr);

}  // namespace zentra::transport::gun
