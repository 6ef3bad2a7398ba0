/*
 * Multiplexes two-way streams over one carrier connection, with a flow-control window for each
 * stream. One RecvLoop per session reads frames and updates the matching StreamState, while
 * callers hold a StreamConn whose reads and writes go through the session. Reads take buffered
 * bytes and hand credit back to the peer through Consumed; writes spend the peer's credit and send
 * through WriteFrame, whose lock keeps frames whole. Waiting calls park on notifiers in the stream
 * or session, so code that changes what they check must also notify them.
 */
#include "transport/yamux/yamux.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/detached.hpp>

#include "common/bytes/copy.h"
#include "common/net/read_full.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::yamux {

namespace {

std::uint32_t YamuxBe32(const std::byte* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
void YamuxPutBe32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (24 - 8 * i));
}

constexpr std::uint32_t kGoAwayNormal = 0, kGoAwayProtocol = 1;

}  // namespace

std::array<std::byte, kHeaderSize> Header(std::uint8_t type, std::uint16_t flags, std::uint32_t sid,
                                          std::uint32_t length) {
  std::array<std::byte, kHeaderSize> h{std::byte{0}, static_cast<std::byte>(type), static_cast<std::byte>(flags >> 8),
                                       static_cast<std::byte>(flags)};
  YamuxPutBe32(h.data() + 4, sid);
  YamuxPutBe32(h.data() + 8, length);
  return h;
}

class StreamConn final : public net::Conn, public net::HalfCloser, public smux::SharedReadable, public net::GatherWriter {
 public:
  StreamConn(std::shared_ptr<Session> s, std::shared_ptr<detail::StreamState> st)
      : session_(std::move(s)), st_(std::move(st)) {}
  ~StreamConn() override { (void)Close(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return session_->StreamRead(*st_, into); }
  std::shared_ptr<smux::SharedRead> SharedReader() override { return st_; }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    // This has to be a coroutine that awaits: `one` must live until StreamWrite ends, and
    // returning the task directly would leave it dangling.
    const std::span<const std::byte> one[1] = {from};
    co_return co_await session_->StreamWrite(*st_, one);
  }
  Task<Result<std::size_t>> WriteGather(std::span<const std::span<const std::byte>> pieces) override {
    return session_->StreamWrite(*st_, pieces);
  }
  Result<void> Close() override {
    if (st_->closed) return {};
    session_->StreamClose(st_, false);
    return {};
  }
  Result<void> CloseWrite() override {
    if (st_->closed) return Fail(net::ErrClosed);
    session_->StreamClose(st_, true);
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

// The two sides take ids of different parity, client 1, 3, 5 and server 2, 4, 6, so both can open
// streams at once without a clash.
Session::Session(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config, bool client)
    : ex_(ex), carrier_(std::move(carrier)), config_(config), client_(client), next_id_(client ? 1 : 2) {}

Session::~Session() {
  if (carrier_) (void)carrier_->Close();
}

std::shared_ptr<Session> Session::Client(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config) {
  std::shared_ptr<Session> s(new Session(ex, std::move(carrier), config, true));
  // Started here and not in the constructor because the loop needs a shared_ptr to the session,
  // which it holds until it ends.
  asio::co_spawn(ex, RecvLoop(s), asio::detached);
  return s;
}

std::shared_ptr<Session> Session::Server(const asio::any_io_executor& ex, net::ConnPtr carrier, Config config) {
  std::shared_ptr<Session> s(new Session(ex, std::move(carrier), config, false));
  asio::co_spawn(ex, RecvLoop(s), asio::detached);
  return s;
}

void Session::End(const Error& err) {
  if (closed_) return;
  closed_ = true;
  err_ = err;
  (void)carrier_->Close();
  // Ends the buffers and wakes waiting reads and writes so that they see closed_. Bytes already
  // held can still be read, since StreamRead takes them before it looks at the session.
  for (auto& [id, st] : streams_) {
    st->held.End();
    st->readable.NotifyAll();
    st->writable.NotifyAll();
  }
  accept_ready_.NotifyAll();
}

// The go-away goes out before the carrier is closed, so the peer learns why.
void Session::ProtocolError(const Error& err) {
  if (closed_) return;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Session> s, Error e) -> Task<void> {
        (void)co_await s->WriteFrame(kTypeGoAway, 0, 0, kGoAwayProtocol, {});
        s->End(e);
      }(self, err),
      asio::detached);
  // Nothing more is read; streams fail now.
  remote_goaway_ = true;
  for (auto& [id, st] : streams_) {
    st->reset = true;
    st->held.End();
    st->readable.NotifyAll();
    st->writable.NotifyAll();
  }
}

