/*
 * Answers HTTP requests on a connection that is already set up. HTTP/1.1 is handed to
 * common::http::Serve, while HTTP/2 goes through an nghttp2 server session that does no I/O
 * itself: ServeHttp2 feeds it the bytes read and writes out what it has queued. The callbacks
 * gather each request in a Stream and run the handler once the peer has ended its side. The
 * handler runs inside the receive call, so a slow one holds up the other streams of that
 * connection.
 */
#include "component/tls/https.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include <nghttp2/nghttp2.h>

#include "common/coro/asio.h"
#include "common/strings/strings.h"

namespace zentra::component::tls {

namespace net = common::net;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
using common::http::WriteAll;
using common::strings::Lower;

// ---- HTTP/2

struct Stream {
  HttpRequest request;
  std::string response_body;
  // How much of `response_body` nghttp2 has taken so far; ReadBody continues from here.
  std::size_t sent = 0;
};

struct Session {
  // Borrowed from the caller of ServeHttp2, so the server must outlive the session.
  const HttpServer* server = nullptr;
  // Respond gives nghttp2 the address of a Stream, which stays the same until the close callback
  // erases the entry.
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
};

// nghttp2 calls this while frames are being produced, as often as the body needs. With a `length`
// of 16384, a 20000-byte body goes out as 16384 and then 3616 bytes, the second with the EOF flag.
// An empty body returns 0 with EOF at once.
ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, s->response_body.size() - s->sent);
  std::memcpy(buf, s->response_body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Runs the handler and queues the answer; nothing is sent until ServeHttp2 next drains the
// session. A non-zero result travels back through the frame callback and makes the receive call
// fail, which ends the connection's loop.
int Respond(nghttp2_session* session, Session& state, std::int32_t id) {
  auto it = state.streams.find(id);
  if (it == state.streams.end()) return 0;
  Stream& s = *it->second;
  s.request.proto = "HTTP/2.0";
  HttpResponse res = state.server->handler ? state.server->handler(s.request) : HttpResponse{404, {}, {}};
  // The body moves into the Stream because ReadBody reads it after this function has returned.
  s.response_body = std::move(res.body);
  const std::string status = std::to_string(res.status);
  const std::string length = std::to_string(s.response_body.size());
  // HTTP/2 wants ":status" ahead of the ordinary fields, and field names in lower case, hence the
  // Lower call below.
  std::vector<std::pair<std::string, std::string>> fields = {{":status", status}, {"content-length", length}};
  for (auto& [k, v] : res.headers) fields.emplace_back(Lower(k), v);
  // Built only when `fields` is complete, since its entries point into those strings and growing
  // the vector could move them. nghttp2 copies names and values on submit with these flags, so
  // both vectors may then go.
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &ReadBody;
  return nghttp2_submit_response(session, id, nva.data(), nva.size(), &provider);
}

nghttp2_session_callbacks* Callbacks() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        // Only the HEADERS frame that opens a request makes a Stream. Trailers also arrive as
        // HEADERS, and a new Stream for them would discard the request gathered so far.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
          static_cast<Session*>(user)->streams[frame->hd.stream_id] = std::make_unique<Stream>();
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) -> int {
        auto& streams = static_cast<Session*>(user)->streams;
        auto it = streams.find(frame->hd.stream_id);
        if (it == streams.end()) return 0;
        std::string k(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        auto& req = it->second->request;
        // ":authority" is stored as "host", so a handler finds the name where HTTP/1.1 puts it.
        // Other pseudo-headers, such as ":scheme", are dropped.
        if (k == ":method") req.method = std::move(v);
        else if (k == ":path") req.target = std::move(v);
        else if (k == ":authority") req.headers.emplace_back("host", std::move(v));
        else if (!k.starts_with(":")) req.headers.emplace_back(std::move(k), std::move(v));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
              void* user) -> int {
        auto& streams = static_cast<Session*>(user)->streams;
        if (auto it = streams.find(id); it != streams.end())
          it->second->request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) -> int {
        // A request without a body ends on its HEADERS frame and one with a body usually on its
        // last DATA frame, so both types are checked for the end flag.
        const bool request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (request_part && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
          return Respond(session, *static_cast<Session*>(user), frame->hd.stream_id);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) -> int {
        static_cast<Session*>(user)->streams.erase(id);
        return 0;
      });
  return cbs;
}

}  // namespace

std::optional<std::chrono::nanoseconds> HandshakeTimeout(const HttpServer& server) {
  std::optional<std::chrono::nanoseconds> out;
  for (auto t : {server.read_header_timeout, server.read_timeout, server.write_timeout})
    if (t.count() > 0 && (!out || t < *out)) out = t;
  return out;
}

Task<void> ServeHttp2(net::Conn& conn, const HttpServer& server) {
  Session state;
  state.server = &server;
  nghttp2_session_callbacks* cbs = Callbacks();
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new(&session, cbs, &state);
  // The session keeps its own copy of the callbacks, so the table can be freed straight away.
  nghttp2_session_callbacks_del(cbs);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}};
  // This only queues the SETTINGS frame; the loop below writes before it reads, so it goes out
  // first.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);

  std::array<std::byte, kReadChunk> buf;
  for (;;) {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      // The returned pointer holds only until the next nghttp2_session_mem_send call, so the bytes
      // are collected in `out` and written together.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!(co_await WriteAll(conn, out))) break;
    // Checked after the write, so that the last queued frames still go out when the session has
    // nothing more to do.
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
    auto n = co_await conn.Read(buf);
    if (!n) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf.data()), *n) < 0) break;
  }
  // Each way out of the loop is a break that leads here, and `state` is still alive while the
  // session is deleted.
  nghttp2_session_del(session);
}

Task<void> ServeHttp1(net::Conn& conn, const HttpServer& server) {
  co_await common::http::Serve(conn, server.handler);
}

}  // namespace zentra::component::tls
