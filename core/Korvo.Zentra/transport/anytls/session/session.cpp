/*
 * Carries many streams over one connection, in frames of a seven-byte header and up to 65,535 data
 * bytes. Stream data and control frames meet in WriteConn, which lets one writer through at a time
 * and, on the client, holds back and pads the first packets. RecvLoop is the sole reader: it hands
 * data frames to the stream's pipe and acts on the other commands itself. A client calls Run
 * before its first OpenStream, so that its settings go first. The state has no mutex, because the
 * tasks share the session's executor. Closing the session ends its streams too.
 */
#include "transport/anytls/session/session.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <tuple>

#include <boost/stacktrace.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/deadline/watcher.h"
#include "common/net/read_full.h"
#include "common/utils/hash.h"
#include "component/tls/buffers.h"
#include "constant/version.h"
#include "log/log.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::anytls::session {
namespace deadline = common::net::deadline;
namespace {

// Gives the write lock back however the writer leaves.
class ConnLockGuard {
 public:
  ConnLockGuard(bool& held, deadline::Notifier& released) : held_(&held), released_(&released) {}
  ConnLockGuard(const ConnLockGuard&) = delete;
  ~ConnLockGuard() {
    *held_ = false;
    released_->NotifyAll();
  }

 private:
  bool* held_;
  deadline::Notifier* released_;
};

constexpr std::string_view kNoSettingsAlert = "client did not send its settings";

std::string_view AsText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// from_chars takes no leading plus, so one is dropped first. The whole text must be a number that
// fits 64 bits: `+2` gives 2, while an empty text, `+`, `2x` and an overflow give nothing.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Appends a padding frame of `length` zero bytes. The resize zeroes it, so the stream id stays 0
// and just the command and length are set. A length above the frame limit is cut to it.
void AppendPaddingFrame(std::vector<std::byte>& out, std::int64_t length) {
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(length, kMaxFrameData));
  const std::size_t at = out.size();
  out.resize(at + kHeaderSize + n);
  out[at] = std::byte{CmdPadding};
  out[at + 5] = static_cast<std::byte>(n >> 8);
  out[at + 6] = static_cast<std::byte>(n);
}

}  // namespace

// Layout: command, stream id in four bytes, data length in two, both big-endian; a length of 300
// becomes 1, 44. Only the low 16 bits of `length` are written, so callers cut the data to
// kMaxFrameData first.
std::array<std::byte, kHeaderSize> FrameHeader(std::uint8_t cmd, std::uint32_t sid, std::size_t length) {
  std::array<std::byte, kHeaderSize> h;
  h[0] = std::byte{cmd};
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<std::byte>(sid >> (24 - 8 * i));
  h[5] = static_cast<std::byte>(length >> 8);
  h[6] = static_cast<std::byte>(length);
  return h;
}

