#pragma once
// HTTP/2 over one engine connection, client or server side, with streamed
// bodies: nghttp2 does the framing over memory (it never touches a socket)
// and this session moves its bytes to and from the connection it owns.
//
// A body read gives what the peer sent, and opens the flow-control window
// by what was read, so a slow reader slows the peer down. A body write
// returns once nghttp2 has taken every byte for sending (no upload buffer of
// our own). Everything runs on the executor the session was made on, except
// `TryRead`, `AwaitReadable` and `KickReader`, which a reader on another
// thread may call to take the body bytes held without a hop to the session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes/held.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/net/deadline/signal.h"

struct nghttp2_session;

namespace zentra::common::http2 {

using net::Task;

struct Header {
  std::string name, value;
};
using Headers = std::vector<Header>;

/// The first value of `name` (lower case) in `h`, or empty.
std::string Get(const Headers& h, std::string_view name);

/// The session ended (closed by us, the peer, or its connection).
inline const Error ErrSessionClosed{"http2: client connection lost"};
/// The peer reset the stream.
inline const Error ErrStreamReset{"http2: stream reset"};

class Session;

/// One request and its response.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  std::int32_t Id() const { return id_; }
  /// What the peer sent: the request (server side) or the response (client
  /// side) headers, pseudo-headers included.
  const Headers& PeerHeaders() const { return peer_headers_; }
  /// The ":status" of a response (client side); 0 before it came.
  int Status() const;

  /// At least one body byte; `ErrEof` after the peer ended the stream.
  Task<Result<std::size_t>> Read(std::span<std::byte> into);
  /// Sends all of `from` as DATA; returns once nghttp2 took it.
  Task<Result<void>> Write(std::span<const std::byte> from);
  /// Ends our side of the stream once what was written went out.
  void CloseWrite();
  /// Ends the stream at once in both directions (RST_STREAM).
  void Reset();
  /// Client: waits for the response headers of a stream from `Open`; fails
  /// when the stream or session ends first.
  Task<Result<void>> AwaitResponse();
  /// Server side: sends the response headers; the body follows by `Write`.
  Result<void> Respond(int status, const Headers& headers);
  bool Closed() const { return closed_; }

  /// Any thread: up to `into.size()` body bytes held, the same `Read` would
  /// return next; 0 when none are held (`Read` then waits, or tells why the
  /// stream ended). The window opens by them on the session's executor,
  /// once per burst of such reads.
  std::size_t TryRead(std::span<std::byte> into);
  /// Any thread: keeps `wake` to be called once, from the session's
  /// executor, when body bytes come, the stream ends or `KickReader` is
  /// called, and returns true; when bytes are held or the stream has ended
  /// already, calls it now and returns false. One at a time.
  bool AwaitReadable(std::move_only_function<void()> wake);
  /// Any thread: calls a kept `wake` now.
  void KickReader();