// closed_ is left for End to set once the go-away has been written; setting it here would make
// WriteFrame refuse that very frame.
void Session::Close() {
  if (closed_) return;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Session> s) -> Task<void> {
        (void)co_await s->WriteFrame(kTypeGoAway, 0, 0, kGoAwayNormal, {});
        s->End(ErrSessionShutdown);
      }(self),
      asio::detached);
}

Task<Result<void>> Session::WriteFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t sid,
                                       std::uint32_t length, std::span<const std::span<const std::byte>> data) {
  // The lock keeps header and data together on the carrier and guards parts_ and frame_buf_, which
  // are reused between calls. closed_ is checked after the wait, because the session may end
  // meanwhile.
  co_await write_lock_.Acquire();
  if (closed_) {
    write_lock_.Release();
    co_return Fail(err_ ? *err_ : ErrSessionShutdown);
  }
  const auto h = Header(type, flags, sid, length);
  const std::size_t size = net::GatherSize(data);
  Result<std::size_t> w{0};
  auto* gather = size > 0 ? net::FindGatherWriter(carrier_.get()) : nullptr;
  if (gather != nullptr) {
    // The header and the data's own bytes go to the carrier as they are.
    parts_.clear();
    parts_.emplace_back(h);
    for (const auto& p : data)
      if (!p.empty()) parts_.push_back(p);
    w = co_await gather->WriteGather(parts_);
  } else {
    frame_buf_.resize(kHeaderSize + size);
    std::memcpy(frame_buf_.data(), h.data(), kHeaderSize);
    std::size_t off = kHeaderSize;
    for (const auto& p : data) {
      if (p.empty()) continue;
      common::bytes::Copy(frame_buf_.data() + off, p.data(), p.size());
      off += p.size();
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

Task<void> Session::SendControl(std::shared_ptr<Session> self, std::uint8_t type, std::uint16_t flags,
                                std::uint32_t sid, std::uint32_t length) {
  (void)co_await self->WriteFrame(type, flags, sid, length, {});
}

// Takes the pending flags and clears them, so a SYN or ACK rides on one frame only. Call it just
// when a frame is really being sent, or the flag is lost.
std::uint16_t Session::SendFlags(detail::StreamState& st) {
  std::uint16_t f = 0;
  if (st.need_syn) f |= kFlagSYN;
  if (st.need_ack) f |= kFlagACK;
  st.need_syn = st.need_ack = false;
  return f;
}

Task<void> Session::RecvLoop(std::shared_ptr<Session> self) {
  Session& s = *self;
  std::byte h[kHeaderSize];
  while (!s.closed_ && !s.remote_goaway_) {
    // Headers already buffered are handled without suspending, and reader wakes are gathered
    // meanwhile. They must be flushed before a wait on the carrier, or a reader could sleep beside
    // data it was given.
    if (!s.reader_.TakeHeld(h)) {
      s.wakes_.Flush();
      if (auto r = co_await s.reader_.ReadFull(*s.carrier_, h); !r) {
        s.End(r.error());
        break;
      }
    }
    if (s.remote_goaway_) break;
    const auto version = static_cast<std::uint8_t>(h[0]);
    const auto type = static_cast<std::uint8_t>(h[1]);
    const auto flags = static_cast<std::uint16_t>(static_cast<unsigned>(h[2]) << 8 | static_cast<unsigned>(h[3]));
    const std::uint32_t sid = YamuxBe32(h + 4);
    const std::uint32_t length = YamuxBe32(h + 8);
    if (version != 0) {
      s.ProtocolError(ErrProtocol);
      break;
    }
    if (type == kTypePing) {
      // Echoes the ping's value in the length field. The reply is spawned and not awaited, so a
      // slow write does not hold up reading.
      if (flags & kFlagSYN) asio::co_spawn(s.ex_, SendControl(self, kTypePing, kFlagACK, 0, length), asio::detached);
      continue;
    }
    if (type == kTypeGoAway) {
      // The peer opens no more streams and takes none; ours may finish.
      s.End(length == kGoAwayNormal ? ErrRemoteGoAway : ErrProtocol);
      break;
    }
    if (type != kTypeData && type != kTypeWindowUpdate) {
      s.ProtocolError(ErrProtocol);
      break;
    }
    auto found = s.streams_.find(sid);
    std::shared_ptr<detail::StreamState> st = found == s.streams_.end() ? nullptr : found->second;
    if (flags & kFlagSYN) {
      // On the client a peer id must be even, on the server odd: sid 4 gives false != true,
      // accepted, on the client and false != false, refused, on the server. 0 is even too and so
      // needs its own check.
      const bool peer_parity = (sid % 2 == 1) != s.client_;
      if (st || sid == 0 || !peer_parity) {
        s.ProtocolError(ErrProtocol);
        break;
      }
      if (s.streams_.size() >= s.config_.MaxAcceptStreams) {
        asio::co_spawn(s.ex_, SendControl(self, kTypeWindowUpdate, kFlagRST, sid, 0), asio::detached);
        st = nullptr;  // its data, if any, is dropped below
      } else {
        st = s.NewState(sid);
        st->need_ack = true;
        s.streams_.emplace(sid, st);
        s.accepts_.push_back(st);
        s.accept_ready_.NotifyAll();
      }
    }
    if (type == kTypeData && length > 0) {
      // The peer may send no more than the credit it was given: with recv_window at 1000, a frame
      // of 1001 bytes ends the session.
      if (st && length > st->recv_window) {
        s.ProtocolError(ErrRecvWindowExceeded);
        break;
      }
      // At most one window of data is taken in for a stream; for a stream we
      // do not know the bytes are read and dropped in pieces.
      if (!st && length > kInitialWindow) {
        s.ProtocolError(ErrProtocol);
        break;
      }
      auto data = s.reader_.SliceHeld(length);
      if (!data) {
        s.wakes_.Flush();
        auto r = co_await s.reader_.ReadSlice(*s.carrier_, length);
        if (!r) {
          s.End(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
          break;
        }
        data = std::move(*r);
      }
      if (st && !st->closed && !st->reset) {
        st->recv_window -= length;
        s.wakes_.Add(st->held.Push(std::move(*data)));
        st->readable.NotifyAll();
      }
    } else if (type == kTypeWindowUpdate && st && length > 0) {
      // Added in 64 bits, since in 32 bits 0xFFFFFFFF + 1 would wrap to 0 and pass.
      if (static_cast<std::uint64_t>(st->send_window) + length > 0xFFFFFFFFull) {
        s.ProtocolError(ErrProtocol);
        break;
      }
      st->send_window += length;
      st->writable.NotifyAll();
    }
    // Flags come after the payload, so data in the same frame as the FIN is queued before the end.
    // The entry goes once both directions are finished; a StreamConn still holds the state.
    if (st && (flags & kFlagFIN)) {
      st->fin_recv = true;
      st->held.End();
      st->readable.NotifyAll();
      if (st->fin_sent || st->closed) s.streams_.erase(sid);
    }
    if (st && (flags & kFlagRST)) {
      st->reset = true;
      st->held.End();
      st->readable.NotifyAll();
      st->writable.NotifyAll();
      s.streams_.erase(sid);
    }
  }
  s.wakes_.Flush();
}

Task<Result<net::ConnPtr>> Session::OpenStream() {
  if (closed_ || remote_goaway_) co_return Fail(closed_ && err_ ? *err_ : ErrRemoteGoAway);
  // Ids are not reused; stopping short of the 32-bit top keeps += 2 from wrapping round to ids
  // already taken.
  if (next_id_ > 0xFFFFFFF0u) co_return Fail(ErrStreamsExhausted);
  const std::uint32_t sid = next_id_;
  next_id_ += 2;
  auto st = NewState(sid);
  // Entered before the SYN is written, because a reply may arrive while the write is suspended and
  // RecvLoop has to find the stream.
  streams_.emplace(sid, st);
  auto self = shared_from_this();
  if (auto w = co_await WriteFrame(kTypeWindowUpdate, kFlagSYN, sid, 0, {}); !w) {
    streams_.erase(sid);
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(std::make_unique<StreamConn>(std::move(self), std::move(st)));
}

Task<Result<net::ConnPtr>> Session::AcceptStream() {
  auto self = shared_from_this();
  while (true) {
    if (!accepts_.empty()) {
      auto st = std::move(accepts_.front());
      accepts_.pop_front();
      if (st->reset) continue;
      // The ACK goes out at once (with a zero window update).
      st->need_ack = false;
      asio::co_spawn(ex_, SendControl(self, kTypeWindowUpdate, kFlagACK, st->id, 0), asio::detached);
      co_return net::ConnPtr(std::make_unique<StreamConn>(self, std::move(st)));
    }
    if (closed_ || remote_goaway_) co_return Fail(err_ ? *err_ : ErrSessionShutdown);
    net::deadline::Parker p(ex_, {&accept_ready_});
    co_await p.Park();
  }
}

// A half close ends only writing and keeps the entry until the peer's FIN. A full close also drops
// the held data and the entry at once, after which RecvLoop treats frames for this id as unknown.
void Session::StreamClose(const std::shared_ptr<detail::StreamState>& st, bool half) {
  if (!half) {
    st->closed = true;
    st->readable.NotifyAll();
    st->writable.NotifyAll();
    st->held.Clear();
    st->held.End();
  }
  if (!st->fin_sent && !st->reset && !closed_) {
    // Set before the frame is spawned, so a later call sends no second FIN and StreamWrite starts
    // no further frame.
    st->fin_sent = true;
    asio::co_spawn(ex_, SendControl(shared_from_this(), kTypeWindowUpdate, static_cast<std::uint16_t>(SendFlags(*st) | kFlagFIN), st->id, 0),
                   asio::detached);
  }
  if (!half || st->fin_recv) streams_.erase(st->id);
}

std::shared_ptr<detail::StreamState> Session::NewState(std::uint32_t sid) {
  auto st = std::make_shared<detail::StreamState>(ex_, sid);
  // Weak, since the session owns the states through streams_ and a strong pointer back would keep
  // both alive.
  st->session = weak_from_this();
  return st;
}

void Session::Consumed(detail::StreamState& st) {
  const std::size_t held = st.held.Buffered();
  if (closed_ || st.closed || st.reset || st.fin_recv) return;
  const std::uint32_t window = client_ ? kClientRecvWindow : kInitialWindow;
  // Held bytes count against the window, so a slow reader holds the peer back. With a window of
  // 1000, 200 held and 300 left to the peer, delta is 800 - 300 = 500, half the window, so it is
  // sent and recv_window becomes 800. At 499 nothing goes out, which saves a frame for each small
  // read.
  const auto delta = static_cast<std::uint32_t>(window - held) - st.recv_window;
  if (delta >= window / 2) {
    st.recv_window += delta;
    asio::co_spawn(ex_, SendControl(shared_from_this(), kTypeWindowUpdate, SendFlags(st), st.id, delta), asio::detached);
  }
}

namespace detail {

std::size_t StreamState::TryRead(std::span<std::byte> into) {
  const std::size_t n = held.Take(into);
  // One pending report is enough, because Consumed works from the totals when it runs and not from
  // n.
  if (n == 0 || reporting.exchange(true)) return n;
  if (auto s = session.lock()) {
    auto& ex = s->ex_;
    asio::post(ex, [s = std::move(s), st = shared_from_this()] {
      // Cleared before Consumed, so a read that comes in meanwhile posts a new report and its
      // credit is not missed.
      st->reporting = false;
      s->Consumed(*st);
    });
  } else {
    reporting = false;
  }
  return n;
}

}  // namespace detail

Task<Result<std::size_t>> Session::StreamRead(detail::StreamState& st, std::span<std::byte> into) {
  if (into.empty()) co_return 0;
  auto self = shared_from_this();
  auto keep = st.shared_from_this();  // a call outlives a stream closed under it
  while (true) {
    // The order matters: held bytes are delivered before a FIN, a reset, the session's end or a
    // passed deadline is reported, but a stream closed on this side fails first.
    if (st.closed) co_return Fail(net::ErrClosed);
    const std::size_t n = st.held.Take(into);
    if (n > 0) {
      Consumed(st);
      co_return n;
    }
    if (st.fin_recv) co_return Fail(net::ErrEof);
    if (st.reset) co_return Fail(ErrStreamReset);
    if (closed_) co_return Fail(net::ErrEof);
    if (st.read_dl.Raised()) co_return Fail(net::ErrDeadlineExceeded);
    net::deadline::Parker p(ex_, {&st.readable, &st.read_dl.OnRaise()});
    co_await p.Park();
  }
}

Task<Result<std::size_t>> Session::StreamWrite(detail::StreamState& st,
                                               std::span<const std::span<const std::byte>> from) {
  auto self = shared_from_this();
  auto keep = st.shared_from_this();  // a call outlives a stream closed under it
  const std::size_t size = net::GatherSize(from);
  net::PieceCursor cur{from};
  std::vector<std::span<const std::byte>> frame;
  std::size_t off = 0;
  while (off < size) {
    if (st.closed) co_return Fail(net::ErrClosed);
    if (st.reset) co_return Fail(ErrStreamReset);
    if (closed_ || st.fin_sent) co_return Fail(ErrSessionShutdown);
    if (st.write_dl.Raised()) co_return Fail(net::ErrDeadlineExceeded);
    if (st.send_window == 0) {
      net::deadline::Parker p(ex_, {&st.writable, &st.write_dl.OnRaise()});
      co_await p.Park();
      continue;
    }
    // With 2000 bytes to send, MaxFrameSize 1000 and send_window 1500, frames of 1000 and 500 go
    // out, then the loop parks until a window update allows the last 500. The credit is taken
    // before the write suspends, so another write on the stream cannot spend it again.
    const auto n = std::min({size - off, config_.MaxFrameSize, static_cast<std::size_t>(st.send_window)});
    st.send_window -= static_cast<std::uint32_t>(n);
    frame.clear();
    cur.Take(n, frame);
    if (auto w = co_await WriteFrame(kTypeData, SendFlags(st), st.id, static_cast<std::uint32_t>(n), frame); !w)
      co_return Fail(w.error());
    off += n;
  }
  co_return size;
}

}  // namespace zentra::transport::yamux
