// The three session kinds behind one interface.
#include <atomic>
#include <deque>

#include <boost/asio/detached.hpp>

#include "common/http2/session.h"
#include "common/net/deadline/signal.h"
#include "transport/mux/mux.h"
#include "transport/smux/read_ahead.h"
#include "transport/smux/smux.h"
#include "transport/yamux/yamux.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::mux {

namespace {

// Passes calls straight to one smux session. Destroying the wrapper closes that session, so
// anything that still needs it must keep a `SessionPtr`, as the server's stream tasks do.
class SmuxKind final : public Session {
 public:
  explicit SmuxKind(smux::SessionPtr s) : s_(std::move(s)) {}
  ~SmuxKind() override { s_->Close(); }
  Task<Result<net::ConnPtr>> Open() override { return s_->OpenStream(); }
  Task<Result<net::ConnPtr>> Accept() override { return s_->AcceptStream(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  void Close() override { s_->Close(); }

 private:
  smux::SessionPtr s_;
};

// The same thin wrapper over a yamux session, with the same rule: the session is closed with the
// last `SessionPtr`.
class YamuxKind final : public Session {
 public:
  explicit YamuxKind(yamux::SessionPtr s) : s_(std::move(s)) {}
  ~YamuxKind() override { s_->Close(); }
  Task<Result<net::ConnPtr>> Open() override { return s_->OpenStream(); }
  Task<Result<net::ConnPtr>> Accept() override { return s_->AcceptStream(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  void Close() override { s_->Close(); }

 private:
  yamux::SessionPtr s_;
};

// The body bytes an HTTP/2 stream holds, for a reader on another context.
class H2MuxSharedRead final : public smux::SharedRead {
 public:
  explicit H2MuxSharedRead(common::http2::StreamPtr st) : st_(std::move(st)) {}
  std::size_t TryRead(std::span<std::byte> into) override { return st_->TryRead(into); }
  bool AwaitReadable(std::move_only_function<void()> wake) override { return st_->AwaitReadable(std::move(wake)); }
  void Kick() override { st_->KickReader(); }

 private:
  // A share of its own, so the HTTP/2 stream object outlives the `H2MuxStream` this reader was
  // taken from.
  common::http2::StreamPtr st_;
};

// One CONNECT request of an HTTP/2 session as a stream. Closing ends our side
// (END_STREAM); the peer ends its own.
class H2MuxStream final : public net::Conn, public net::HalfCloser, public smux::SharedReadable {
 public:
  H2MuxStream(std::shared_ptr<common::http2::Session> session, common::http2::StreamPtr st)
      : session_(std::move(session)), st_(std::move(st)) {}
  // Dropping a stream without closing it still ends our side, because `Close` goes through
  // `CloseWrite`.
  ~H2MuxStream() override { (void)Close(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::ErrClosed);
    co_return co_await st_->Read(into);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    // Either flag stops writes, while reads stop only on `closed_`: after `CloseWrite` the peer's
    // remaining bytes can still be read.
    if (closed_ || write_closed_) co_return Fail(net::ErrClosed);
    if (auto w = co_await st_->Write(from); !w) co_return Fail(w.error());
    co_return from.size();
  }
  // The flag makes the end of our side go out once, however often `CloseWrite`, `Close` and the
  // destructor follow each other.
  Result<void> CloseWrite() override {
    if (!write_closed_) {
      write_closed_ = true;
      st_->CloseWrite();
    }
    return {};
  }
  Result<void> Close() override {
    if (closed_) return {};
    (void)CloseWrite();
    closed_ = true;
    return {};
  }
  net::Addr LocalAddr() const override { return session_->Conn().LocalAddr(); }
  net::Addr RemoteAddr() const override { return session_->Conn().RemoteAddr(); }
  std::shared_ptr<smux::SharedRead> SharedReader() override { return std::make_shared<H2MuxSharedRead>(st_); }
  // HTTP/2 streams have no deadlines of their own here.
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // Held by every stream, so the session object stays alive for the address calls as long as a
  // stream does.
  std::shared_ptr<common::http2::Session> session_;
  common::http2::StreamPtr st_;
  bool write_closed_ = false;
  bool closed_ = false;
};

const Error ErrH2MuxStatus{"h2mux: unexpected status"};

// HTTP/2 has no accept call to forward to, so one is built here: `H2MuxTake` runs for each
// incoming request and pushes it into the `Queue`, and `Accept` pops from it. The queue is a
// separate shared object so that the session's request handler can hold it without holding the
// kind, which itself owns the session; otherwise the two would keep each other alive.
class H2MuxKind final : public Session, public std::enable_shared_from_this<H2MuxKind> {
 public:
  struct Queue {
    std::deque<common::http2::StreamPtr> accepted;
    net::deadline::Notifier ready;
  };
  H2MuxKind(const asio::any_io_executor& ex, std::shared_ptr<Queue> q) : ex_(ex), q_(std::move(q)) {}
  // `s_` is still null when `NewSession` drops the kind after a failed session start.
  ~H2MuxKind() override {
    if (s_) s_->Close();
  }
  // Has to run before `Open`, `Accept` or `Close`, which use `s_` without a check. `Watch` is
  // given shares of the session, the flag and the queue, not the kind, so a running watch does not
  // keep the kind from being destroyed.
  void Set(std::shared_ptr<common::http2::Session> s) {
    s_ = std::move(s);
    asio::co_spawn(ex_, Watch(s_, ended_, q_), asio::detached);
  }
  // Marks the kind ended once the session has, for callers on other threads,
  // and wakes a waiting `Accept`.
  static Task<void> Watch(std::shared_ptr<common::http2::Session> s, std::shared_ptr<std::atomic<bool>> ended,
                          std::shared_ptr<Queue> q) {
    co_await s->Wait();
    *ended = true;
    // Comes after the flag is set, so a woken caller already sees `IsClosed` as true.
    q->ready.NotifyAll();
  }

  Task<Result<net::ConnPtr>> Open() override {
    // The authority is a fixed text; the real destination travels inside the stream, in the
    // request that `ReadStreamRequest` takes on the server.
    const common::http2::Headers h{{":method", "CONNECT"}, {":authority", "localhost"}};
    auto st = co_await s_->Request(h);
    if (!st) co_return Fail(st.error());
    // `H2MuxTake` answers 200 to a CONNECT and 405 to anything else. A refused stream is reset
    // here, as no `H2MuxStream` will ever own it.
    if ((*st)->Status() != 200) {
      (*st)->Reset();
      co_return Fail(ErrH2MuxStatus);
    }
    co_return net::ConnPtr(std::make_unique<H2MuxStream>(s_, std::move(*st)));
  }
  Task<Result<net::ConnPtr>> Accept() override {
    // Local shares keep the session and the queue alive while this coroutine is suspended.
    auto s = s_;
    auto q = q_;
    while (true) {
      // The queue is looked at before the session's end, so streams that arrived before the end
      // are still handed out. After each wake both checks run again, since a wake may mean a new
      // stream, the end, or a stream another caller has already taken.
      if (!q->accepted.empty()) {
        auto st = std::move(q->accepted.front());
        q->accepted.pop_front();
        co_return net::ConnPtr(std::make_unique<H2MuxStream>(s, std::move(st)));
      }
      if (s->Ended()) co_return Fail(common::http2::ErrSessionClosed);
      net::deadline::Parker p(ex_, {&q->ready});
      co_await p.Park();
    }
  }
  bool IsClosed() const override { return *ended_; }
  void Close() override { s_->Close(); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Queue> q_;
  std::shared_ptr<common::http2::Session> s_;
  // Atomic and shared with `Watch`: `IsClosed` reads only this flag and never touches the session
  // from a foreign thread.
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// Runs once for each request a peer opens on a server session. Only a CONNECT becomes a stream for
// `Accept`.
Task<void> H2MuxTake(std::shared_ptr<H2MuxKind::Queue> q, common::http2::StreamPtr st) {
  if (common::http2::Get(st->PeerHeaders(), ":method") != "CONNECT") {
    (void)st->Respond(405, {});
    st->CloseWrite();
    co_return;
  }
  // The 200 goes first, because the opening side waits for the status before it uses the stream.
  // If it cannot be sent, the stream is dropped and `Accept` never sees it.
  if (!st->Respond(200, {})) co_return;
  q->accepted.push_back(std::move(st));
  q->ready.NotifyAll();
}

}  // namespace

// Takes over `carrier` in every case, also on failure. `server` picks the role, which must be the
// opposite of the peer's. Only the HTTP/2 branch checks for a failed start; a value outside the
// three protocols falls through to the error at the end.
Result<SessionPtr> NewSession(const asio::any_io_executor& ex, net::ConnPtr carrier, Protocol p, bool server) {
  switch (p) {
    case Protocol::kSmux: {
      smux::Config cfg;
      auto s = server ? smux::Session::Server(ex, std::move(carrier), cfg) : smux::Session::Client(ex, std::move(carrier), cfg);
      return SessionPtr(std::make_shared<SmuxKind>(std::move(s)));
    }
    case Protocol::kYamux: {
      auto s = server ? yamux::Session::Server(ex, std::move(carrier)) : yamux::Session::Client(ex, std::move(carrier));
      return SessionPtr(std::make_shared<YamuxKind>(std::move(s)));
    }
    case Protocol::kH2Mux: {
      // The queue is made before the session because the request handler captures it, and `Set`
      // comes last because it needs the finished session. A client gets a queue too, but no
      // handler that fills it.
      auto q = std::make_shared<H2MuxKind::Queue>();
      auto kind = std::make_shared<H2MuxKind>(ex, q);
      auto s = server ? common::http2::Session::Server(
                            ex, std::move(carrier),
                            [q](common::http2::StreamPtr st) -> Task<void> { return H2MuxTake(q, std::move(st)); })
                      : common::http2::Session::Client(ex, std::move(carrier));
      if (!s) return Fail(s.error());
      kind->Set(std::move(*s));
      return SessionPtr(std::move(kind));
    }
  }
  return Fail(ErrBadSessionRequest);
}

}  // namespace zentra::transport::mux
