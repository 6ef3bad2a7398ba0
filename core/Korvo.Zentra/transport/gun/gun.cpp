/*
 * Carries byte streams as gRPC calls over HTTP/2, on the client and on the server. A Conn frames
 * what is written and strips the framing from what is read; its start runs once, and readers wait
 * for its end while writers need just the opened request stream. On the server, a handler picks
 * out calls by path, method and content type and holds the request until the call is let go. On
 * the client, TransportWrap shares sessions per authority and executor under a mutex that is not
 * held across a suspension, and OpenCall starts a call on such a session.
 */
#include "transport/gun/gun.h"

#include <algorithm>
#include <cstring>

#include "common/base64/base64.h"
#include "common/http/http.h"
#include "common/net/buffered_conn.h"
#include "common/net/deadline/conn.h"
#include "common/net/contract/forward_conn.h"
#include "common/net/owned_conn.h"
#include "common/net/wrappers.h"
#include "common/pool/buffer_pool.h"
#include "common/strings/strings.h"
#include "transport/stream-tls/stream_tls.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::gun {

namespace http = common::http;

namespace {

// Size of one read in Fill. It may bring in more than the head asked for; the surplus stays in
// ahead_, and Read serves it first.
constexpr std::size_t kAhead = 4096;
constexpr std::string_view kUserAgent = "grpc-go/1.36.0";
// Bounds the dial and the TLS handshake together, since Dial runs both under one context.
constexpr auto kDialTimeout = std::chrono::seconds(5);

// Counts the seven-bit groups of n, with one for zero: 127 takes 1 byte, 128 and 300 take 2, the
// largest 64-bit value takes 10.
std::size_t UVarintLen(std::uint64_t n) {
  std::size_t v = 1;
  while (n >= 0x80) n >>= 7, ++v;
  return v;
}

}  // namespace

