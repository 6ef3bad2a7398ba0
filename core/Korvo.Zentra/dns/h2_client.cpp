// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

namespace zentra::dns {

// Shared by the nghttp2 callbacks, which receive it as their user pointer, and the coroutines that
// wait on its flags. The fields about one request are reset by Get, while `broken` stays set once
// a failure or Close has set it. It sits behind a unique_ptr, so the address handed to the session
// stays fixed.
struct H2Client::State {
  nghttp2_session* session = nullptr;
  bool broken = false;
  // No stream has this id, so until the first request is submitted the data and close callbacks
  // ignore what they get.
  std::int32_t stream = -1;
  bool done = false;
  std::uint32_t reset_code = 0;
  H2Response response;
  std::size_t max_body = 0;
  bool too_large = false;
  bool ping_acked = false;
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
};

namespace {

// The caller owns the returned object. nghttp2 copies the callbacks into a session, so the
// constructor can delete the object as soon as the session exists.
nghttp2_session_callbacks* Callbacks() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) -> int {
        auto* s = static_cast<H2Client::State*>(user);
        if (frame->hd.stream_id != s->stream || frame->hd.type != NGHTTP2_HEADERS) return 0;
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          int code = 0;
          // Builds the number digit by digit and stops after three: "200" gives 2, then 20, then
          // 200. A final response after an interim one overwrites the interim status.
          for (std::size_t i = 0; i < valuelen && i < 3; ++i) code = code * 10 + (value[i] - '0');
          s->response.status = code;
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
              void* user) -> int {
        auto* s = static_cast<H2Client::State*>(user);
        if (id != s->stream) return 0;
        // Checked before the append, so the body stays within `max_body`; a body of exactly that
        // size passes. With a bound of 10 and 8 bytes held, a chunk of 3 fails the callback, which
        // makes Pump give up the whole connection.
        if (s->response.body.size() + len > s->max_body) {
          s->too_large = true;
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        s->response.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        auto* s = static_cast<H2Client::State*>(user);
        s->last_frame = std::chrono::steady_clock::now();
        // Only an acknowledgement counts. A PING from the peer lacks the flag; nghttp2 queues the
        // reply itself and Pump writes it.
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) s->ping_acked = true;
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) -> int {
        auto* s = static_cast<H2Client::State*>(user);
        if (id == s->stream) {
          s->done = true;
          s->reset_code = code;
        }
        return 0;
      });
  return cbs;
}

// Holds pointers into both strings, so they must outlive the submit call. Without the no-copy
// flags nghttp2 then makes its own copies, and the const_cast only satisfies the struct's field
// types.
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2Client::H2Client(common::net::ConnPtr conn) : conn_(std::move(conn)), s_(std::make_unique<State>()) {
  nghttp2_session_callbacks* cbs = Callbacks();
  nghttp2_session_client_new(&s_->session, cbs, s_.get());
  nghttp2_session_callbacks_del(cbs);
  // This only queues the SETTINGS frame; the first Pump writes it, after the connection preface
  // that nghttp2 puts in front.
  nghttp2_submit_settings(s_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
  if (s_->session != nullptr) nghttp2_session_del(s_->session);
}

bool H2Client::Usable() const {
  // The last check turns false after a GOAWAY or when the stream ids run out, even though the
  // connection may still be readable.
  return !s_->broken && nghttp2_session_want_read(s_->session) != 0 &&
         nghttp2_session_check_request_allowed(s_->session) != 0;
}

void H2Client::Close() {
  s_->broken = true;
  (void)conn_->Close();
}

// Alternates between draining the session's output and feeding it one read. `finished` is tested
// only after the drain, so replies queued by the last input, such as a SETTINGS acknowledgement,
// go out before the return.
common::net::Task<Result<void>> H2Client::Pump(std::function<bool()> finished) {
  State& s = *s_;
  std::vector<std::byte> buf(16 * 1024);
  while (true) {
    while (true) {
      const std::uint8_t* data = nullptr;
      // `data` points into the session's own memory and holds only until the next send call, so
      // each write is awaited before more is asked for.
      const ssize_t n = nghttp2_session_mem_send(s.session, &data);
      if (n < 0) {
        s.broken = true;
        co_return Fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(n))));
      }
      if (n == 0) break;
      auto w = co_await conn_->Write(std::span(reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(n)));
      if (!w) {
        // The session already counts these bytes as sent, so the connection cannot be picked up
        // again after a failed write.
        s.broken = true;
        co_return Fail(w.error());
      }
    }
    if (finished()) co_return Result<void>{};
    auto n = co_await conn_->Read(buf);
    if (!n) {
      s.broken = true;
      co_return Fail(n.error());
    }
    const ssize_t used = nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(buf.data()), *n);
    if (used < 0) {
      s.broken = true;
      // nghttp2 reports just a callback failure here; the flag tells the body limit apart from a
      // protocol error.
      if (s.too_large) co_return Fail(Error("http2: body too large"));
      co_return Fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(used))));
    }
  }
}

common::net::Task<Result<void>> H2Client::Ping() {
  State& s = *s_;
  if (!Usable()) co_return Fail(Error("http2: client connection is closed"));
  // Cleared before submitting, or an earlier acknowledgement would end Pump before the new one
  // arrives.
  s.ping_acked = false;
  if (int rv = nghttp2_submit_ping(s.session, NGHTTP2_FLAG_NONE, nullptr); rv != 0) {
    s.broken = true;
    co_return Fail(Errorf("http2: {}", nghttp2_strerror(rv)));
  }
  std::function<bool()> acked = [&s] { return s.ping_acked; };
  co_return co_await Pump(std::move(acked));
}

std::chrono::steady_clock::time_point H2Client::LastFrame() const { return s_->last_frame; }

common::net::Task<Result<H2Response>> H2Client::Get(std::string scheme, std::string authority, std::string path,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    std::size_t max_body) {
  State& s = *s_;
  if (!Usable()) co_return Fail(Error("http2: client connection is closed"));
  // Named locals, because Nv keeps pointers to them; temporaries would be gone before the submit.
  const std::string m = ":method", mv = "GET", sc = ":scheme", au = ":authority", pa = ":path";
  std::vector<nghttp2_nv> nva{Nv(m, mv), Nv(sc, scheme), Nv(au, authority), Nv(pa, path)};
  for (const auto& [k, v] : headers) nva.push_back(Nv(k, v));
  s.response = {};
  s.done = false;
  s.reset_code = 0;
  s.too_large = false;
  s.max_body = max_body;
  // Without a data provider the HEADERS frame also ends the request's side of the stream.
  s.stream = nghttp2_submit_request(s.session, nullptr, nva.data(), nva.size(), nullptr, &s);
  if (s.stream < 0) {
    s.broken = true;
    co_return Fail(Errorf("http2: {}", nghttp2_strerror(s.stream)));
  }
  std::function<bool()> done = [&s] { return s.done; };
  if (auto r = co_await Pump(std::move(done)); !r) co_return Fail(r.error());
  // A stream reset fails this request only: `broken` is left alone, so the next Get may use the
  // same connection.
  if (s.reset_code != NGHTTP2_NO_ERROR)
    co_return Fail(Errorf("http2: stream error: {}", nghttp2_http2_strerror(s.reset_code)));
  co_return std::move(s.response);
}

}  // namespace zentra::dns
