// HTTP/3 on nghttp3 over the engine's QUIC streams. nghttp3 frames and
// unframes; this file moves its bytes: everything nghttp3 wants to send is
// written to our streams (which keep it until the peer acknowledged it, so
// nghttp3 may forget it at once), and every byte read is handed to it.

#include <nghttp3/nghttp3.h>

#include <map>

#include <boost/asio/steady_timer.hpp>

#include "log/log.h"
#include "transport/quic/http3/http3.h"

namespace zentra::transport::quic::http3 {
namespace {

using common::net::kNoDeadline;

// One request stream: the QUIC stream and what came on it.
struct H3Stream {
  StreamPtr stream;
  // Client: the response; server: the request.
  int status = 0;
  common::http::Headers headers;
  std::string method, path, authority, scheme;
  std::string body;
  // Running total over the stream's fields, each counted as name plus value plus 32, the way
  // HTTP/3 measures a field section; OnHeader holds it against max_header_bytes.
  std::size_t header_bytes = 0;
  // What we send as the body, and how far nghttp3 took it.
  std::string out_body;
  std::size_t out_pos = 0;
  // On the client this marks the exchange as over, which ends the wait in RoundTrip. On the server
  // Respond sets it too, so a request is answered at most once.
  bool done = false;
  std::optional<Error> error;
  // Set for client requests only. It never expires by itself: Finish cancels it to wake RoundTrip.
  // Server streams leave it null, which Finish checks for.
  std::unique_ptr<asio::steady_timer> wake;
};

// Borrows both strings. With NGHTTP3_NV_FLAG_NONE nghttp3 makes its own copies when the fields are
// submitted, so they need to stay alive and unmoved only until the submit call returns.
nghttp3_nv Nv(const std::string& name, const std::string& value) {
  return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP3_NV_FLAG_NONE};
}

// HTTP/3 requires lower-case field names, so headers in HTTP/1 spelling go through here before
// they are sent. The cast to unsigned char is needed because std::tolower is undefined for
// negative values.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The side-independent part: nghttp3 and the streams under it.
class H3Core : public std::enable_shared_from_this<H3Core> {
 public:
  H3Core(ConnectionPtr c, Limits l, bool server) : quic_(std::move(c)), limits_(l), server_(server) {}
  ~H3Core() {
    if (h3_) nghttp3_conn_del(h3_);
  }