std::vector<std::byte> Frame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> data) {
  const std::size_t n = std::min(data.size(), kMaxFrameData);
  const auto h = FrameHeader(cmd, sid, n);
  std::vector<std::byte> out(h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Cuts `b` into the separate writes that `sizes` asks for. For 100 bytes and sizes 30 and 200, the
// first write is bytes 0 to 29; the 70 left are fewer than 200, so a padding frame of 200 - 70 - 7
// = 123 bytes follows them, and with its 7-byte header that write is 200 long.
std::vector<std::vector<std::byte>> PlanPaddedWrite(std::span<const std::byte> b,
                                                    const std::vector<std::int64_t>& sizes) {
  std::vector<std::vector<std::byte>> out;
  std::size_t pos = 0;
  for (const std::int64_t l : sizes) {
    const std::size_t r = b.size() - pos;
    // A check mark ends the plan once the data is used up; with data left it is passed over.
    // Whether padding-only writes follow it thus depends on how much there was to send.
    if (l == padding::kCheckMark) {
      if (r == 0) break;
      continue;
    }
    if (l <= 0) continue;
    if (r > static_cast<std::uint64_t>(l)) {
      out.emplace_back(b.begin() + pos, b.begin() + pos + l);
      pos += static_cast<std::size_t>(l);
    } else if (r > 0) {
      std::vector<std::byte> piece(b.begin() + pos, b.end());
      const std::int64_t p = l - static_cast<std::int64_t>(r) - static_cast<std::int64_t>(kHeaderSize);
      // With 7 bytes or fewer to spare there is no room for a padding frame with data, so the
      // write goes out short: 70 bytes for a size of 75.
      if (p > 0) AppendPaddingFrame(piece, p);
      out.push_back(std::move(piece));
      pos = b.size();
    } else {
      std::vector<std::byte> pad;
      AppendPaddingFrame(pad, l);
      out.push_back(std::move(pad));
    }
  }
  // Data beyond the listed sizes goes out in one last write, unpadded.
  if (pos < b.size()) out.emplace_back(b.begin() + pos, b.end());
  return out;
}

// ---- Stream

Stream::Stream(std::uint32_t id, std::shared_ptr<Session> sess)
    : id_(id), sess_(std::move(sess)), read_deadline_(sess_->ex_), write_deadline_(sess_->ex_) {
  // The receive loop writes into this pipe and Read takes from it. The stream holds its session
  // while the session's table holds the stream; closing either one breaks that cycle.
  std::tie(pipe_reader_, pipe_writer_) = deadline::Pipe(sess_->ex_);
}

Stream::~Stream() = default;

Task<Result<std::size_t>> Stream::Read(std::span<std::byte> into) {
  auto self = shared_from_this();
  if (closed_) co_return Fail(die_err_ ? *die_err_ : deadline::ErrClosedPipe);
  if (read_deadline_.Raised()) co_return Fail(net::ErrDeadlineExceeded);
  if (into.empty()) co_return std::size_t{0};
  auto n = co_await pipe_reader_->Read(into);
  if (n) co_return *n;
  // The stream may close while the read waits, and its stored reason then replaces the pipe's own
  // error.
  if (closed_) co_return Fail(die_err_ ? *die_err_ : deadline::ErrClosedPipe);
  if (net::IsTimeout(n.error())) co_return Fail(net::ErrDeadlineExceeded);
  co_return Fail(n.error());
}

Task<Result<std::size_t>> Stream::Write(std::span<const std::byte> from) {
  auto self = shared_from_this();
  if (write_deadline_.Raised()) co_return Fail(net::ErrDeadlineExceeded);
  if (die_err_) co_return Fail(*die_err_);
  co_return co_await sess_->WriteDataFrame(id_, from);
}

Result<void> Stream::Close() { return CloseWithError(deadline::ErrClosedPipe); }

// The first close fixes the reason; a repeated call returns it as an error and does nothing else.
// The caller must hold a reference, since the erase below can drop the table's one while `sess_`
// and `id_` are still to be read.
Result<void> Stream::CloseWithError(Error err) {
  if (closed_) {
    if (die_err_) return Fail(*die_err_);
    return {};
  }
  closed_ = true;
  die_err_ = std::move(err);
  EndReading();
  if (auto hook = std::move(die_hook_)) {
    die_hook_ = nullptr;
    hook();
  }
  // Checked after the hook, because the hook itself may close the session, as the pool's does when
  // the pool is gone; no close frame can be sent then.
  if (sess_->closed_) return Fail(deadline::ErrClosedPipe);
  // The close frame queues behind this stream's earlier writes.
  sess_->streams_.erase(id_);
  // Has no captures: both values are parameters and so live in the coroutine's frame, where they
  // keep the session alive until the close frame is dealt with.
  auto send = [](std::shared_ptr<Session> s, std::uint32_t id) -> Task<void> {
    (void)co_await s->StreamClosed(id);
  };
  asio::co_spawn(sess_->ex_, send(sess_, id_), asio::detached);
  return {};
}

// For a stream that the peer or the session has ended: like CloseWithError, but it sends no close
// frame and leaves the table to its caller.
void Stream::CloseLocally() {
  if (closed_) return;
  closed_ = true;
  die_err_ = net::ErrClosed;
  EndReading();
  if (auto hook = std::move(die_hook_)) {
    die_hook_ = nullptr;
    hook();
  }
}

Result<void> Stream::SetReadDeadline(net::Deadline at) {
  if (closed_) return Fail(deadline::ErrClosedPipe);
  read_deadline_.Set(at);
  return pipe_reader_->SetReadDeadline(at);
}

Result<void> Stream::SetWriteDeadline(net::Deadline at) {
  write_deadline_.Set(at);
  return {};
}

net::Addr Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

// Reports once per stream, whichever of the two handshake calls comes first. Peers below version 2
// are sent nothing, and the call still succeeds.
Task<Result<void>> Stream::HandshakeSuccess() {
  auto self = shared_from_this();
  if (reported_) co_return Result<void>{};
  reported_ = true;
  if (sess_->peer_version_ < 2) co_return Result<void>{};
  auto w = co_await sess_->WriteControlFrame(CmdStreamAck, id_, {});
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> Stream::HandshakeFailure(const Error& err) {
  auto self = shared_from_this();
  if (reported_) co_return Result<void>{};
  reported_ = true;
  if (sess_->peer_version_ < 2) co_return Result<void>{};
  const std::string text = err.Text();
  // The text is what makes it a failure: the receiving side leaves the stream open on an ack
  // without data.
  auto w = co_await sess_->WriteControlFrame(CmdStreamAck, id_, AsBytes(text));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// ---- Session

Session::Session(asio::any_io_executor ex, net::ConnPtr conn, bool client, NewStreamHandler h, padding::SlotPtr slot,
                 Timing timing)
    : ex_(std::move(ex)),
      conn_(std::move(conn)),
      padding_(std::move(slot)),
      is_client_(client),
      send_padding_(client),
      on_new_stream_(std::move(h)),
      timing_(timing) {
  // The connection itself, not one it wraps: a wrapper's own write is kept.
  head_body_ = dynamic_cast<component::tls::HeadBodyWriter*>(conn_.get());
}

Session::~Session() {
  if (syn_done_) syn_done_();
}

std::shared_ptr<Session> Session::NewClientSession(asio::any_io_executor ex, net::ConnPtr conn, padding::SlotPtr slot,
                                                   Timing timing) {
  return std::shared_ptr<Session>(new Session(std::move(ex), std::move(conn), true, nullptr, std::move(slot), timing));
}

std::shared_ptr<Session> Session::NewServerSession(asio::any_io_executor ex, net::ConnPtr conn,
                                                   NewStreamHandler on_new_stream, padding::SlotPtr slot,
                                                   Timing timing) {
  return std::shared_ptr<Session>(
      new Session(std::move(ex), std::move(conn), false, std::move(on_new_stream), std::move(slot), timing));
}

// On the server this lasts as long as the receive loop; on the client it returns once the settings
// are queued, with the loop spawned to run on its own.
Task<void> Session::Run() {
  auto self = shared_from_this();
  if (!is_client_) {
    co_await RecvLoop();
    co_return;
  }
  padding::StringMap settings{
      {"v", "2"},
      {"client", "halvex/" + std::string(constant::EngineVersion)},
      {"padding-md5", padding_->Load()->Md5()},
  };
  // From here on writes collect in `buffer_`. The settings and the first open frame stay there
  // until OpenStream clears the flag, and the next write sends them ahead of its own frame in one
  // batch.
  buffering_ = true;
  const std::string text = padding::ToBytes(settings);
  (void)co_await WriteControlFrame(CmdSettings, 0, AsBytes(text));
  asio::co_spawn(ex_, RecvLoop(), asio::detached);
}

Task<Result<StreamPtr>> Session::OpenStream() {
  auto self = shared_from_this();
  if (closed_) co_return Fail(deadline::ErrClosedPipe);
  const std::uint32_t id = ++stream_id_;
  auto s = std::make_shared<Stream>(id, self);
  // The first stream has no watchdog: the peer's version comes only in reply to the settings, and
  // those wait for that stream's first write. From the second on, a version 2 peer must
  // acknowledge in time or the session closes.
  if (id >= 2 && peer_version_ >= 2) {
    if (syn_done_) syn_done_();
    std::weak_ptr<Session> weak = self;
    syn_done_ = deadline::NewDeadlineWatcher(ex_, timing_.open_watchdog, [weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
  }
  auto w = co_await WriteControlFrame(CmdOpenStream, id, {});
  if (!w) co_return Fail(w.error());
  buffering_ = false;
  // The write may have waited, and the session closed meanwhile; a stream added now would miss
  // Close's walk over the table.
  if (closed_) co_return Fail(deadline::ErrClosedPipe);
  streams_[id] = s;
  co_return s;
}

// The flag goes first, so hooks that look at the session or call back find it closed; the pool
// relies on this to keep a dead session off its idle list.
Result<void> Session::Close() {
  if (closed_) return Fail(deadline::ErrClosedPipe);
  closed_ = true;
  if (auto hook = std::move(die_hook_)) {
    die_hook_ = nullptr;
    hook();
  }
  if (syn_done_) {
    syn_done_();
    syn_done_ = nullptr;
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [_, s] : streams) s->CloseLocally();
  return conn_->Close();
}

Task<Result<std::size_t>> Session::WriteConn(std::span<const std::byte> head, std::span<const std::byte> data) {
  auto self = shared_from_this();
  // One writer at a time; every task here runs on the session's executor.
  if (conn_busy_) {
    deadline::Parker parker(ex_, {&conn_released_});
    while (conn_busy_) co_await parker.Park();
  }
  conn_busy_ = true;
  ConnLockGuard guard(conn_busy_, conn_released_);
  const std::size_t n = head.size() + data.size();
  if (buffering_) {
    buffer_.insert(buffer_.end(), head.begin(), head.end());
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    co_return n;
  }
  if (!send_padding_ && buffer_.empty() && head_body_ != nullptr) {
    // The connection seals header and data as one write would, without
    // joining them here.
    auto r = co_await head_body_->WriteHeadBody(head, data);
    if (!r) co_return Fail(r.error());
    co_return n;
  }
  // The held bytes and the frame go out as one write, assembled in a buffer
  // the session keeps.
  out_.clear();
  if (!buffer_.empty()) {
    out_.swap(buffer_);
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  out_.insert(out_.end(), head.begin(), head.end());
  out_.insert(out_.end(), data.begin(), data.end());
  if (send_padding_) {
    auto scheme = padding_->Load();
    const std::uint32_t pkt = ++pkt_counter_;
    // Packets numbered below Stop() are shaped, and a batch counts as one packet however many
    // writes it becomes. With a Stop() of 3, packets 1 and 2 are padded; packet 3 goes plain and
    // clears the flag, which opens the header-and-data shortcut above to later frames.
    if (pkt < scheme->Stop()) {
      auto source = padding_->Source();
      auto writes = PlanPaddedWrite(out_, scheme->GenerateRecordPayloadSizes(pkt, source.get()));
      for (const auto& w : writes) {
        auto r = co_await conn_->Write(w);
        if (!r) co_return Fail(r.error());
      }
      co_return n;
    }
    send_padding_ = false;
  }
  auto r = co_await conn_->Write(out_);
  if (!r) co_return Fail(r.error());
  co_return n;
}

Task<Result<std::size_t>> Session::WriteDataFrame(std::uint32_t sid, std::span<const std::byte> data) {
  auto self = shared_from_this();
  // A frame holds at most 65,535 bytes: longer writes go as several.
  std::size_t pos = 0;
  // The check comes last, so an empty write still sends one empty frame. 100,000 bytes go as
  // 65,535 and 34,465; the write lock is free between the two, so other streams' frames may come
  // in between.
  do {
    const std::size_t n = std::min(data.size() - pos, kMaxFrameData);
    const auto head = FrameHeader(CmdData, sid, n);
    auto r = co_await WriteConn(head, data.subspan(pos, n));
    if (!r) co_return Fail(r.error());
    pos += n;
  } while (pos < data.size());
  co_return data.size();
}

// A control frame that fails or misses the `control_write` limit closes the whole session, not one
// stream. Data past the frame limit is cut off.
Task<Result<std::size_t>> Session::WriteControlFrame(std::uint8_t cmd, std::uint32_t sid,
                                                     std::span<const std::byte> data) {
  auto self = shared_from_this();
  (void)conn_->SetWriteDeadline(net::Clock::now() + timing_.control_write);
  const auto head = FrameHeader(cmd, sid, std::min(data.size(), kMaxFrameData));
  auto r = co_await WriteConn(head, data.first(std::min(data.size(), kMaxFrameData)));
  if (!r) {
    (void)Close();
    co_return Fail(r.error());
  }
  (void)conn_->SetWriteDeadline(net::kNoDeadline);
  co_return r;
}

Task<Result<void>> Session::StreamClosed(std::uint32_t sid) {
  auto self = shared_from_this();
  if (closed_) co_return Fail(deadline::ErrClosedPipe);
  auto w = co_await WriteControlFrame(CmdCloseStream, sid, {});
  streams_.erase(sid);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

void Session::SpawnNewStream(StreamPtr s) {
  auto run = [](NewStreamHandler h, StreamPtr s) -> Task<void> {
    // A client has no handler, so a stream the server opens toward it is closed again at once.
    if (!h) {
      (void)s->CloseWithError(deadline::ErrClosedPipe);
      co_return;
    }
    auto conn = std::make_unique<StreamConn>(std::move(s));
    auto handled = h(std::move(conn));
    co_await std::move(handled);
  };
  asio::co_spawn(ex_, run(on_new_stream_, std::move(s)), asio::detached);
}

// Runs until a read fails, a frame asks to stop, the session closes or a standard exception is
// caught; each of these ends in Close, so the streams and the connection do not outlast their
// reader.
Task<void> Session::RecvLoop() {
  auto self = shared_from_this();
  bool settings_received = false;
  try {
    for (;;) {
      if (closed_) break;
      bool stop = false;
      auto r = co_await RecvOnce(settings_received, stop);
      if (!r || stop) break;
    }
  } catch (const std::exception& e) {
    // The stack where the fault was caught, to find what raised it.
    log::Errorln("[BUG] {} {}", e.what(), boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  }
  (void)Close();
}

Task<Result<void>> Session::HandOver(Stream& s, std::size_t len) {
  // Handed over whole before the next frame: an unread stream stalls its
  // session.
  rbuf_.resize(len);
  if (auto r = co_await net::ReadFull(*conn_, std::span<std::byte>(rbuf_)); !r) co_return Fail(r.error());
  auto w = co_await s.pipe_writer_->Write(rbuf_);
  if (closed_) co_return Fail(deadline::ErrClosedPipe);
  (void)w;  // a stream closed with bytes of the frame unread: they are dropped
  co_return Result<void>{};
}

Task<Result<void>> Session::RecvOnce(bool& settings_received, bool& stop) {
  std::array<std::byte, kHeaderSize> hdr;
  if (auto r = co_await net::ReadFull(*conn_, hdr); !r) co_return Fail(r.error());
  const auto cmd = static_cast<std::uint8_t>(hdr[0]);
  std::uint32_t sid = 0;
  for (int i = 1; i <= 4; ++i) sid = sid << 8 | static_cast<std::uint8_t>(hdr[i]);
  const std::size_t len = static_cast<std::size_t>(static_cast<std::uint8_t>(hdr[5])) << 8 |
                          static_cast<std::uint8_t>(hdr[6]);
  // A data frame of an open stream is read by the stream's reader itself.
  if (cmd == CmdData && len > 0) {
    auto it = streams_.find(sid);
    if (it != streams_.end() && !it->second->closed_) {
      // A copy of the pointer, since the stream can be closed and erased while HandOver waits.
      StreamPtr s = it->second;
      co_return co_await HandOver(*s, len);
    }
  }
  // Whatever the command, its declared data is consumed, so that a stray
  // length never shifts the framing onto data bytes.
  // One receive buffer, reused: a frame's data is dealt with before the
  // next frame is read.
  rbuf_.resize(len);
  const std::span<std::byte> data(rbuf_);
  if (len > 0) {
    if (auto r = co_await net::ReadFull(*conn_, data); !r) co_return Fail(r.error());
  }
  const std::string_view text = AsText(data);
  switch (cmd) {
    case CmdOpenStream: {
      if (!is_client_ && !settings_received) {
        const std::string_view alert = kNoSettingsAlert;
        (void)co_await WriteControlFrame(CmdAlert, 0, AsBytes(alert));
        stop = true;
        break;
      }
      // An id already in use keeps its stream, and the repeated open is ignored. `closed_` matters
      // as the session can close while the frame is being read.
      if (streams_.contains(sid) || closed_) break;
      auto s = std::make_shared<Stream>(sid, shared_from_this());
      streams_[sid] = s;
      SpawnNewStream(std::move(s));
      break;
    }
    case CmdData:  // to no open stream: dropped
      break;
    case CmdCloseStream: {
      auto it = streams_.find(sid);
      if (it == streams_.end()) break;
      StreamPtr s = std::move(it->second);
      streams_.erase(it);
      s->CloseLocally();
      break;
    }
    case CmdSettings: {
      if (len == 0 || is_client_) break;
      auto m = padding::StringMapFromBytes(text);
      auto scheme = padding_->Load();
      auto md5 = m.find("padding-md5");
      // A missing or different digest means the client pads by another scheme, so the server's own
      // is sent for it to adopt.
      if (md5 == m.end() || md5->second != scheme->Md5()) {
        auto w = co_await WriteControlFrame(CmdUpdatePaddingScheme, 0, AsBytes(scheme->RawScheme()));
        if (!w) co_return Fail(w.error());
      }
      auto v = m.find("v");
      if (v != m.end()) {
        if (auto n = ParseInt(v->second); n && *n >= 2) {
          peer_version_ = static_cast<std::uint8_t>(*n);
          const std::string reply = padding::ToBytes({{"v", "2"}});
          auto w = co_await WriteControlFrame(CmdServerSettings, 0, AsBytes(reply));
          if (!w) co_return Fail(w.error());
        }
      }
      settings_received = true;
      break;
    }
    case CmdAlert:
      if (len == 0) break;
      if (is_client_) log::Errorln("[Alert from server] {}", text);
      stop = true;
      break;
    case CmdUpdatePaddingScheme: {
      if (len == 0 || !is_client_) break;
      const std::string md5 = common::utils::HashType::Of(text).String();
      if (padding::UpdatePaddingScheme(text, *padding_)) {
        log::Debugln("[Update padding succeed] {}", md5);
      } else {
        log::Warnln("[Update padding failed] {}", md5);
      }
      break;
    }
    case CmdStreamAck: {
      // Whatever its stream id, an ack shows that the peer answers, so the watchdog stops. Data in
      // it is the peer's error text and closes the named stream with `remote: ` in front.
      if (syn_done_) {
        syn_done_();
        syn_done_ = nullptr;
      }
      if (len == 0) break;
      auto it = streams_.find(sid);
      if (it != streams_.end()) {
        // Held here because CloseWithError erases the table's own reference.
        StreamPtr s = it->second;
        (void)s->CloseWithError(Error("remote: " + std::string(text)));
      }
      break;
    }
    case CmdHeartRequest: {
      auto w = co_await WriteControlFrame(CmdHeartResponse, sid, {});
      if (!w) co_return Fail(w.error());
      break;
    }
    case CmdServerSettings: {
      if (len == 0 || !is_client_) break;
      auto m = padding::StringMapFromBytes(text);
      auto v = m.find("v");
      if (v != m.end()) {
        // This is what arms the watchdog for streams opened later: from version 2 on the client
        // expects acks.
        if (auto n = ParseInt(v->second)) peer_version_ = static_cast<std::uint8_t>(*n);
      }
      break;
    }
    default:  // padding, heart responses and unknown commands
      break;
  }
  co_return Result<void>{};
}

}  // namespace zentra::transport::anytls::session
