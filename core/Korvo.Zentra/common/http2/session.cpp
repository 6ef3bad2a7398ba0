#include "common/http2/session.h"

#include <algorithm>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "common/bytes/copy.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::common::http2 {

namespace {

// Our receive windows: per stream and for the whole connection.
constexpr std::int32_t kStreamWindow = 4 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// The carrier is read in blocks of this size; a body chunk keeps its block
// alive rather than being copied, while at most kMaxBlocks are held at once
// (past that, chunks are copied, so a peer's small frames to a stream nobody
// reads cannot pin a block each).
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kMinTail = 32 * 1024;
constexpr int kMaxBlocks = 32;
// Largest frame we take: fewer frames (and callbacks) per byte than the
// default 16 KiB.
constexpr std::uint32_t kMaxFrame = 64 * 1024;
// Largest header block we accept from the peer.
constexpr std::uint32_t kMaxHeaderList = 64 * 1024;

Error NgError(std::string_view what, int code) { return Errorf("http2: {}: {}", what, nghttp2_strerror(code)); }

nghttp2_nv Nv(const Header& h) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(), h.value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::string Get(const Headers& h, std::string_view name) {
  for (const auto& x : h)
    if (x.name == name) return x.value;
  return {};
}

int Stream::Status() const {
  const auto s = Get(peer_headers_, ":status");
  return s.empty() ? 0 : std::atoi(s.c_str());
}

// ---- nghttp2 callbacks

struct Session::Callbacks {
  static Session& Of(void* user) { return *static_cast<Session*>(user); }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = StreamPtr(new Stream(s.weak_from_this()));
    st->id_ = frame->hd.stream_id;
    s.streams_.push_back(st);
    nghttp2_session_set_stream_user_data(s.s_, st->id_, st.get());
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* st = Of(user).Find(frame->hd.stream_id);
    if (st == nullptr || st->headers_done_) return 0;  // trailers are not kept
    st->peer_headers_.push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                                 std::string(reinterpret_cast<const char*>(value), valuelen)});
    return 0;
  }

  static int FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = Of(user);
    auto* st = s.Find(frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_GOAWAY) s.goaway_ = true;
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
      const bool informational = st->Status() >= 100 && st->Status() < 200;
      if (!informational && !st->headers_done_) {
        st->headers_done_ = true;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && s.handler_) {
          for (auto& p : s.streams_) {
            if (p.get() == st) {
              // Not inside nghttp2's callback: the handler starts on its own.
              asio::post(s.ex_, [self = s.shared_from_this(), p] {
                asio::co_spawn(self->ex_, self->handler_(p), asio::detached);
              });
              break;
            }
          }
        }
      } else if (informational) {
        st->peer_headers_.clear();
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      st->recv_eof_ = true;
      st->held_.End();
    }
    st->changed_.NotifyAll();
    return 0;
  }

  static int DataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
    auto& s = Of(user);
    auto* st = s.Find(id);
    if (st == nullptr) {
      nghttp2_session_consume_connection(s.s_, len);  // nobody reads it
      return 0;
    }
    if (len == 0) return 0;
    const auto* b = reinterpret_cast<const std::byte*>(data);
    common::bytes::Slice c;
    if (s.block_ && b >= s.block_.get() && b + len <= s.block_.get() + kReadBlock &&
        s.blocks_->load(std::memory_order_relaxed) <= kMaxBlocks) {
      // The chunk's own holder tells the read loop when it is gone (the
      // release pairs with the loop's acquire before it reads over it).
      s.block_chunks_->fetch_add(1, std::memory_order_relaxed);
      auto hold = std::shared_ptr<const std::byte[]>(
          b, [block = s.block_, n = s.block_chunks_](const std::byte*) { n->fetch_sub(1, std::memory_order_release); });
      c = {std::move(hold), b, len};
    } else {
      auto own = std::shared_ptr<std::byte[]>(new std::byte[len]);
      common::bytes::Copy(own.get(), b, len);
      c = {own, own.get(), len};
    }
    if (auto wake = st->held_.Push(std::move(c))) s.wakes_.push_back(std::move(wake));
    st->changed_.NotifyAll();
    return 0;
  }

  static int StreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& s = Of(user);
    auto it = std::find_if(s.streams_.begin(), s.streams_.end(), [&](const StreamPtr& p) { return p->id_ == id; });
    if (it == s.streams_.end()) return 0;
    auto st = *it;
    s.streams_.erase(it);
    if (s.streams_.empty() && s.idle_timer_) {
      // Quiet from now: the idle time-out counts again.
      s.idle_since_ = std::chrono::steady_clock::now();
      s.idle_timer_->expires_at(s.idle_since_ + s.idle_);
      asio::co_spawn(s.ex_, IdleLoop(s.weak_from_this(), s.idle_timer_), asio::detached);
    }
    st->closed_ = true;
    if (!st->recv_eof_ && !st->err_) st->err_ = code == NGHTTP2_NO_ERROR ? net::ErrEof : ErrStreamReset;
    st->held_.End();
    st->changed_.NotifyAll();
    return 0;
  }

  static ssize_t ReadData(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    if (st->send_.empty()) {
      if (st->send_eof_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const auto n = std::min(length, st->send_.size());
    common::bytes::Copy(buf, st->send_.data(), n);
    st->send_ = st->send_.subspan(n);
    if (st->send_.empty()) st->changed_.NotifyAll();
    return static_cast<ssize_t>(n);
  }
};

// ---- the session

Session::Session(const asio::any_io_executor& ex, net::ConnPtr conn, Handler handler)
    : ex_(ex), conn_(std::move(conn)), handler_(std::move(handler)) {}

Session::~Session() {
  if (s_ != nullptr) nghttp2_session_del(s_);
}

Result<std::shared_ptr<Session>> Session::Client(const asio::any_io_executor& ex, net::ConnPtr conn) {
  auto s = std::shared_ptr<Session>(new Session(ex, std::move(conn), nullptr));
  if (auto r = s->Start(false); !r) return Fail(r.error());
  return s;
}

Result<std::shared_ptr<Session>> Session::Server(const asio::any_io_executor& ex, net::ConnPtr conn, Handler handler) {
  auto s = std::shared_ptr<Session>(new Session(ex, std::move(conn), std::move(handler)));
  if (auto r = s->Start(true); !r) return Fail(r.error());
  return s;
}

Result<std::shared_ptr<Session>> Session::UpgradedServer(const asio::any_io_executor& ex, net::ConnPtr conn,
                                                         Handler handler, std::span<const std::byte> settings,
                                                         Headers request) {
  auto s = std::shared_ptr<Session>(new Session(ex, std::move(conn), std::move(handler)));
  Upgrade upgrade{settings, std::move(request)};
  if (auto r = s->Start(true, &upgrade); !r) return Fail(r.error());
  return s;
}

void Session::SetIdleTimeout(std::chrono::steady_clock::duration idle) {
  idle_ = idle;
  idle_since_ = std::chrono::steady_clock::now();
  idle_timer_ = std::make_shared<asio::steady_timer>(ex_, idle_since_ + idle_);
  asio::co_spawn(ex_, IdleLoop(weak_from_this(), idle_timer_), asio::detached);
}

// Waits on the idle timer; a timer moved by a stream's end is waited on by
// the task that moved it.
Task<void> Session::IdleLoop(std::weak_ptr<Session> weak, std::shared_ptr<asio::steady_timer> timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto self = weak.lock();
  if (!self || self->ended_ || !self->streams_.empty()) co_return;
  self->Shutdown();
}

Result<void> Session::Start(bool server, Upgrade* upgrade) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::StreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as the application reads, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxHeaderList);
  const int rv = server ? nghttp2_session_server_new2(&s_, cbs, this, opt)
                        : nghttp2_session_client_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail(NgError("session", rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
  };
  if (int r = nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); r != 0)
    return Fail(NgError("settings", r));
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (upgrade != nullptr) {
    // Before anything of the client's HTTP/2 bytes is read.
    auto st = StreamPtr(new Stream(weak_from_this()));
    st->id_ = 1;
    st->peer_headers_ = std::move(upgrade->request);
    st->headers_done_ = true;
    st->recv_eof_ = true;
    st->held_.End();
    const bool head = Get(st->peer_headers_, ":method") == "HEAD";
    if (int r = nghttp2_session_upgrade2(s_, reinterpret_cast<const std::uint8_t*>(upgrade->settings.data()),
                                         upgrade->settings.size(), head ? 1 : 0, st.get());
        r != 0)
      return Fail(NgError("upgrade", r));
    streams_.push_back(st);
    asio::post(ex_, [self = shared_from_this(), st] { asio::co_spawn(self->ex_, self->handler_(st), asio::detached); });
  }
  asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached);
  asio::co_spawn(ex_, WriteLoop(shared_from_this()), asio::detached);
  return {};
}