  // Creates the nghttp3 connection without any network traffic. It has to run before OpenUni and
  // every other method that passes h3_ on. The raw `this` given as user data is what the static
  // callbacks turn back into the core, so the coroutines hold a shared_ptr to it while they run.
  Result<void> Start(asio::any_io_executor ex, common::http::Handler handler) {
    ex_ = std::move(ex);
    handler_ = std::move(handler);
    nghttp3_callbacks cb{};
    cb.recv_header = &H3Core::OnHeader;
    cb.recv_data = &H3Core::OnData;
    cb.end_stream = &H3Core::OnEnd;
    cb.stream_close = &H3Core::OnClose;
    cb.reset_stream = &H3Core::OnReset;
    cb.stop_sending = &H3Core::OnStopSending;
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t, std::size_t, void*, void*) { return 0; };
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    s.max_field_section_size = limits_.max_header_bytes;
    // With no dynamic table and no blocked streams on offer, the peer must encode each header
    // block so that it can be decoded by itself, without waiting for the QPACK encoder stream.
    s.qpack_max_dtable_capacity = 0;
    s.qpack_blocked_streams = 0;
    const int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &s, nullptr, this)
                           : nghttp3_conn_client_new(&h3_, &cb, &s, nullptr, this);
    if (rv != 0) return Fail(Errorf("http3: {}", nghttp3_strerror(rv)));
    return {};
  }

  // Opens our control and QPACK streams.
  Task<Result<void>> OpenUni() {
    for (int i = 0; i < 3; ++i) {
      auto s = co_await quic_->OpenUniStream(true, common::net::Clock::now() + std::chrono::seconds(10));
      if (!s) co_return Fail(s.error());
      uni_[(*s)->StreamID()] = std::move(*s);
    }
    // The map is sorted by stream ID, so the first stream opened becomes the control stream and
    // the next two the QPACK encoder and decoder. A client whose streams are 2, 6 and 10 gets
    // ctrl=2, enc=6 and dec=10. Each declarator is evaluated completely before the next, so the
    // repeated ++it is well ordered.
    auto it = uni_.begin();
    const std::int64_t ctrl = it->first, enc = (++it)->first, dec = (++it)->first;
    if (nghttp3_conn_bind_control_stream(h3_, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0)
      co_return Fail(Error("http3: binding the control streams"));
    auto self = shared_from_this();
    asio::co_spawn(ex_, AcceptUni(self), asio::detached);
    // Binding the control stream gives nghttp3 a SETTINGS frame to send, and nothing leaves until
    // a pump runs.
    Kick();
    co_return Result<void>{};
  }

  // Server: every request stream the peer opens.
  Task<void> AcceptRequests() {
    auto self = shared_from_this();
    for (;;) {
      auto s = co_await quic_->AcceptStream();
      if (!s) co_return;
      const std::int64_t sid = (*s)->StreamID();
      auto st = std::make_shared<H3Stream>();
      st->stream = std::move(*s);
      // The entry must be in the map before ReadStream starts, because the nghttp3 callbacks look
      // streams up by ID and ignore IDs they do not find.
      streams_[sid] = st;
      nghttp3_conn_set_stream_user_data(h3_, sid, st.get());
      asio::co_spawn(ex_, ReadStream(self, sid, st->stream.get()), asio::detached);
    }
  }

  // Runs one exchange on a stream of its own: submit the request to nghttp3, let Pump write it and
  // ReadStream read the answer, then sleep until a callback or a failure calls Finish. What the
  // callbacks gathered in the H3Stream is then moved into the response.
  Task<Result<common::http::Response>> RoundTrip(Request r) {
    auto self = shared_from_this();
    auto s = co_await quic_->OpenStream(true, common::net::Clock::now() + std::chrono::seconds(10));
    if (!s) co_return Fail(s.error());
    const std::int64_t sid = (*s)->StreamID();
    auto st = std::make_shared<H3Stream>();
    st->stream = std::move(*s);
    (void)st->stream->SetDeadline(r.until);
    // Must exist before the stream is entered in streams_, since from then on Finish may be called
    // on it and has to be able to wake this coroutine.
    st->wake = std::make_unique<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    st->out_body = std::move(r.body);
    streams_[sid] = st;
    // The 0-RTT GET of the HTTP/3 client is a plain GET on the wire.
    const std::string method = r.head.method == "GET_0RTT" ? "GET" : r.head.method;
    const std::string path = r.head.target.empty() ? "/" : r.head.target;
    // Pseudo-header fields have to precede all regular fields in HTTP/3, so they open the list.
    std::vector<std::pair<std::string, std::string>> fields{
        {":method", method}, {":scheme", r.scheme}, {":authority", r.authority}, {":path", path}};
    for (const auto& [k, v] : r.head.headers.items) {
      // The host is already carried by ":authority", and HTTP/3 forbids the connection header, so
      // neither is forwarded.
      if (Lower(k) == "host" || Lower(k) == "connection") continue;
      fields.emplace_back(Lower(k), v);
    }
    if (!st->out_body.empty()) fields.emplace_back("content-length", std::to_string(st->out_body.size()));
    // Built only once `fields` is complete: the entries point into its strings, and a later
    // emplace_back could reallocate the vector and leave them dangling.
    std::vector<nghttp3_nv> nva;
    for (const auto& [k, v] : fields) nva.push_back(Nv(k, v));
    nghttp3_data_reader dr{&H3Core::ReadBody};
    // Without a data reader nghttp3 ends the stream right after the headers, so an empty body
    // passes null instead of a reader that would yield nothing.
    const int rv = nghttp3_conn_submit_request(h3_, sid, nva.data(), nva.size(),
                                               st->out_body.empty() ? nullptr : &dr, st.get());
    if (rv != 0) {
      streams_.erase(sid);
      co_return Fail(Errorf("http3: submitting the request: {}", nghttp3_strerror(rv)));
    }
    Kick();
    asio::co_spawn(ex_, ReadStream(self, sid, st->stream.get()), asio::detached);
    while (!st->done) (void)co_await st->wake->async_wait(kAwait);
    // The local shared_ptr keeps the H3Stream alive past this erase, so the results can still be
    // taken from it. Callbacks that come later for this ID find no entry and do nothing.
    streams_.erase(sid);
    if (st->error) co_return Fail(*st->error);
    common::http::Response out;
    out.head.major = 3;
    out.head.minor = 0;
    out.head.code = st->status;
    out.head.headers = std::move(st->headers);
    out.body = std::move(st->body);
    co_return out;
  }

  void Kick() {
    // Only one pump may run at a time: nghttp3 offers the same bytes again until add_write_offset
    // is called, and Pump suspends in Write before that, so a second pump could send them twice.
    // Calls made meanwhile collapse into a flag; three Kicks during one Write cause one extra
    // pass.
    if (pumping_) {
      again_ = true;
      return;
    }
    pumping_ = true;
    asio::co_spawn(ex_, Pump(shared_from_this()), asio::detached);
  }

  // Fails what waits; the connection goes on closing underneath.
  void FailAll(const Error& e) {
    failed_ = true;
    // Finish only marks the stream and cancels its timer. The waiting RoundTrip erases its entry
    // later, when it resumes, so the map does not change during this loop.
    for (auto& [sid, st] : streams_) Finish(*st, e);
  }

  ConnectionPtr quic_;
  Limits limits_;
  bool server_;
  asio::any_io_executor ex_;
  common::http::Handler handler_;
  // Takes precedence over handler_ in Respond when set.
  AsyncHandler async_handler_;
  // Null until Start succeeds; ClientConn::RoundTrip uses that to tell whether the connection has
  // been set up yet.
  nghttp3_conn* h3_ = nullptr;
  std::map<std::int64_t, StreamPtr> uni_;
  std::map<std::int64_t, std::shared_ptr<H3Stream>> streams_;
  bool pumping_ = false, again_ = false, failed_ = false;

 private:
  static H3Core* Of(void* ud) { return static_cast<H3Core*>(ud); }

  // The first outcome wins: once a stream is done, later calls change nothing. A stream close
  // reported after a complete response therefore cannot turn it into an error.
  static void Finish(H3Stream& st, std::optional<Error> err) {
    if (st.done) return;
    st.done = true;
    if (err && !st.error) st.error = std::move(err);
    if (st.wake) st.wake->cancel();
  }

  // The core's pointer is held in the frame only: the core lives while it runs.
  Task<void> Pump(std::shared_ptr<H3Core> /*holder*/) {
    for (;;) {
      again_ = false;
      for (;;) {
        // Checked again on every round, because FailAll can run while a Write below is suspended.
        if (!h3_ || failed_) break;
        std::int64_t sid = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        const nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
        if (n < 0) {
          CloseQuic(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)));
          break;
        }
        // A stream ID still at -1 means nghttp3 has nothing to send now. A count of zero with a
        // valid ID is different: it can carry just the end of a stream and must go on to the code
        // below.
        if (sid < 0) break;
        Stream* out = nullptr;
        if (auto u = uni_.find(sid); u != uni_.end()) out = u->second.get();
        if (auto r = streams_.find(sid); r != streams_.end()) out = r->second->stream.get();
        std::size_t total = 0;
        for (nghttp3_ssize i = 0; i < n; ++i) total += vec[i].len;
        bool ok = out != nullptr;
        for (nghttp3_ssize i = 0; ok && i < n; ++i) {
          if (vec[i].len == 0) continue;
          auto w = co_await out->Write(std::as_bytes(std::span(vec[i].base, vec[i].len)));
          ok = w.has_value();
        }
        if (ok && fin) (void)out->CloseWrite();
        if (!h3_) break;
        // Called for a total of 0 as well, since nghttp3 needs that to learn that a bare end of
        // stream was taken. It is also called after a failed write, so the same bytes are not
        // offered again.
        nghttp3_conn_add_write_offset(h3_, sid, total);
        // Our stream keeps the bytes until they are acknowledged.
        if (total) nghttp3_conn_add_ack_offset(h3_, sid, total);
        // The stream is in neither map, for example because its RoundTrip has already returned.
        // Blocking it stops nghttp3 from choosing it for further output.
        if (!ok && out == nullptr) nghttp3_conn_block_stream(h3_, sid);
      }
      if (!again_) break;
    }
    // There is no suspension between the last look at again_ and this line, so on the connection's
    // executor no Kick can slip in between and be lost.
    pumping_ = false;
  }

  void CloseQuic(std::uint64_t code) {
    failed_ = true;
    FailAll(Errorf("http3: connection error 0x{:x}", code));
    quic_->CloseWithError(code, "");
  }

  Task<void> AcceptUni(std::shared_ptr<H3Core> self) {
    for (;;) {
      auto s = co_await quic_->AcceptUniStream();
      if (!s) {
        // When no more streams can be accepted, every request still waiting is failed with that
        // error, so no RoundTrip sleeps on after this loop ends.
        FailAll(s.error());
        co_return;
      }
      const std::int64_t sid = (*s)->StreamID();
      Stream* raw = s->get();
      // ReadStream gets a bare pointer, so the stream must be owned here before the reader is
      // started.
      peer_uni_[sid] = std::move(*s);
      asio::co_spawn(ex_, ReadStream(self, sid, raw), asio::detached);
    }
  }

  // Feeds one stream, request or unidirectional, into nghttp3, which runs the On... callbacks from
  // inside nghttp3_conn_read_stream. A negative result is an error of the whole connection, not of
  // this stream, and closes it.
  Task<void> ReadStream(std::shared_ptr<H3Core> /*holder*/, std::int64_t sid, Stream* s) {
    std::array<std::byte, 16384> buf;
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!h3_ || failed_) co_return;
      if (!n) {
        // The end of the stream is handed over as zero bytes with the fin flag set; for a finished
        // message this is what leads nghttp3 to call OnEnd.
        if (n.error().Is(common::net::ErrEof)) {
          (void)nghttp3_conn_read_stream(h3_, sid, nullptr, 0, 1);
          Kick();
        } else if (auto it = streams_.find(sid); it != streams_.end()) {
          Finish(*it->second, n.error());
          Respond(sid);
        }
        co_return;
      }
      const nghttp3_ssize used =
          nghttp3_conn_read_stream(h3_, sid, reinterpret_cast<const std::uint8_t*>(buf.data()), *n, 0);
      if (used < 0) {
        CloseQuic(nghttp3_err_infer_quic_app_error_code(static_cast<int>(used)));
        co_return;
      }
      Kick();
    }
  }

  H3Stream* StreamOf(std::int64_t sid) {
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnHeader(nghttp3_conn*, std::int64_t sid, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      std::uint8_t, void* ud, void*) {
    auto* core = Of(ud);
    H3Stream* st = core->StreamOf(sid);
    if (st == nullptr) return 0;
    auto n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    std::string k(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
    // For example, ":method" with "GET" adds 7 + 3 + 32 = 42. Going over the limit returns a
    // callback failure, which makes nghttp3_conn_read_stream fail, and ReadStream then closes the
    // connection, not just this stream.
    st->header_bytes += k.size() + val.size() + 32;
    if (st->header_bytes > core->limits_.max_header_bytes) return NGHTTP3_ERR_CALLBACK_FAILURE;
    if (k == ":status") {
      st->status = std::atoi(val.c_str());
    } else if (k == ":method") {
      st->method = val;
    } else if (k == ":path") {
      st->path = val;
    } else if (k == ":authority") {
      st->authority = val;
    } else if (k == ":scheme") {
      st->scheme = val;
    } else {
      st->headers.Add(std::move(k), std::move(val));
    }
    return 0;
  }

  static int OnData(nghttp3_conn*, std::int64_t sid, const std::uint8_t* d, std::size_t n, void* ud, void*) {
    auto* core = Of(ud);
    H3Stream* st = core->StreamOf(sid);
    if (st == nullptr) return 0;
    // The sum is checked before appending, so the body never grows past the limit; with the
    // default of 16 << 20, exactly 16777216 bytes still fit. Returning 0 leaves the connection and
    // its other streams running.
    if (st->body.size() + n > core->limits_.max_body) {
      Finish(*st, Error("http3: body too large"));
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }

  static int OnEnd(nghttp3_conn*, std::int64_t sid, void* ud, void*) {
    auto* core = Of(ud);
    if (H3Stream* st = core->StreamOf(sid)) {
      // The message is complete here: a server can now answer it, while a client wakes its
      // RoundTrip without an error.
      if (core->server_) {
        core->Respond(sid);
      } else {
        Finish(*st, std::nullopt);
      }
    }
    return 0;
  }

  static int OnClose(nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    auto* core = Of(ud);
    if (H3Stream* st = core->StreamOf(sid)) {
      if (!core->server_) Finish(*st, Errorf("http3: stream closed with code 0x{:x}", code));
      // This destroys the server's H3Stream. Since nghttp3_conn_close_stream can lead here, a
      // pointer obtained from StreamOf must not be used after that call.
      if (core->server_) core->streams_.erase(sid);
    }
    return 0;
  }

  static int OnReset(nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    auto* core = Of(ud);
    if (H3Stream* st = core->StreamOf(sid)) Finish(*st, Errorf("http3: stream reset with code 0x{:x}", code));
    return 0;
  }

  static int OnStopSending(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

  // Lends nghttp3 the unsent rest of out_body without copying, so that string must not change
  // until the bytes are written and acknowledged. The result counts filled vectors, not bytes: for
  // "hello" vec[0].len is 5, out_pos becomes 5 and 1 is returned, with the EOF flag set in the
  // same call.
  static nghttp3_ssize ReadBody(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                std::uint32_t* flags, void*, void* sud) {
    auto* st = static_cast<H3Stream*>(sud);
    if (st == nullptr || veccnt == 0) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    const std::size_t left = st->out_body.size() - st->out_pos;
    if (left > 0) {
      vec[0].base = reinterpret_cast<std::uint8_t*>(st->out_body.data() + st->out_pos);
      vec[0].len = left;
      st->out_pos += left;
    }
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return left > 0 ? 1 : 0;
  }

  // Server: the handler's answer to a whole request.
  void Respond(std::int64_t sid) {
    if (!server_) return;
    H3Stream* st = StreamOf(sid);
    if (st == nullptr || st->done) return;
    st->done = true;
    if (st->error) {
      nghttp3_conn_close_stream(h3_, sid, NGHTTP3_H3_REQUEST_INCOMPLETE);
      return;
    }
    common::http::ServerRequest req;
    req.method = st->method;
    req.target = st->path;
    req.proto = "HTTP/3.0";
    for (const auto& [k, v] : st->headers.items) req.headers.emplace_back(Lower(k), v);
    // HTTP/3 clients send the host as ":authority"; handlers get it back under the header name
    // they know from HTTP/1.
    if (!st->authority.empty()) req.headers.emplace_back("host", st->authority);
    req.body = std::move(st->body);
    if (async_handler_) {
      // The answer comes later; the stream may be gone by then.
      auto answer = [self = shared_from_this(), sid, req = std::move(req)]() mutable -> Task<void> {
        auto resp = co_await self->async_handler_(std::move(req));
        self->Submit(sid, std::move(resp));
      };
      // The callable itself is passed, not the result of calling it: co_spawn keeps it alive while
      // the coroutine runs, and the captured core, ID and request live inside it. The stream is
      // not captured; Submit looks it up again by ID.
      asio::co_spawn(ex_, std::move(answer), asio::detached);
      return;
    }
    common::http::ServerResponse resp;
    if (handler_) {
      resp = handler_(req);
    } else {
      resp.status = 404;
    }
    Submit(sid, std::move(resp));
  }

  void Submit(std::int64_t sid, common::http::ServerResponse resp) {
    H3Stream* st = StreamOf(sid);
    if (st == nullptr || h3_ == nullptr || quic_->CloseError()) return;
    // Moved into the stream first, because ReadBody serves the body from there and content-length
    // is taken from it.
    st->out_body = std::move(resp.body);
    const std::string status = std::to_string(resp.status);
    const std::string length = std::to_string(st->out_body.size());
    std::vector<std::pair<std::string, std::string>> fields{{":status", status}, {"content-length", length}};
    for (const auto& [k, v] : resp.headers) fields.emplace_back(Lower(k), v);
    std::vector<nghttp3_nv> nva;
    for (const auto& [k, v] : fields) nva.push_back(Nv(k, v));
    // ReadBody receives the stream through this user data, so it must be set before the response
    // is submitted.
    nghttp3_conn_set_stream_user_data(h3_, sid, st);
    nghttp3_data_reader dr{&H3Core::ReadBody};
    if (nghttp3_conn_submit_response(h3_, sid, nva.data(), nva.size(), st->out_body.empty() ? nullptr : &dr) != 0)
      nghttp3_conn_close_stream(h3_, sid, NGHTTP3_H3_INTERNAL_ERROR);
    Kick();
  }

  // Owns the peer's unidirectional streams for as long as the core lives, as their readers hold
  // bare pointers.
  std::map<std::int64_t, StreamPtr> peer_uni_;
};

class ClientConnImpl {
 public:
  std::shared_ptr<H3Core> core;
};

// Only builds the objects. nghttp3 is started and the control and QPACK streams are opened by the
// first RoundTrip, which runs on the executor it needs.
Result<std::shared_ptr<ClientConn>> ClientConn::New(ConnectionPtr conn, Limits limits) {
  auto impl = std::make_shared<ClientConnImpl>();
  impl->core = std::make_shared<H3Core>(std::move(conn), limits, false);
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(impl)));
}

ClientConn::~ClientConn() = default;

Task<Result<common::http::Response>> ClientConn::RoundTrip(Request request) {
  auto core = impl_->core;
  if (!core->h3_) {
    auto ex = co_await asio::this_coro::executor;
    if (auto r = core->Start(ex, nullptr); !r) co_return Fail(r.error());
    if (auto r = co_await core->OpenUni(); !r) co_return Fail(r.error());
  }
  if (auto e = core->quic_->CloseError()) co_return Fail(*e);
  co_return co_await core->RoundTrip(std::move(request));
}

// failed_ is set as soon as an HTTP/3 error or the end of stream acceptance is seen, so the second
// test also rejects a connection whose QUIC layer reports no close error yet.
bool ClientConn::Usable() const { return !impl_->core->quic_->CloseError() && !impl_->core->failed_; }

Result<void> ClientConn::Close() { return impl_->core->quic_->CloseWithError(NGHTTP3_H3_NO_ERROR, ""); }

ConnectionPtr ClientConn::Quic() const { return impl_->core->quic_; }

// Sets the core up in the required order, Start and then OpenUni, and accepts requests until that
// fails. It then waits for the connection to be done, which is why `conn` is copied into the core
// and not moved.
Task<void> ServeConn(ConnectionPtr conn, common::http::Handler handler, Limits limits) {
  auto core = std::make_shared<H3Core>(conn, limits, true);
  auto ex = co_await asio::this_coro::executor;
  if (auto r = core->Start(ex, std::move(handler)); !r) {
    log::Debugln("[HTTP3] {}", r.error());
    co_return;
  }
  if (auto r = co_await core->OpenUni(); !r) {
    log::Debugln("[HTTP3] {}", r.error());
    co_return;
  }
  co_await core->AcceptRequests();
  (void)co_await conn->Done();
}

Task<void> ServeConnAsync(ConnectionPtr conn, AsyncHandler handler, Limits limits) {
  auto core = std::make_shared<H3Core>(conn, limits, true);
  // Set before any request is accepted; the synchronous handler passed to Start stays null.
  core->async_handler_ = std::move(handler);
  auto ex = co_await asio::this_coro::executor;
  if (auto r = core->Start(ex, nullptr); !r) {
    log::Debugln("[HTTP3] {}", r.error());
    co_return;
  }
  if (auto r = co_await core->OpenUni(); !r) {
    log::Debugln("[HTTP3] {}", r.error());
    co_return;
  }
  co_await core->AcceptRequests();
  (void)co_await conn->Done();
}

}  // namespace zentra::transport::quic::http3
