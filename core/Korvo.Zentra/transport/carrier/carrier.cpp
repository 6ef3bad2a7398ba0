/*
 * Looks up a network name in a fixed table and hands the connection to that entry's client or
 * server coroutine, which gives back a wrapped connection or an error. Ownership of the connection
 * moves into each step, so a step that fails before passing it on has to close it itself. Several
 * client halves first run the shared TLS step and then put their own layer on its result.
 */
#include "transport/carrier/carrier.h"

#include <cstring>
#include <map>

#include "common/http/http.h"
#include "common/net/buffered_conn.h"
#include "common/net/ctxguard/context_conn.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::carrier {
namespace {

namespace http = common::http;

// TLS on `conn` when the settings ask for it.
Task<Result<net::ConnPtr>> TLSStep(const context::Context& ctx, net::ConnPtr conn,
                                   const std::optional<stream_tls::TLSConfig>& tls) {
  // Without settings the connection passes through unchanged, so callers can chain this step
  // unconditionally.
  if (!tls) co_return conn;
  co_return co_await stream_tls::StreamTLSConn(ctx, std::move(conn), *tls);
}

Task<Result<net::ConnPtr>> TLSClient(const context::Context& ctx, net::ConnPtr conn, ClientSettings& s) {
  co_return co_await TLSStep(ctx, std::move(conn), s.TLS);
}

Task<Result<net::ConnPtr>> TLSServer(const context::Context& ctx, net::ConnPtr conn, const ServerSettings& s) {
  if (!s.TLS) co_return conn;
  co_return co_await stream_tls::FinishHandshake(ctx, component::tls::Server(std::move(conn), *s.TLS));
}

// The shared TLS step is skipped here: s.TLS is not read, and TLS for this network belongs to
// s.WS.
Task<Result<net::ConnPtr>> WSClient(const context::Context& ctx, net::ConnPtr conn, ClientSettings& s) {
  co_return co_await ws::StreamWebsocketConn(ctx, std::move(conn), s.WS);
}

// Reads the upgrade request, checks its path and answers it; bytes the client
// sent after the head stay in front of the stream.
Task<Result<net::ConnPtr>> WSServer(const context::Context& ctx, net::ConnPtr conn, const ServerSettings& s) {
  http::Reader reader(*conn);
  // Failures are collected here instead of returned at once, so that guard.Done is awaited on each
  // path and the connection is closed in one place below.
  std::optional<Error> err;
  http::RequestHead request;
  {
    auto guard = co_await net::SetupContextForConn(ctx, *conn);
    auto head = co_await reader.ReadHead();
    if (!head) {
      err = head.error();
    } else if (auto parsed = http::ParseRequestHead(*head); !parsed) {
      err = parsed.error();
    } else {
      request = std::move(*parsed);
    }
    // Done receives the address of err, so err is judged only after this call.
    co_await guard.Done(&err);
  }
  // The target is meaningful only once the head has parsed, hence the test of err first.
  if (!err && !PathMatches(s.Path, request.target)) {
    err = Errorf("unexpected websocket path {}", request.target);
    // Content-Length 19 counts the 18 characters of the body text plus its newline; change both
    // together.
    constexpr std::string_view kNotFound =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
        "404 page not found\n";
    (void)co_await http::WriteAll(*conn, kNotFound);
  }
  if (err) {
    (void)conn->Close();
    co_return Fail(*err);
  }
  // The reader has already taken these bytes off the connection, so a later read from it would
  // miss them.
  if (auto ahead = reader.TakeAhead(); !ahead.empty()) {
    std::vector<std::byte> bytes(ahead.size());
    std::memcpy(bytes.data(), ahead.data(), ahead.size());
    conn = std::make_unique<net::CachedConn>(std::move(conn), std::move(bytes));
  }
  // The head is consumed by now, so the parsed request is handed on instead of being read again.
  co_return co_await ws::StreamUpgradedWebsocketConn(request, std::move(conn));
}

// HTTP/2 always runs over TLS that offers only "h2" when TLS is asked for.
Task<Result<net::ConnPtr>> H2Client(const context::Context& ctx, net::ConnPtr conn, ClientSettings& s) {
  // Works on a copy, because s belongs to the caller and its protocol list must stay as it was.
  std::optional<stream_tls::TLSConfig> tls = s.TLS;
  if (tls) tls->NextProtos = {"h2"};
  auto t = co_await TLSStep(ctx, std::move(conn), tls);
  if (!t) co_return Fail(t.error());
  co_return co_await h2::StreamH2Conn(ctx, std::move(*t), s.H2);
}

// The call opens in the background: TLS and HTTP/2 failures show at the first
// read or write.
Task<Result<net::ConnPtr>> GrpcClient(const context::Context&, net::ConnPtr conn, ClientSettings& s) {
  co_return co_await gun::StreamGunWithConn(std::move(conn), s.GunTLS, s.Gun, s.GunECH, s.GunReality);
}

Task<Result<net::ConnPtr>> HTTPClient(const context::Context& ctx, net::ConnPtr conn, ClientSettings& s) {
  auto t = co_await TLSStep(ctx, std::move(conn), s.TLS);
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(std::make_unique<http_obfs::HttpConn>(std::move(*t), s.HTTP));
}

// The transparent std::less<> lets find take a string_view without building a string, and the
// map's ordering is what sorts the result of Networks.
const std::map<std::string, Carrier, std::less<>>& Carriers() {
  static const std::map<std::string, Carrier, std::less<>> carriers{
      {"tls", {TLSClient, TLSServer}},
      {"ws", {WSClient, WSServer}},
      {"h2", {H2Client, nullptr}},
      {"grpc", {GrpcClient, nullptr}},
      {"http", {HTTPClient, nullptr}},
  };
  return carriers;
}

}  // namespace

bool PathMatches(std::string_view pattern, std::string_view target) {
  if (pattern.empty()) return true;
  // Without a '?' find gives npos, and substr then keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  // "/a/" accepts "/a/" and "/a/b" but not "/a", while "/a" accepts "/a" and "/a?x=1" but not
  // "/a/b".
  return pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
}

const Carrier* Find(std::string_view network) {
  const auto& all = Carriers();
  auto it = all.find(network);
  // The pointer refers into the static table, which is not changed after it is built, so callers
  // may keep it but must not free it.
  return it == all.end() ? nullptr : &it->second;
}

std::vector<std::string> Networks() {
  std::vector<std::string> out;
  for (const auto& [name, _] : Carriers()) out.push_back(name);
  return out;
}

Task<Result<net::ConnPtr>> Client(std::string_view network, const context::Context& ctx, net::ConnPtr conn,
                                  ClientSettings& settings) {
  const Carrier* c = Find(network);
  if (c == nullptr) {
    (void)conn->Close();
    co_return Fail(Errorf("unknown carrier network: {}", network));
  }
  // ctx and settings travel by reference, so both must outlive the awaited task.
  co_return co_await c->client(ctx, std::move(conn), settings);
}

Task<Result<net::ConnPtr>> Server(std::string_view network, const context::Context& ctx, net::ConnPtr conn,
                                  const ServerSettings& settings) {
  const Carrier* c = Find(network);
  // An unknown name and a client-only network such as "grpc" end in the same error. The second
  // test matters because calling an empty std::function throws.
  if (c == nullptr || !c->server) {
    (void)conn->Close();
    co_return Fail(Errorf("{} carrier has no server side", network));
  }
  co_return co_await c->server(ctx, std::move(conn), settings);
}

}  // namespace zentra::transport::carrier