// Writes a zero flag byte, a 32-bit big-endian length, the key 0x0A and n as a varint, and returns
// the size of this head. For n = 300 the varint is AC 02 and the length 1 + 2 + 300 = 303, so the
// head is 00 00 00 01 2F 0A AC 02, 8 bytes. A 10-byte varint would make it 16 bytes, which the
// headroom has to hold.
std::size_t MessageHead(std::span<std::byte, kFrontHeadroom> out, std::uint64_t n) {
  const std::size_t v = UVarintLen(n);
  const std::uint64_t len = 1 + v + n;
  out[0] = std::byte{0};
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::byte>(len >> (24 - 8 * i));
  out[5] = std::byte{0x0A};
  std::size_t at = 6;
  while (n >= 0x80) {
    out[at++] = static_cast<std::byte>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out[at++] = static_cast<std::byte>(n);
  return at;
}

Error UnexpectedAlpn(std::string_view got) {
  return Errorf("http2: unexpected ALPN protocol {}, want {}", got, "h2");
}

// ---- the connection over a call

Conn::Conn(const asio::any_io_executor& ex, InitFn init, std::function<void()> on_close)
    : ex_(ex), init_(std::move(init)), on_close_(std::move(on_close)) {}

Conn::~Conn() {
  if (deadline_) deadline_->cancel();
  if (!closed_) (void)Close();
}

// The first caller runs init_, callers that come meanwhile park until kDone, and later ones get
// the stored outcome at once. A failure stays in init_err_; there is no second attempt.
Task<Result<void>> Conn::Init() {
  if (start_ == Start::kNone) {
    start_ = Start::kRunning;
    // Moved into this frame because a coroutine lambda reads its captures from the closure, which
    // has to outlive the await. What it captured is let go when Init returns.
    auto init = std::move(init_);
    auto r = co_await init();
    if (!r) {
      init_err_ = r.error();
    } else if (closed_) {
      // Close ran while the start was under way, so the stream that arrives late is reset here
      // instead of being kept.
      r->stream->Reset();
      init_err_ = net::ErrClosed;
    } else {
      stream_ = std::move(r->stream);
      // The client's start has set the writer through Opened by now; the server's start has not,
      // and then a CloseWrite made earlier is caught up on here.
      if (!writer_) {
        writer_ = stream_;
        if (write_closed_) writer_->CloseWrite();
      }
      remote_ = r->remote;
      local_ = r->local;
    }
    // Set on failure as well, and before the wake-up: a parked task that still saw kRunning would
    // park again.
    start_ = Start::kDone;
    started_.NotifyAll();
  } else if (start_ == Start::kRunning) {
    net::deadline::Parker parker(ex_, {&started_});
    while (start_ != Start::kDone) co_await parker.Park();
  }
  if (init_err_) co_return Fail(*init_err_);
  co_return Result<void>{};
}

// Called by the client's start between opening the request stream and awaiting its response. If
// the call was closed before that, Close had no writer to reset, so the stream is reset here.
void Conn::Opened(http2::StreamPtr st) {
  if (closed_) {
    st->Reset();
    return;
  }
  writer_ = std::move(st);
  if (write_closed_) writer_->CloseWrite();
  started_.NotifyAll();
}

// Waits for less than Init does: a writer is enough, even while the response is pending. A start
// that ends without giving a writer ends the wait too, and its error is returned.
Task<Result<void>> Conn::Writable() {
  if (start_ == Start::kNone) co_return co_await Init();
  if (!writer_ && start_ == Start::kRunning) {
    net::deadline::Parker parker(ex_, {&started_});
    while (!writer_ && start_ != Start::kDone) co_await parker.Park();
  }
  if (init_err_) co_return Fail(*init_err_);
  co_return Result<void>{};
}

// Drops the consumed bytes first, so positions in ahead_ taken before the call are stale after it.
// End of stream with nothing buffered stays a plain EOF, the normal end between messages; with
// part of a head buffered it becomes ErrUnexpectedEOF.
Task<Result<void>> Conn::Fill(std::size_t at_least) {
  if (off_ > 0) ahead_.erase(0, off_), off_ = 0;
  while (ahead_.size() < at_least) {
    char buf[kAhead];
    auto n = co_await stream_->Read(std::as_writable_bytes(std::span(buf)));
    if (!n) {
      if (!ahead_.empty() && n.error().Is(net::ErrEof)) co_return Fail(net::ErrUnexpectedEOF);
      co_return Fail(n.error());
    }
    ahead_.append(buf, *n);
  }
  co_return Result<void>{};
}

// Presents the payloads as one byte stream; remain_ carries the rest of the current message from
// one Read to the next. A buffered 10-byte message read into 4 bytes gives 4, 4 and 2.
Task<Result<std::size_t>> Conn::Read(std::span<std::byte> into) {
  if (auto r = co_await Init(); !r) co_return Fail(r.error());
  // Tested after Init, as the call may have been closed while this read waited for the start.
  if (closed_) co_return Fail(net::ErrClosed);
  if (into.empty()) co_return 0;
  for (;;) {
    if (remain_ > 0) {
      // Capped at remain_ so that a read straight from the stream cannot swallow the next
      // message's head. The minimum is taken in 64 bits, before the cast, so a huge length is not
      // cut.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remain_));
      std::size_t n = 0;
      if (off_ < ahead_.size()) {
        n = std::min(want, ahead_.size() - off_);
        std::memcpy(into.data(), ahead_.data() + off_, n);
        off_ += n;
      } else {
        auto r = co_await stream_->Read(into.first(want));
        // The head promised more payload, so the end of the stream here is not a normal end.
        if (!r) co_return Fail(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
        n = *r;
      }
      remain_ -= n;
      co_return n;
    }
    // The 5-byte message head and the field key go unchecked; the varint
    // gives the payload length.
    if (ahead_.size() - off_ < 7) {
      if (auto r = co_await Fill(7); !r) co_return Fail(r.error());
    }
    std::uint64_t n = 0;
    std::size_t at = off_ + 6;
    for (int shift = 0;; shift += 7) {
      // Ten groups, at shifts 0 to 63, cover 64 bits; a varint that goes on after them is
      // rejected.
      if (shift >= 70) co_return Fail(ErrInvalidLength);
      if (at >= ahead_.size()) {
        // Counted from off_, because Fill moves the unread bytes to the front. With off_ = 20 and
        // the second varint byte due at 27, need is 8; afterwards off_ is 0 and the position is
        // rebuilt as 0 + 6 + 7 / 7 = 7.
        const auto need = at + 1 - off_;
        if (auto r = co_await Fill(need); !r) {
          co_return Fail(r.error().Is(net::ErrUnexpectedEOF) || r.error().Is(net::ErrEof) ? ErrInvalidLength
                                                                                           : r.error());
        }
        at = off_ + 6 + static_cast<std::size_t>(shift / 7);
      }
      const auto b = static_cast<unsigned char>(ahead_[at++]);
      n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    off_ = at;
    remain_ = n;
    if (n == 0) continue;  // an empty message gives nothing to return
  }
}

// Puts the payload right behind a head of varying size, so both leave in one stream write. An
// empty write still sends a message, 00 00 00 00 02 0A 00, which Read skips on the other side. The
// count returned is that of the payload, without the head.
Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> from) {
  if (auto r = co_await Writable(); !r) co_return Fail(r.error());
  // Looked at after the wait in Writable, during which either kind of close may have happened.
  if (closed_ || write_closed_ || !writer_) co_return Fail(net::ErrClosed);
  common::pool::PooledBuffer block(kFrontHeadroom + from.size());
  const auto hl = MessageHead(std::span<std::byte, kFrontHeadroom>(block.data(), kFrontHeadroom), from.size());
  if (!from.empty()) std::memcpy(block.data() + hl, from.data(), from.size());
  if (auto w = co_await writer_->Write(std::span(block.data(), hl + from.size())); !w) co_return Fail(w.error());
  co_return from.size();
}

// closed_ is set before the rest, so a call back into Close from on_close_ returns at once.
Result<void> Conn::Close() {
  if (closed_) return {};
  closed_ = true;
  // A call that was not started is marked as finished with ErrClosed, so a later Read or Write
  // returns this error instead of opening a request.
  if (start_ == Start::kNone) {
    start_ = Start::kDone;
    init_err_ = net::ErrClosed;
    init_ = nullptr;
  }
  if (deadline_) deadline_->cancel();
  // A call still waiting for its response headers is reset as well: closing
  // never waits on a server that does not answer.
  if (writer_) {
    writer_->CloseWrite();
    // With gentle_ set, ending the write side is enough and the stream is not reset.
    if (!gentle_) writer_->Reset();
  }
  // Emptied before it is called, so the hook runs once and what it captured is released
  // afterwards.
  if (on_close_) std::exchange(on_close_, nullptr)();
  started_.NotifyAll();
  return {};
}

// Ends the write side while reading goes on. If there is no writer yet, write_closed_ is
// remembered and applied when Opened or Init sets one.
Result<void> Conn::CloseWrite() {
  if (closed_ || std::exchange(write_closed_, true)) return {};
  if (writer_) writer_->CloseWrite();
  return {};
}

// One timer covers reads and writes, and when it fires the whole call is closed. A cancelled timer
// may already have queued a successful completion, so the handler also checks that its timer still
// exists: a new deadline or the end of the Conn drops the timer, and the handler then leaves the
// Conn alone.
Result<void> Conn::SetDeadline(net::Deadline at) {
  if (deadline_) deadline_->cancel();
  deadline_.reset();
  if (at == net::kNoDeadline) return {};
  deadline_ = std::make_shared<asio::steady_timer>(ex_, at);
  deadline_->async_wait([this, t = std::weak_ptr<asio::steady_timer>(deadline_)](const boost::system::error_code& ec) {
    if (!ec && !t.expired()) (void)Close();
  });
  return {};
}

// ---- the server handler

namespace {

// What the request's task and the call handed to the connection handler
// share: the request lasts until the call is let go, which may be long after
// the handler has returned (the tunnel keeps the connection it was given).
struct CallState {
  asio::any_io_executor ex;
  bool ended = false;     // the request is over: nothing more is written
  bool released = false;  // the call was closed or dropped
  net::deadline::Notifier changed;
};

// The server side's call: writes stop once the request has ended; closing
// it or letting it go ends the request.
class ServerConn final : public common::buf::ConnWrapper {
 public:
  explicit ServerConn(net::ConnPtr inner, std::shared_ptr<CallState> state)
      : ConnWrapper(std::move(inner)), state_(std::move(state)) {}
  ~ServerConn() override { Let(); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (state_->ended) co_return Fail(net::ErrClosed);
    co_return co_await ConnWrapper::Write(from);
  }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override {
    co_return co_await ExtendedConn::WriteBuffer(std::move(b));
  }
  Result<void> Close() override {
    auto r = ConnWrapper::Close();
    Let();
    return r;
  }

 private:
  // Reached from Close and from the destructor, so let_ lets a single post through. The flag is
  // changed on the request's executor, where the handler is parked, since the call may be dropped
  // on another one; the copied pointer keeps the state alive until the post runs.
  void Let() {
    if (std::exchange(let_, true)) return;
    auto state = state_;
    asio::post(state->ex, [state] {
      state->released = true;
      state->changed.NotifyAll();
    });
  }
  std::shared_ptr<CallState> state_;
  bool let_ = false;
};

}  // namespace

http2::Session::Handler NewServerHandler(std::string service, ConnHandler handler, Fallback fallback, net::Addr remote,
                                         net::Addr local) {
  const std::string path = "/" + service + "/Tun";
  // This coroutine reads its captures through the closure, so the closure has to outlive the
  // requests running on it.
  return [path, handler = std::move(handler), fallback = std::move(fallback), remote = std::move(remote),
          local = std::move(local)](http2::StreamPtr st) -> Task<void> {
    const auto& h = st->PeerHeaders();
    const bool call = http2::Get(h, ":path") == path && http2::Get(h, ":method") == "POST" &&
                      http2::Get(h, "content-type").starts_with("application/grpc");
    if (!call) {
      if (fallback) {
        co_await fallback(st);
      } else {
        (void)st->Respond(404, {{"content-type", "text/plain; charset=utf-8"}});
        // 19 counts the text with its newline and leaves out the literal's terminating null.
        co_await st->Write(std::as_bytes(std::span("404 page not found\n", 19)));
        st->CloseWrite();
      }
      co_return;
    }
    if (!st->Respond(200, {{"content-type", "application/grpc"}, {"te", "trailers"}})) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<CallState>();
    state->ex = ex;
    auto conn = std::make_unique<Conn>(
        ex, [st, remote, local]() -> Task<Result<Started>> { co_return Started{st, remote, local}; });
    conn->EndGently();
    (void)co_await conn->Init();
    co_await handler(std::make_unique<ServerConn>(net::NewDeadlineConn(ex, std::move(conn)), state));
    {
      net::deadline::Parker parker(ex, {&state->changed});
      while (!state->released) co_await parker.Park();
    }
    // The tunnel may still hold a ServerConn it has closed; from here on its writes are refused
    // before they reach the stream.
    state->ended = true;
    st->CloseWrite();
  };
}

// Gives the request to serve over HTTP/2 once the 101 answer is sent. For other requests it gives
// nullopt and puts a connection in place of conn that replays the bytes read here, so the caller
// can serve it as if untouched.
Task<Result<std::optional<H2cUpgrade>>> TakeH2cUpgrade(net::ConnPtr& conn) {
  http::Reader reader(*conn);
  auto head = co_await reader.ReadHead();
  if (!head) co_return Fail(head.error());
  // The reader may have taken bytes beyond the head; they are gone from the connection and have to
  // be kept with it for the replay.
  std::string replay = *head + reader.TakeAhead();
  auto request = http::ParseRequestHead(*head);
  std::optional<std::string> settings;
  // Both header tokens and the settings field have to be there, and no body may be announced: it
  // would sit between the head and the HTTP/2 preface.
  if (request && request->headers.HasToken("Upgrade", "h2c") &&
      request->headers.HasToken("Connection", "HTTP2-Settings") && request->headers.Has("HTTP2-Settings") &&
      !request->headers.Has("Transfer-Encoding") &&
      (!request->headers.Has("Content-Length") || request->headers.Get("Content-Length") == "0")) {
    // The field is base64url without padding; equals signs at the end are cut off, so a padded
    // value decodes as well.
    auto text = request->headers.Get("HTTP2-Settings");
    while (text.ends_with('=')) text.pop_back();
    auto decoded = common::base64::Decode(text, common::base64::Encoding::RawURL);
    // Settings that do not decode leave the optional empty, and the request is then replayed like
    // one that asked for no upgrade.
    if (decoded) settings = std::move(*decoded);
  }
  if (!settings) {
    std::vector<std::byte> bytes(replay.size());
    std::memcpy(bytes.data(), replay.data(), replay.size());
    conn = std::make_unique<net::CachedConn>(std::move(conn), std::move(bytes));
    co_return std::optional<H2cUpgrade>();
  }
  constexpr std::string_view kSwitching = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  if (auto w = co_await http::WriteAll(*conn, kSwitching); !w) co_return Fail(w.error());
  // What the client sent after the head is its HTTP/2 preface.
  if (auto ahead = std::string_view(replay).substr(head->size()); !ahead.empty()) {
    std::vector<std::byte> bytes(ahead.size());
    std::memcpy(bytes.data(), ahead.data(), ahead.size());
    conn = std::make_unique<net::CachedConn>(std::move(conn), std::move(bytes));
  }
  H2cUpgrade up;
  up.settings.resize(settings->size());
  std::memcpy(up.settings.data(), settings->data(), settings->size());
  // HTTP/2 wants the pseudo-header fields ahead of the regular ones, so these four come first;
  // Host turns into :authority and is skipped below.
  up.request = {{":method", request->method},
                {":scheme", "http"},
                {":authority", request->headers.Get("Host")},
                {":path", request->target}};
  // Connection-specific fields have no place in HTTP/2.
  for (const auto& [name, value] : request->headers.items) {
    // HTTP/2 field names are lower case; lowering them first also makes the comparisons
    // independent of the client's spelling.
    const auto lower = common::strings::Lower(name);
    if (lower == "host" || lower == "connection" || lower == "upgrade" || lower == "http2-settings" ||
        lower == "keep-alive" || lower == "proxy-connection" || lower == "te")
      continue;
    up.request.push_back({lower, value});
  }
  co_return std::optional<H2cUpgrade>(std::move(up));
}

// Reads the request head before it answers. If no head arrives, nothing is sent, and the
// connection is closed in both cases.
Task<void> AnswerNotFound(net::ConnPtr conn) {
  http::Reader reader(*conn);
  if (auto head = co_await reader.ReadHead(); head) {
    constexpr std::string_view kNotFound =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
        "404 page not found\n";
    (void)co_await http::WriteAll(*conn, kNotFound);
  }
  (void)conn->Close();
}

// Returns when the session is over, or at once if it cannot be set up. After an upgrade the first
// request came over HTTP/1.1, so its settings and header fields are handed to the session instead
// of being read from the connection.
Task<void> Serve(net::ConnPtr conn, http2::Session::Handler handler,
                 std::optional<std::chrono::steady_clock::duration> idle, std::optional<H2cUpgrade> upgrade) {
  auto ex = co_await asio::this_coro::executor;
  auto s = upgrade ? http2::Session::UpgradedServer(ex, std::move(conn), std::move(handler), upgrade->settings,
                                                    std::move(upgrade->request))
                   : http2::Session::Server(ex, std::move(conn), std::move(handler));
  if (!s) co_return;
  if (idle) (*s)->SetIdleTimeout(*idle);
  co_await (*s)->Wait();
}

// ---- the client transport

namespace {

// The caller's hold on a call whose start may still be running in a task of
// its own; letting go of it closes the call.
class Handle final : public net::ForwardConn<common::buf::ExtendedConn, std::shared_ptr<Conn>> {
 public:
  using ForwardConn::ForwardConn;
  // Closes explicitly, because the start task may hold another reference to the Conn and would put
  // off its destructor.
  ~Handle() override { (void)inner_->Close(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
};

}  // namespace

TransportWrap::TransportWrap(DialFn dial, std::shared_ptr<const component::tls::Config> tls,
                             std::string client_fingerprint, stream_tls::ECHConfigPtr ech,
                             stream_tls::RealityClientPtr reality)
    : dial_(std::move(dial)),
      tls_(std::move(tls)),
      fingerprint_(std::move(client_fingerprint)),
      ech_(std::move(ech)),
      reality_(std::move(reality)) {}

TransportWrap::~TransportWrap() { Close(); }

// The pool refers to sessions weakly, so an entry can outlast its session; such entries are not
// counted here and are erased by the next lookup.
std::size_t TransportWrap::Pooled() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(pool_.begin(), pool_.end(), [](const Entry& e) { return !e.session.expired(); }));
}

// Finds or creates the bridge of an executor. The caller holds mu_, which guards sides_, and gets
// a copy, since a later emplace_back may move the elements.
common::coro::Owned<TransportWrap::Side> TransportWrap::SideOf(const asio::any_io_executor& ex) {
  for (auto& [at, side] : sides_)
    if (at == ex) return side;
  sides_.emplace_back(ex, common::coro::Owned<Side>(ex, std::make_shared<Side>()));
  return sides_.back().second;
}

// Gives a bridge to another executor that has, or is dialling, a connection to this host. It gives
// nullopt if the caller's own executor has one, if nobody has one, or if the transport is closed;
// the call is then made where it is. Pending dials count, so a second executor joins a connection
// still being set up.
std::optional<common::coro::Owned<TransportWrap::Side>> TransportWrap::Elsewhere(const std::string& host,
                                                                                const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  std::erase_if(pool_, [](const Entry& e) { return e.session.expired(); });
  // Points into pool_ or pending_ and is used under the same lock; SideOf changes neither list.
  const asio::any_io_executor* other = nullptr;
  for (const auto& e : pool_) {
    if (e.authority != host) continue;
    if (e.ex == ex) return std::nullopt;
    if (other == nullptr) other = &e.ex;
  }
  for (const auto& p : pending_) {
    if (p.authority != host) continue;
    if (p.ex == ex) return std::nullopt;
    if (other == nullptr) other = &p.ex;
  }
  if (other == nullptr) return std::nullopt;
  return SideOf(*other);
}

// Takes the lists out under the lock and works on them after releasing it. closed_ makes later
// GetSession calls fail, and a dial still under way sees it when it finishes.
void TransportWrap::Close() {
  std::vector<Entry> pool;
  std::vector<std::pair<asio::any_io_executor, common::coro::Owned<Side>>> sides;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    pool.swap(pool_);
    sides.swap(sides_);
  }
  // The bridges hold nothing of their own: dropped, not closed, so that no
  // work goes to a context that may be gone already. A call still queued on
  // one finds the transport closed.
  sides.clear();
  for (auto& e : pool) {
    // Each session lives on its own executor.
    asio::post(e.ex, [w = e.session] {
      if (auto s = w.lock()) s->Close(Error("http2: client connection force closed via ClientConn.Close"));
    });
  }
}

// Gives a session to host on the calling executor: one from the pool, else the outcome of a dial
// already under way there, else that of a dial of its own. Sessions are not handed across
// executors; Elsewhere and the bridge serve that case.
Task<Result<std::shared_ptr<http2::Session>>> TransportWrap::GetSession(std::string host) {
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(context::ErrCanceled);
    std::erase_if(pool_, [](const Entry& e) { return e.session.expired(); });
    for (auto& e : pool_) {
      if (e.authority != host || e.ex != ex) continue;
      auto s = e.session.lock();
      // A live session that can take no further request is passed over but stays in the pool, and
      // a new connection is set up beside it.
      if (s && s->CanTakeNewRequest()) co_return s;
    }
  }
  Pending mine;
  {
    std::lock_guard lock(mu_);
    // A dial is matched by host and executor. The copy shares its result and notifier, so both
    // stay alive for this waiter after the dialler has removed its entry.
    for (auto& p : pending_) {
      if (p.authority == host && p.ex == ex) mine = p;
    }
    if (!mine.result) {
      mine = Pending{host, ex, std::make_shared<std::optional<Result<std::shared_ptr<http2::Session>>>>(),
                     std::make_shared<net::deadline::Notifier>()};
      pending_.push_back(mine);
    } else {
      mine.authority.clear();  // a waiter, not the dialler
    }
  }
  if (mine.authority.empty()) {
    // Another call of this executor dials: its connection serves both.
    net::deadline::Parker parker(ex, {mine.done.get()});
    while (!mine.result->has_value()) co_await parker.Park();
    co_return **mine.result;
  }
  auto s = co_await Dial(host);
  std::lock_guard lock(mu_);
  // Found by the identity of its result. The entry goes whether or not the dial succeeded, so
  // parked callers share a failure while a later call dials again.
  std::erase_if(pending_, [&](const Pending& p) { return p.result == mine.result; });
  // Close may have run during the dial, when this session was not yet in the pool for it to find.
  if (s && closed_) {
    (*s)->Close();
    s = Fail(context::ErrCanceled);
  }
  if (s) pool_.push_back({host, ex, *s});
  *mine.result = s;
  mine.done->NotifyAll();
  co_return s;
}