 private:
  friend class Session;
  explicit Stream(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  std::weak_ptr<Session> session_;
  std::int32_t id_ = -1;
  Headers peer_headers_;
  bool headers_done_ = false;
  common::bytes::HeldBytes held_;  // body bytes not read yet
  std::atomic<std::size_t> unreported_ = 0;  // read elsewhere, window not opened yet
  bool recv_eof_ = false;
  std::span<const std::byte> send_;  // what the pending write still has to give
  bool send_eof_ = false;            // END_STREAM after `send_`
  bool deferred_ = false;            // nghttp2 waits for data
  bool closed_ = false;
  std::optional<Error> err_;
  net::deadline::Notifier changed_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  /// Called for every request a server session receives, once its headers
  /// are in; runs as a task of its own.
  using Handler = std::function<Task<void>(StreamPtr)>;

  /// A client session over `conn`: the preface and SETTINGS go out now.
  static Result<std::shared_ptr<Session>> Client(const asio::any_io_executor& ex, net::ConnPtr conn);
  /// A server session over `conn` (cleartext by prior knowledge, or a TLS
  /// connection that agreed on "h2").
  static Result<std::shared_ptr<Session>> Server(const asio::any_io_executor& ex, net::ConnPtr conn, Handler handler);
  /// A server session over a connection whose HTTP/1.1 request asked to go
  /// on in cleartext HTTP/2 and was answered 101: `settings` is the
  /// request's decoded "HTTP2-Settings", `request` its headers in HTTP/2
  /// form, which become stream 1 (its body over, the answer ours to give).
  static Result<std::shared_ptr<Session>> UpgradedServer(const asio::any_io_executor& ex, net::ConnPtr conn,
                                                         Handler handler, std::span<const std::byte> settings,
                                                         Headers request);
  ~Session();

  /// Ends the session with GOAWAY once it has had no open stream for
  /// `idle`, counted from now and from the end of each last stream.
  void SetIdleTimeout(std::chrono::steady_clock::duration idle);

  /// Client: sends a request whose body is streamed (no length) and waits for
  /// the response headers.
  Task<Result<StreamPtr>> Request(const Headers& headers);
  /// Client: sends a request whose body is streamed and returns its stream
  /// at once; the body may go out before the response headers come.
  Result<StreamPtr> Open(const Headers& headers);
  /// Whether a new request may still go out on this session.
  bool CanTakeNewRequest() const;
  /// Streams still open.
  std::size_t OpenStreams() const { return streams_.size(); }
  /// Sends GOAWAY; open streams go on until they end.
  void Shutdown();
  /// Ends the session and its connection now; open streams fail with `err`.
  void Close(const Error& err = ErrSessionClosed);
  /// Returns once the session has ended (after `Shutdown`: when its streams
  /// are done).
  Task<void> Wait();
  bool Ended() const { return ended_; }
  net::Conn& Conn() { return *conn_; }

  struct Callbacks;

 private:
  friend class Stream;
  friend struct Callbacks;
  Session(const asio::any_io_executor& ex, net::ConnPtr conn, Handler handler);
  // With `upgrade`, stream 1 is the upgraded request (see UpgradedServer).
  struct Upgrade {
    std::span<const std::byte> settings;
    Headers request;
  };
  Result<void> Start(bool server, Upgrade* upgrade = nullptr);
  static Task<void> IdleLoop(std::weak_ptr<Session> weak, std::shared_ptr<asio::steady_timer> timer);
  static Task<void> ReadLoop(std::shared_ptr<Session> self);
  static Task<void> WriteLoop(std::shared_ptr<Session> self);
  void Kick() { want_write_.NotifyAll(); }
  // The window of `st` opens by `n` bytes read.
  void Consumed(Stream& st, std::size_t n);
  void End(const Error& err);
  Stream* Find(std::int32_t id) const;

  asio::any_io_executor ex_;
  net::ConnPtr conn_;
  Handler handler_;
  ::nghttp2_session* s_ = nullptr;
  std::vector<StreamPtr> streams_;
  // The carrier's bytes are read into blocks that body chunks keep alive
  // instead of being copied, up to a bound of blocks held at once.
  std::shared_ptr<std::byte[]> block_;
  std::size_t block_end_ = 0;
  std::shared_ptr<std::atomic<int>> block_chunks_;  // chunks still showing block_
  std::shared_ptr<std::atomic<int>> blocks_ = std::make_shared<std::atomic<int>>(0);
  // Waiters of readers elsewhere, woken once per carrier read.
  std::vector<std::move_only_function<void()>> wakes_;
  net::deadline::Notifier want_write_;
  net::deadline::Notifier ended_signal_;
  bool ended_ = false;
  bool goaway_ = false;
  std::optional<Error> err_;
  // The idle time-out, when set: its length, since when no stream is open,
  // and the timer that ends the session.
  std::chrono::steady_clock::duration idle_{};
  std::chrono::steady_clock::time_point idle_since_;
  std::shared_ptr<asio::steady_timer> idle_timer_;
};

}  // namespace zentra::common::http2
