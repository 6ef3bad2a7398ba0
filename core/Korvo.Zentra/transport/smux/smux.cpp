/*
 * Runs many streams over one carrier connection. `RecvLoop` is the carrier's only reader: it
 * parses frames, pushes payloads to the `StreamState` of their id, charges them to `bucket_` and
 * parks while that is spent. Stream reads take those bytes and report them to `Consumed`, which
 * refills the bucket and, in version 2, tells the peer. Writes pass the window check in
 * `StreamWrite` and leave through `WriteData`; control frames leave through `WriteFrame`. Both
 * hold `write_lock_` for the whole carrier write, as it also guards the shared frame buffers.
 * `End` stops a session: it keeps the first error and wakes the waiters, which test their
 * conditions again.
 */
#include "transport/smux/smux.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/detached.hpp>

#include "common/bytes/copy.h"
#include "common/net/read_full.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::smux {

namespace {

// Low byte first: 2C 01 gives 0x2C | 0x01 << 8 = 300.
std::uint16_t SmuxLe16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8);
}
// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more does
// not reach the sign bit of an int.
std::uint32_t SmuxLe32(const std::byte* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void SmuxPutLe32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

// Becomes the session's `err_`, so later opens and accepts return it, while a stream's `Read`
// reports `ErrBrokenPipe`.
const Error ErrSmuxTimeout{"smux: keep-alive timeout"};
// The most one carrier write of a stream's data carries.
constexpr std::size_t kMaxWriteBatch = 256 * 1024;

}  // namespace

// Version 1, command 2, length 300 and stream 5 give 01 02 2C 01 05 00 00 00; the last four bytes
// come from `SmuxPutLe32`.
std::array<std::byte, kHeaderSize> Header(std::uint8_t version, std::uint8_t cmd, std::uint16_t length,
                                          std::uint32_t sid) {
  std::array<std::byte, kHeaderSize> h{static_cast<std::byte>(version), static_cast<std::byte>(cmd),
                                       static_cast<std::byte>(length), static_cast<std::byte>(length >> 8)};
  SmuxPutLe32(h.data() + 4, sid);
  return h;
}