Task<Result<std::shared_ptr<http2::Session>>> TransportWrap::Dial(std::string host) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), kDialTimeout);
  std::string address = host;
  // Adds the port when the host has none: "a.test" becomes "a.test:443" and "[::1]" becomes
  // "[::1]:443", while "a.test:8443" stays as it is.
  if (address.find(':') == std::string::npos || (address.starts_with('[') && address.ends_with(']')))
    address += ":443";
  const std::string network = "tcp";  // named: no temporaries inside a co_await (g++ 12)
  auto raw = co_await dial_(ctx, network, address);
  if (!raw) {
    cancel();
    co_return Fail(raw.error());
  }
  net::ConnPtr conn = std::move(*raw);
  if (tls_) {
    // A copy, because tls_ is shared and const and the changes below belong to this connection.
    component::tls::Config settings = *tls_;
    // A configured list without "h2" gets it at the front and keeps its other entries.
    if (std::find(settings.next_protos.begin(), settings.next_protos.end(), "h2") == settings.next_protos.end())
      settings.next_protos.insert(settings.next_protos.begin(), "h2");
    // A configured name wins. Otherwise it comes from the host, and a single colon marks a port to
    // cut off: "a.test:8443" gives "a.test".
    if (settings.server_name.empty()) {
      auto colon = host.rfind(':');
      settings.server_name = colon != std::string::npos && host.find(']') == std::string::npos &&
                                     host.find(':') == colon
                                 ? host.substr(0, colon)
                                 : host;
    }
    const stream_tls::HandshakeOptions options{
        .client_fingerprint = fingerprint_, .ech = ech_.get(), .reality = reality_.get()};
    auto t = co_await stream_tls::ClientHandshake(ctx, std::move(conn), std::move(settings), options);
    cancel();
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
    // Without a REALITY client the handshake has to have settled on h2; another protocol closes
    // the connection, as the HTTP/2 session could not run on it.
    if (!reality_) {
      const auto proto = stream_tls::NegotiatedProtocol(*conn);
      if (proto != "h2") {
        (void)conn->Close();
        co_return Fail(UnexpectedAlpn(proto));
      }
    }
  } else {
    cancel();
  }
  co_return http2::Session::Client(ex, std::move(conn));
}