Stream* Session::Find(std::int32_t id) const {
  for (const auto& p : streams_)
    if (p->id_ == id) return p.get();
  return nullptr;
}

void Session::End(const Error& err) {
  if (ended_) return;
  ended_ = true;
  if (idle_timer_) idle_timer_->cancel();
  err_ = err;
  (void)conn_->Close();
  auto streams = std::move(streams_);
  for (auto& st : streams) {
    st->closed_ = true;
    if (!st->err_) st->err_ = err;
    st->held_.End();
    st->changed_.NotifyAll();
  }
  want_write_.NotifyAll();
  ended_signal_.NotifyAll();
}

Task<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  auto new_block = [&self] {
    ++*self->blocks_;
    self->block_ = std::shared_ptr<std::byte[]>(new std::byte[kReadBlock], [count = self->blocks_](std::byte* p) {
      delete[] p;
      --*count;
    });
    self->block_end_ = 0;
    self->block_chunks_ = std::make_shared<std::atomic<int>>(0);
  };
  while (!self->ended_) {
    if (!self->block_) {
      new_block();
    } else if (self->block_chunks_->load(std::memory_order_acquire) == 0) {
      // Every chunk read from the block is gone (some on other threads).
      self->block_end_ = 0;
    } else if (kReadBlock - self->block_end_ < kMinTail) {
      new_block();
    }
    auto* at = self->block_.get() + self->block_end_;
    auto n = co_await self->conn_->Read(std::span<std::byte>(at, kReadBlock - self->block_end_));
    if (self->ended_) break;
    if (!n) {
      self->End(ErrSessionClosed);
      break;
    }
    self->block_end_ += *n;
    const auto rv = nghttp2_session_mem_recv(self->s_, reinterpret_cast<const std::uint8_t*>(at), *n);
    // Readers elsewhere wake once per carrier read, not per frame.
    auto wakes = std::move(self->wakes_);
    self->wakes_.clear();
    for (auto& w : wakes) w();
    if (rv < 0) {
      self->End(NgError("receive", static_cast<int>(rv)));
      break;
    }
    if (nghttp2_session_want_write(self->s_)) self->Kick();
  }
  self->block_.reset();
}