// A stream as a connection. It keeps its session alive; closing it sends FIN
// (once) and forgets the stream's unread bytes.
class StreamConn final : public net::Conn, public net::HalfCloser, public SharedReadable, public net::GatherWriter {
 public:
  StreamConn(std::shared_ptr<Session> s, std::shared_ptr<detail::StreamState> st)
      : session_(std::move(s)), st_(std::move(st)) {}
  ~StreamConn() override { (void)Close(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return session_->StreamRead(*st_, into); }
  // The state refers to its session only weakly, so a reader kept elsewhere does not keep the
  // session alive.
  std::shared_ptr<SharedRead> SharedReader() override { return st_; }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    // `one` has to live in this coroutine's frame until the write is done. Returning the inner
    // task directly, as `WriteGather` does, would leave it a span over a dead local.
    const std::span<const std::byte> one[1] = {from};
    co_return co_await session_->StreamWrite(*st_, one);
  }
  Task<Result<std::size_t>> WriteGather(std::span<const std::span<const std::byte>> pieces) override {
    return session_->StreamWrite(*st_, pieces);
  }
  // `closed` is set before the notifications, so a parked read or write wakes, sees it and fails
  // with `ErrClosed`. `Drop` then gives the unread bytes back to the receive budget. A second call
  // does nothing.
  Result<void> Close() override {
    if (st_->closed) return {};
    st_->closed = true;
    st_->readable.NotifyAll();
    st_->window.NotifyAll();
    session_->Drop(st_->id);
    // `fin_sent` is shared with `CloseWrite`, so half-closing and then closing sends a single FIN.
    // The spawned task holds the session and the state, so this object may be destroyed before the
    // FIN is out.
    if (!st_->fin_sent && !session_->closed_) {
      st_->fin_sent = true;
      asio::co_spawn(session_->ex_, Session::SendFin(session_, st_), asio::detached);
    }
    return {};
  }
  // Ends the write side only: the stream stays in `streams_` and can still be read. `fin_sent` is
  // set before the FIN is written, so a `StreamWrite` started after this fails at once.
  Result<void> CloseWrite() override {
    if (st_->closed) return Fail(net::ErrClosed);
    if (st_->fin_sent || session_->closed_) return {};
    st_->fin_sent = true;
    asio::co_spawn(session_->ex_, Session::SendFin(session_, st_), asio::detached);
    return {};
  }
  net::Addr LocalAddr() const override { return session_->carrier_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return session_->carrier_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override {
    st_->read_dl.Set(at);
    st_->write_dl.Set(at);
    return {};
  }
  Result<void> SetReadDeadline(net::Deadline at) override {
    st_->read_dl.Set(at);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline at) override {
    st_->write_dl.Set(at);
    return {};
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<detail::StreamState> st_;
};

Session::Session(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config, bool client)
    : ex_(ex),
      carrier_(std::move(carrier)),
      config_(config),
      version_(static_cast<std::uint8_t>(config.Version == 2 ? 2 : 1)),
      client_(client),
      next_id_(client ? 1 : 2),
      bucket_(static_cast<std::int64_t>(config.MaxReceiveBuffer)),
      keepalive_timer_(ex) {
  // The length field has 16 bits, hence the upper bound; the lower one keeps `WriteData` from
  // dividing by zero.
  config_.MaxFrameSize = std::clamp<std::size_t>(config_.MaxFrameSize, 1, 65535);
}

Session::~Session() {
  if (carrier_) (void)carrier_->Close();
}

std::shared_ptr<Session> Session::Client(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config) {
  std::shared_ptr<Session> s(new Session(ex, std::move(carrier), config, true));
  s->Start();
  return s;
}

std::shared_ptr<Session> Session::Server(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config) {
  std::shared_ptr<Session> s(new Session(ex, std::move(carrier), config, false));
  s->Start();
  return s;
}

// Separate from the constructor because `shared_from_this()` needs the `shared_ptr` that `Client`
// or `Server` makes first. Each loop holds the session, so it lives on without outside owners
// until `End` stops the loops.
void Session::Start() {
  asio::co_spawn(ex_, RecvLoop(shared_from_this()), asio::detached);
  if (config_.KeepAlive) asio::co_spawn(ex_, KeepAliveLoop(shared_from_this()), asio::detached);
}

void Session::Close() { End(ErrBrokenPipe); }

// Only the first call counts, so `err_` keeps the original cause. `closed_` and `err_` are set
// before anyone is woken, since the waiters read them. Streams stay in `streams_` until their own
// `Close` drops them.
void Session::End(const Error& err) {
  if (closed_) return;
  closed_ = true;
  err_ = err;
  (void)carrier_->Close();
  for (auto& [id, st] : streams_) {
    if (!st->err) st->err = err;
    st->held.End();
    st->readable.NotifyAll();
    st->window.NotifyAll();
  }
  accept_ready_.NotifyAll();
  bucket_ready_.NotifyAll();
  keepalive_timer_.cancel();
}

// Gives bytes back to the receive budget, which goes below zero when a frame is larger than what
// was left: with 100 left, a frame of 32768 makes it -32668, and returning 32768 brings it back to
// 100. Only that crossing above zero wakes `RecvLoop`.
void Session::Return(std::size_t n) {
  const bool was_empty = bucket_ <= 0;
  bucket_ += static_cast<std::int64_t>(n);
  if (was_empty && bucket_ > 0) bucket_ready_.NotifyAll();
}

// Bytes still held are returned here, or a closed stream would keep its share of the budget for
// good. Bytes already taken through `TryRead` are not among them; they come back through
// `Consumed`.
void Session::Drop(std::uint32_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  auto& st = *it->second;
  const std::size_t held = st.held.Clear();
  st.held.End();
  streams_.erase(it);
  Return(held);
}

std::shared_ptr<detail::StreamState> Session::NewState(std::uint32_t sid) {
  auto st = std::make_shared<detail::StreamState>(ex_, sid);
  // Weak, because the session owns its states through `streams_` and a strong pointer back would
  // keep both alive forever.
  st->session = weak_from_this();
  return st;
}

// The budget is refilled even for a closed stream; only the window update is skipped then.
// `num_read == n` holds on the first read, which so announces our window at once. With a
// `MaxStreamBuffer` of 65536, a first read of 1000 sends an update, and the next one follows after
// 32768 more bytes.
void Session::Consumed(detail::StreamState& st, std::size_t n) {
  if (n == 0) return;
  Return(n);
  if (version_ != 2 || closed_ || st.closed) return;
  st.num_read += static_cast<std::uint32_t>(n);
  st.incr += static_cast<std::uint32_t>(n);
  if (st.incr >= config_.MaxStreamBuffer / 2 || st.num_read == n) {
    st.incr = 0;
    asio::co_spawn(ex_, SendUpd(shared_from_this(), st.id, st.num_read), asio::detached);
  }
}

// Carries the running total of bytes read, not the latest amount, and the window size after it.
Task<void> Session::SendUpd(std::shared_ptr<Session> self, std::uint32_t sid, std::uint32_t num_read) {
  std::byte upd[8];
  SmuxPutLe32(upd, num_read);
  SmuxPutLe32(upd + 4, static_cast<std::uint32_t>(self->config_.MaxStreamBuffer));
  (void)co_await self->WriteFrame(kCmdUPD, sid, upd);
}

namespace detail {

std::size_t StreamState::TryRead(std::span<std::byte> into) {
  const std::size_t n = held.Take(into);
  if (n == 0) return 0;
  // One accounting run on the session's executor at a time takes all the
  // bytes taken until it runs.
  if (unreported.fetch_add(n) == 0) {
    if (auto s = session.lock()) {
      // Bound before the `post` call, whose handler moves `s` away.
      auto& ex = s->ex_;
      asio::post(ex, [s = std::move(s), st = shared_from_this()] { s->Consumed(*st, st->unreported.exchange(0)); });
    }
  }
  return n;
}

}  // namespace detail

// Callers must keep the session alive across the wait, as this task holds only `this`. Header and
// data go out as one buffer in one write, so frames of different streams cannot mix.
Task<Result<void>> Session::WriteFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> data) {
  co_await write_lock_.Acquire();
  // Tested after the lock is held, since the session may have ended while this waited for it.
  if (closed_) {
    write_lock_.Release();
    co_return Fail(err_ ? *err_ : ErrBrokenPipe);
  }
  const auto h = Header(version_, cmd, static_cast<std::uint16_t>(data.size()), sid);
  frame_buf_.resize(kHeaderSize + data.size());
  std::memcpy(frame_buf_.data(), h.data(), kHeaderSize);
  if (!data.empty()) common::bytes::Copy(frame_buf_.data() + kHeaderSize, data.data(), data.size());
  auto w = co_await carrier_->Write(frame_buf_);
  write_lock_.Release();
  if (!w) {
    End(w.error());
    co_return Fail(w.error());
  }
  co_return Result<void>{};
}

// The spans in `data` must stay valid until this finishes, because a gathering carrier is handed
// the caller's own bytes.
Task<Result<void>> Session::WriteData(std::uint32_t sid, std::span<const std::span<const std::byte>> data) {
  co_await write_lock_.Acquire();
  if (closed_) {
    write_lock_.Release();
    co_return Fail(err_ ? *err_ : ErrBrokenPipe);
  }
  const std::size_t size = net::GatherSize(data);
  // Rounded up: 70000 bytes at 32768 per frame make 3 frames, of 32768, 32768 and 4464 bytes.
  const auto frames = (size + config_.MaxFrameSize - 1) / config_.MaxFrameSize;
  Result<std::size_t> w{0};
  if (auto* gather = net::FindGatherWriter(carrier_.get())) {
    // The headers and the payload's own bytes go to the carrier as they are.
    headers_.resize(frames);
    parts_.clear();
    net::PieceCursor cur{data};
    for (std::size_t i = 0, off = 0; off < size; ++i) {
      const auto n = std::min(size - off, config_.MaxFrameSize);
      headers_[i] = Header(version_, kCmdPSH, static_cast<std::uint16_t>(n), sid);
      parts_.emplace_back(headers_[i]);
      cur.Take(n, parts_);
      off += n;
    }
    w = co_await gather->WriteGather(parts_);
  } else {
    // Without gathering, headers and pieces are joined in one buffer, so it is still a single
    // carrier write.
    frame_buf_.resize(frames * kHeaderSize + size);
    std::byte* out = frame_buf_.data();
    net::PieceCursor cur{data};
    for (std::size_t off = 0; off < size;) {
      const auto n = std::min(size - off, config_.MaxFrameSize);
      const auto h = Header(version_, kCmdPSH, static_cast<std::uint16_t>(n), sid);
      std::memcpy(out, h.data(), kHeaderSize);
      out += kHeaderSize;
      parts_.clear();
      cur.Take(n, parts_);
      for (const auto& p : parts_) {
        common::bytes::Copy(out, p.data(), p.size());
        out += p.size();
      }
      off += n;
    }
    w = co_await carrier_->Write(frame_buf_);
  }
  write_lock_.Release();
  if (!w) {
    End(w.error());
    co_return Fail(w.error());
  }
  co_return Result<void>{};
}

Task<void> Session::SendFin(std::shared_ptr<Session> self, std::shared_ptr<detail::StreamState> st) {
  (void)co_await self->WriteFrame(kCmdFIN, st->id, {});
}

Task<void> Session::RecvLoop(std::shared_ptr<Session> self) {
  Session& s = *self;
  std::byte h[kHeaderSize];
  while (!s.closed_) {
    while (s.bucket_ <= 0 && !s.closed_) {
      // Readers must be woken before this parks: they are the ones who free the budget it waits
      // for.
      s.wakes_.Flush();
      net::deadline::Parker p(s.ex_, {&s.bucket_ready_});
      co_await p.Park();
    }
    if (s.closed_) break;
    // Frames already read ahead are handled without a wait; wakes are flushed only when the
    // carrier has to be read.
    if (!s.reader_.TakeHeld(h)) {
      s.wakes_.Flush();
      if (auto r = co_await s.reader_.ReadFull(*s.carrier_, h); !r) {
        s.End(r.error());
        break;
      }
    }
    s.data_ready_ = true;
    const auto version = static_cast<std::uint8_t>(h[0]);
    const auto cmd = static_cast<std::uint8_t>(h[1]);
    const std::size_t length = SmuxLe16(h + 2);
    const std::uint32_t sid = SmuxLe32(h + 4);
    if (version != s.version_) {
      s.End(ErrInvalidProtocol);
      break;
    }
    auto found = s.streams_.find(sid);
    detail::StreamState* st = found == s.streams_.end() ? nullptr : found->second.get();
    // A `break` after `End` leaves only the switch; the loop's test of `closed_` then stops it.
    switch (cmd) {
      case kCmdNOP:
        if (length != 0) s.End(ErrInvalidProtocol);
        break;
      case kCmdSYN: {
        // Peers must use the other parity: a server takes odd ids, a client even ones.
        const bool peer_parity = (sid % 2 == 1) != s.client_;
        // Peers open ids in order but send their SYNs from several writers,
        // so only an id that is open now counts as used twice.
        if (length != 0 || sid == 0 || !peer_parity || st != nullptr) {
          s.End(ErrInvalidProtocol);
          break;
        }
        // Counts all of `streams_`, those opened from this side included. A refused stream is
        // never added, so its later data finds no entry.
        if (s.streams_.size() >= s.config_.MaxAcceptStreams) {
          // Refused: the stream is ended at once and its data dropped.
          auto refused = s.NewState(sid);
          refused->fin_sent = true;
          asio::co_spawn(s.ex_, SendFin(self, refused), asio::detached);
          break;
        }
        auto fresh = s.NewState(sid);
        s.streams_.emplace(sid, fresh);
        s.accepts_.push_back(std::move(fresh));
        s.accept_ready_.NotifyAll();
        break;
      }
      case kCmdFIN:
        if (length != 0) {
          s.End(ErrInvalidProtocol);
          break;
        }
        // The entry stays, and bytes held before the FIN can still be read.
        if (st) {
          st->fin_recv = true;
          st->held.End();
          st->readable.NotifyAll();
        }
        break;
      case kCmdPSH: {
        if (length == 0) break;
        // The payload is taken off the carrier even when its stream is unknown; otherwise the next
        // header would be read from the middle of it.
        auto held = s.reader_.SliceHeld(length);
        if (!held) {
          s.wakes_.Flush();
          auto data = co_await s.reader_.ReadSlice(*s.carrier_, length);
          if (!data) {
            s.End(data.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : data.error());
            break;
          }
          held = std::move(*data);
        }
        // The stream may have gone while the data came in.
        found = s.streams_.find(sid);
        if (found == s.streams_.end() || found->second->closed) break;
        st = found->second.get();
        s.wakes_.Add(st->held.Push(std::move(*held)));
        // Charged only once the bytes are held by a stream, so dropped payloads cost no budget.
        s.bucket_ -= static_cast<std::int64_t>(length);
        st->readable.NotifyAll();
        break;
      }
      case kCmdUPD: {
        if (s.version_ != 2 || length != 8) {
          s.End(ErrInvalidProtocol);
          break;
        }
        std::byte upd[8];
        s.wakes_.Flush();
        if (auto r = co_await s.reader_.ReadFull(*s.carrier_, upd); !r) {
          s.End(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
          break;
        }
        // Looked up again, as the stream may have been dropped during the read; `st` could dangle
        // by now.
        found = s.streams_.find(sid);
        if (found != s.streams_.end()) {
          found->second->peer_consumed = SmuxLe32(upd);
          found->second->peer_window = SmuxLe32(upd + 4);
          found->second->window.NotifyAll();
        }
        break;
      }
      default:
        s.End(ErrInvalidProtocol);
        break;
    }
  }
  s.wakes_.Flush();
}

// Sends a NOP each interval and checks for silence once per timeout. With 10 s and 30 s, a frame
// at 1 s passes the check near 30 s, which clears `data_ready_`; if nothing follows, the check
// near 60 s ends the session.
Task<void> Session::KeepAliveLoop(std::shared_ptr<Session> self) {
  Session& s = *self;
  auto& timer = s.keepalive_timer_;
  auto last_check = net::Clock::now();
  while (!s.closed_) {
    timer.expires_after(s.config_.KeepAliveInterval);
    co_await timer.async_wait(kAwait);
    // `End` cancels the timer, so the wait may also return because the session is over.
    if (s.closed_) break;
    (void)co_await s.WriteFrame(kCmdNOP, 0, {});
    if (net::Clock::now() - last_check >= s.config_.KeepAliveTimeout) {
      last_check = net::Clock::now();
      // A full buffer stops reading, so only a session that could read and got
      // nothing has timed out.
      if (!s.data_ready_ && s.bucket_ > 0) {
        s.End(ErrSmuxTimeout);
        break;
      }
      s.data_ready_ = false;
    }
  }
}

Task<Result<net::ConnPtr>> Session::OpenStream() {
  if (closed_) co_return Fail(err_ ? *err_ : ErrBrokenPipe);
  // Stops short of the 32-bit limit so that adding 2 cannot wrap round to ids already used.
  if (next_id_ > 0xFFFFFFF0u) co_return Fail(ErrGoAway);
  const std::uint32_t sid = next_id_;
  next_id_ += 2;
  auto st = NewState(sid);
  // Registered before the SYN is written, because the peer may answer while the write is still
  // waiting. A failed write takes the entry out again.
  streams_.emplace(sid, st);
  auto self = shared_from_this();
  if (auto w = co_await WriteFrame(kCmdSYN, sid, {}); !w) {
    streams_.erase(sid);
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(std::make_unique<StreamConn>(std::move(self), std::move(st)));
}

Task<Result<net::ConnPtr>> Session::AcceptStream() {
  auto self = shared_from_this();
  while (true) {
    // Streams queued before the session ended are still handed out; the error comes once the queue
    // is empty.
    if (!accepts_.empty()) {
      auto st = std::move(accepts_.front());
      accepts_.pop_front();
      if (st->closed) continue;
      co_return net::ConnPtr(std::make_unique<StreamConn>(self, std::move(st)));
    }
    if (closed_) co_return Fail(err_ ? *err_ : ErrBrokenPipe);
    net::deadline::Parker p(ex_, {&accept_ready_});
    co_await p.Park();
  }
}

// The order of the tests matters: held bytes come before the end of the stream, a broken session
// or a passed deadline, so data that has arrived is not lost to any of them. After a FIN the
// reader gets `ErrEof` even if the session has ended since.
Task<Result<std::size_t>> Session::StreamRead(detail::StreamState& st, std::span<std::byte> into) {
  if (into.empty()) co_return 0;
  auto self = shared_from_this();
  auto keep = st.shared_from_this();  // a call outlives a stream closed under it
  while (true) {
    if (st.closed) co_return Fail(net::ErrClosed);
    const std::size_t n = st.held.Take(into);
    if (n > 0) {
      // With what readers elsewhere took before.
      Consumed(st, n + st.unreported.exchange(0));
      co_return n;
    }
    if (st.fin_recv) co_return Fail(net::ErrEof);
    if (closed_ || st.err) co_return Fail(ErrBrokenPipe);
    if (st.read_dl.Raised()) co_return Fail(net::ErrDeadlineExceeded);
    net::deadline::Parker p(ex_, {&st.readable, &st.read_dl.OnRaise()});
    co_await p.Park();
  }
}

// Returns the full size or an error. The lock is released between batches, so other streams'
// frames can go out during a long write.
Task<Result<std::size_t>> Session::StreamWrite(detail::StreamState& st,
                                               std::span<const std::span<const std::byte>> from) {
  auto self = shared_from_this();
  auto keep = st.shared_from_this();  // a call outlives a stream closed under it
  const std::size_t size = net::GatherSize(from);
  net::PieceCursor cur{from};
  std::vector<std::span<const std::byte>> batch;
  std::size_t off = 0;
  while (off < size) {
    if (st.closed) co_return Fail(net::ErrClosed);
    if (closed_ || st.err || st.fin_sent) co_return Fail(ErrBrokenPipe);
    if (st.write_dl.Raised()) co_return Fail(net::ErrDeadlineExceeded);
    // Several frames go out in one carrier write.
    std::size_t n = std::min(size - off, kMaxWriteBatch);
    if (version_ == 2) {
      // The 32-bit difference stays right when the counters wrap: 100 written after a wrap against
      // 4294967196 consumed gives 200 in flight.
      const auto inflight = static_cast<std::int64_t>(static_cast<std::uint32_t>(st.num_written - st.peer_consumed));
      // Signed, since the peer may announce a window smaller than what is in flight. At the
      // initial 262144, that many unconfirmed bytes leave 0, and the write parks until an update,
      // a close or the deadline.
      const auto win = static_cast<std::int64_t>(st.peer_window) - inflight;
      if (win <= 0) {
        net::deadline::Parker p(ex_, {&st.window, &st.write_dl.OnRaise()});
        co_await p.Park();
        continue;
      }
      n = std::min<std::size_t>(n, static_cast<std::size_t>(win));
    }
    batch.clear();
    cur.Take(n, batch);
    if (auto w = co_await WriteData(st.id, batch); !w) co_return Fail(w.error());
    st.num_written += static_cast<std::uint32_t>(n);
    off += n;
  }
  co_return size;
}

}  // namespace zentra::transport::smux