namespace {

// One call on `transport`, living on `ex` (the calling task's executor): its
// start rides `session` when given, else a connection of the pool.
net::ConnPtr OpenCall(const asio::any_io_executor& ex, TransportPtr transport, const Config& cfg,
                      std::function<void()> on_close,
                      std::optional<Result<std::shared_ptr<http2::Session>>> session = std::nullopt) {
  const std::string service = cfg.ServiceName.empty() ? "GunService" : cfg.ServiceName;
  http2::Headers headers{{":method", "POST"},
                         {":scheme", "https"},
                         {":authority", cfg.Host},
                         {":path", "/" + service + "/Tun"},
                         {"content-type", "application/grpc"},
                         {"user-agent", std::string(kUserAgent)}};
  // The request body flows as soon as the request is out, as a gRPC client
  // sends its messages before the server answers: some servers answer only
  // once the first message came.
  auto self = std::make_shared<std::weak_ptr<Conn>>();
  // The Conn owns this closure, so self is weak: a strong pointer back would keep both alive for
  // good. It is filled in once the Conn exists, before the start is spawned.
  auto init = [transport, headers, host = cfg.Host, self, session]() -> Task<Result<Started>> {
    Result<std::shared_ptr<http2::Session>> s;
    if (session) {
      s = *session;
    } else {
      s = co_await transport->GetSession(host);
    }
    // A session passed in may hold an error; it becomes the outcome of the start, and reads and
    // writes return it.
    if (!s) co_return Fail(s.error());
    auto st = (*s)->Open(headers);
    if (!st) co_return Fail(st.error());
    // Comes before the wait for the response, so that writers parked in Writable can go on.
    if (auto c = self->lock()) c->Opened(*st);
    if (auto r = co_await (*st)->AwaitResponse(); !r) co_return Fail(r.error());
    co_return Started{std::move(*st), (*s)->Conn().RemoteAddr(), (*s)->Conn().LocalAddr()};
  };
  auto conn = std::make_shared<Conn>(ex, std::move(init), std::move(on_close));
  // With the session at hand its addresses are known now; otherwise they arrive with the end of
  // the start.
  if (session && *session) conn->KnownAddrs((**session)->Conn().RemoteAddr(), (**session)->Conn().LocalAddr());
  *self = conn;
  // The call opens now, without waiting for a first read or write; the task
  // keeps the call alive until its start is over.
  asio::co_spawn(ex, [c = conn]() -> Task<void> { (void)co_await c->Init(); }, asio::detached);
  return net::ConnPtr(std::make_unique<Handle>(std::move(conn)));
}

}  // namespace