Task<void> Session::WriteLoop(std::shared_ptr<Session> self) {
  std::vector<std::byte> out;
  net::deadline::Parker parker(self->ex_, {&self->want_write_});
  while (!self->ended_) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(self->s_, &data);
      if (n < 0) {
        self->End(NgError("send", static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      const auto* b = reinterpret_cast<const std::byte*>(data);
      const auto at = out.size();
      out.resize(at + static_cast<std::size_t>(n));
      common::bytes::Copy(out.data() + at, b, static_cast<std::size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      auto w = co_await self->conn_->Write(out);
      if (!w) {
        self->End(ErrSessionClosed);
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(self->s_) && !nghttp2_session_want_write(self->s_)) {
      self->End(ErrSessionClosed);
      co_return;
    }
    co_await parker.Park();
  }
}

Result<StreamPtr> Session::Open(const Headers& headers) {
  if (ended_) return Fail(err_ ? *err_ : ErrSessionClosed);
  std::vector<nghttp2_nv> nva;
  for (const auto& h : headers) nva.push_back(Nv(h));
  auto st = StreamPtr(new Stream(weak_from_this()));
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &Callbacks::ReadData;
  const auto id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), &provider, st.get());
  if (id < 0) return Fail(NgError("request", id));
  st->id_ = id;
  streams_.push_back(st);
  Kick();
  return st;
}

Task<Result<void>> Stream::AwaitResponse() {
  auto session = session_.lock();
  if (!session) co_return Fail(err_ ? *err_ : ErrSessionClosed);
  net::deadline::Parker parker(session->ex_, {&changed_});
  while (!headers_done_ && !err_) co_await parker.Park();
  if (!headers_done_) co_return Fail(*err_);
  co_return Result<void>{};
}

Task<Result<StreamPtr>> Session::Request(const Headers& headers) {
  auto st = Open(headers);
  if (!st) co_return Fail(st.error());
  if (auto r = co_await (*st)->AwaitResponse(); !r) co_return Fail(r.error());
  co_return std::move(*st);
}

bool Session::CanTakeNewRequest() const {
  return !ended_ && !goaway_ && nghttp2_session_check_request_allowed(s_) != 0;
}

void Session::Shutdown() {
  if (ended_ || goaway_) return;
  goaway_ = true;
  // A GOAWAY that lets open streams finish; the session ends once they have.
  nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  Kick();
}

void Session::Close(const Error& err) { End(err); }

Task<void> Session::Wait() {
  net::deadline::Parker parker(ex_, {&ended_signal_});
  while (!ended_) co_await parker.Park();
}

void Session::Consumed(Stream& st, std::size_t n) {
  if (n == 0 || ended_) return;
  // A closed stream's bytes still count for the connection's window.
  nghttp2_session_consume(s_, st.id_, n);
  if (nghttp2_session_want_write(s_)) Kick();
}

// ---- streams

std::size_t Stream::TryRead(std::span<std::byte> into) {
  const std::size_t n = held_.Take(into);
  if (n == 0) return 0;
  // One accounting run on the session's executor at a time takes all the
  // bytes read until it runs.
  if (unreported_.fetch_add(n) == 0) {
    if (auto s = session_.lock()) {
      auto ex = s->ex_;
      asio::post(ex, [s = std::move(s), st = shared_from_this()] { s->Consumed(*st, st->unreported_.exchange(0)); });
    }
  }
  return n;
}

bool Stream::AwaitReadable(std::move_only_function<void()> wake) { return held_.Await(std::move(wake)); }

void Stream::KickReader() { held_.Kick(); }

Task<Result<std::size_t>> Stream::Read(std::span<std::byte> into) {
  auto session = session_.lock();
  if (into.empty()) co_return 0;
  std::optional<net::deadline::Parker> parker;
  std::size_t n = 0;
  while ((n = held_.Take(into)) == 0) {
    if (recv_eof_) co_return Fail(net::ErrEof);
    if (err_) co_return Fail(*err_);
    if (!session) co_return Fail(ErrSessionClosed);
    if (!parker) parker.emplace(session->ex_, std::initializer_list<net::deadline::Notifier*>{&changed_});
    co_await parker->Park();
  }
  // With what readers elsewhere took before.
  if (session) session->Consumed(*this, n + unreported_.exchange(0));
  co_return n;
}

Task<Result<void>> Stream::Write(std::span<const std::byte> from) {
  auto session = session_.lock();
  if (!session || session->ended_) co_return Fail(err_ ? *err_ : ErrSessionClosed);
  if (closed_ || send_eof_) co_return Fail(err_ ? *err_ : net::ErrClosed);
  if (from.empty()) co_return Result<void>{};
  send_ = from;
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(session->s_, id_);
  }
  session->Kick();
  net::deadline::Parker parker(session->ex_, {&changed_});
  while (!send_.empty() && !closed_ && !session->ended_) co_await parker.Park();
  const bool sent = send_.empty();
  send_ = {};
  if (!sent) co_return Fail(err_ ? *err_ : ErrSessionClosed);
  co_return Result<void>{};
}

void Stream::CloseWrite() {
  auto session = session_.lock();
  if (send_eof_ || closed_ || !session || session->ended_) return;
  send_eof_ = true;
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(session->s_, id_);
  }
  session->Kick();
}

void Stream::Reset() {
  auto session = session_.lock();
  if (closed_ || !session || session->ended_) return;
  // Both sides ended: the stream closes once our END_STREAM is out, and a
  // reset now could overtake what is still queued (a response's headers).
  if (recv_eof_ && send_eof_) return;
  nghttp2_submit_rst_stream(session->s_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
  session->Kick();
}

Result<void> Stream::Respond(int status, const Headers& headers) {
  auto session = session_.lock();
  if (!session || session->ended_ || closed_) return Fail(err_ ? *err_ : ErrSessionClosed);
  Headers all{{":status", std::to_string(status)}};
  all.insert(all.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (const auto& h : all) nva.push_back(Nv(h));
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = &Session::Callbacks::ReadData;
  if (int r = nghttp2_submit_response(session->s_, id_, nva.data(), nva.size(), &provider); r != 0)
    return Fail(NgError("response", r));
  session->Kick();
  return {};
}

}  // namespace zentra::common::http2