Task<net::ConnPtr> StreamGunWithTransport(TransportPtr transport, const Config& cfg, std::function<void()> on_close) {
  auto ex = co_await asio::this_coro::executor;
  // A connection of the pool that lives on another context carries this
  // call too: the call is made there (its stream, framing and start) and
  // reached from here through the bridge, so one authority keeps one
  // connection whatever context its callers run on.
  if (auto side = transport->Elsewhere(cfg.Host, ex)) {
    // Runs on the executor that owns the connection, so it takes copies of what it needs.
    // GetSession is asked again there, since the connection seen by Elsewhere may have gone; its
    // error goes into the call rather than leading back to a dial here.
    auto open = [transport, cfg, on_close](TransportWrap::Side&) -> Task<Result<net::ConnPtr>> {
      auto here = co_await asio::this_coro::executor;
      auto s = co_await transport->GetSession(cfg.Host);
      co_return OpenCall(here, transport, cfg, on_close, std::move(s));
    };
    auto opening = net::OpenOnOwner(*side, std::move(open));
    if (auto c = co_await std::move(opening)) co_return std::move(*c);
    // That context is gone: the call is made here.
  }
  co_return OpenCall(ex, std::move(transport), cfg, std::move(on_close));
}

// Runs one call over a connection that is already open, by giving it a transport of its own whose
// dial hands out that connection.
Task<net::ConnPtr> StreamGunWithConn(net::ConnPtr conn, std::shared_ptr<const component::tls::Config> tls,
                                     const Config& cfg, stream_tls::ECHConfigPtr ech,
                                     stream_tls::RealityClientPtr reality) {
  auto given = std::make_shared<net::ConnPtr>(std::move(conn));
  // Ignores the address and gives the connection away once: the move leaves an empty pointer, so a
  // second dial fails with ErrClosed.
  auto dial = [given](const context::Context&, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    if (!*given) co_return Fail(net::ErrClosed);
    co_return std::move(*given);
  };
  auto transport = NewHTTP2Client(std::move(dial), std::move(tls), cfg.ClientFingerprint, std::move(ech),
                                  std::move(reality));
  // Closing the stream ends its own transport and with it the connection.
  std::function<void()> on_close = [transport] { transport->Close(); };
  auto c = co_await StreamGunWithTransport(transport, cfg, std::move(on_close));
  co_return c;
}

}  // namespace zentra::transport::gun
