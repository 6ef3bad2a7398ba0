/*
 * Answers HTTP/3 requests either with files read beneath a folder or by relaying them to an HTTP
 * server, as one masquerade URL decides. NewMasquerade parses that URL and picks a factory, and
 * the factory returns a handler that owns its root or target. Files are read synchronously and
 * whole into the reply, while the proxy path is a coroutine that dials a new connection for each
 * request. Refused files and failed exchanges come back as plain-text status replies, not as
 * errors to the caller.
 */
#include "listener/hysteria2/masquerade.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/http/http.h"
#include "component/dialer/dialer.h"
#include "component/tls/conn.h"
#include "context/context.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::hysteria2 {

namespace http = common::http;
namespace net = common::net;
using transport::quic::http3::AsyncHandler;

namespace {

// Largest file served, since a reply holds the whole body in memory: 16 << 20 is 16777216 bytes. A
// file of exactly that size is sent; one byte more gives 404.
constexpr std::size_t kMasqueradeMaxFile = 16 << 20;

http::ServerResponse MasqueradeStatus(int code) {
  http::ServerResponse r;
  r.status = code;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::to_string(code) + " " + std::string(http::ReasonPhrase(code)) + "\n";
  return r;
}

// Closes a descriptor at scope end.
struct MasqueradeFd {
  // Negative means nothing to close, so a failed open can be wrapped before it is checked.
  int fd = -1;
  ~MasqueradeFd() {
    if (fd >= 0) ::close(fd);
  }
};

http::ServerResponse ServeFile(const std::string& root, const http::ServerRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return MasqueradeStatus(405);
  // Without a '?' find returns npos and substr keeps the whole target. Leading slashes go next,
  // because RESOLVE_BENEATH refuses an absolute path.
  std::string rel = req.target.substr(0, req.target.find('?'));
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  MasqueradeFd dir{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return MasqueradeStatus(404);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel checks each step of the lookup during the open itself, so no path can change
  // between a check and its use.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  MasqueradeFd f{static_cast<int>(::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how))};
  if (f.fd < 0) return MasqueradeStatus(404);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return MasqueradeStatus(404);
  // A folder can be opened read-only too, so the type is taken from the open descriptor. "/docs"
  // comes back here as "/docs/", which then opens docs/index.html.
  if (S_ISDIR(st.st_mode)) {
    // A folder: its index, beneath the root as well.
    http::ServerRequest again = req;
    again.target = "/" + rel + "/";
    return ServeFile(root, again);
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMasqueradeMaxFile) return MasqueradeStatus(404);
  http::ServerResponse r;
  r.body.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // One read may return less than asked. The loop ends early if the file shrank after fstat, and
  // the resize then cuts the unread tail.
  while (have < r.body.size()) {
    const auto n = ::read(f.fd, r.body.data() + have, r.body.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  r.body.resize(have);
  if (req.method == "HEAD") r.body.clear();
  return r;
}

// Joins a base path and a request path with one slash between them.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "/" : std::string(b);
  if (b.empty()) return std::string(a);
  const bool as = a.back() == '/', bs = b.front() == '/';
  // Examples: "/base/" and "/a" give "/base/a", and so do "/base" and "a". Two empty paths give
  // "/".
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

Task<http::ServerResponse> Proxy(const http::Url& target, http::ServerRequest req) {
  const auto q = req.target.find('?');
  const std::string path = req.target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  http::RequestHead head;
  head.method = req.method;
  head.target = JoinPath(target.path, path);
  std::string joined = target.query;
  // The target's own query comes first: "a=1" in the URL and "b=2" in the request give "a=1&b=2".
  if (!query.empty()) joined = joined.empty() ? query : joined + "&" + query;
  if (!joined.empty()) head.target += "?" + joined;
  std::string host;
  for (const auto& [k, v] : req.headers) {
    if (k == "host") {
      host = v;
      continue;
    }
    // These fields describe the client's own connection and body framing, so they must not be
    // carried to another connection.
    if (k == "connection" || k == "content-length" || k == "transfer-encoding") continue;
    head.headers.Add(k, v);
  }
  head.headers.Set("Host", host.empty() ? target.Authority() : host);
  head.headers.Set("Connection", "close");
  auto ex = co_await asio::this_coro::executor;
  // The ten seconds cover dialing alone; once connected, the 30-second deadline set below takes
  // over.
  auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), std::chrono::seconds(10));
  auto c = co_await component::dialer::DialContext(ctx, "tcp", target.HostPort(), {});
  cancel();
  if (!c) co_return MasqueradeStatus(502);
  net::ConnPtr conn = std::move(*c);
  if (target.scheme == "https") {
    component::tls::Config tls;
    tls.server_name = target.host;
    // Only HTTP/1.1 is offered, so that the server cannot choose HTTP/2 for the exchange below.
    tls.next_protos = {"http/1.1"};
    conn = component::tls::Client(std::move(conn), tls);
  }
  (void)conn->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
  http::Client client(*conn);
  auto resp = co_await client.Exchange(head, req.body);
  (void)conn->Close();
  if (!resp) co_return MasqueradeStatus(502);
  http::ServerResponse out;
  out.status = resp->head.code;
  for (const auto& [k, v] : resp->head.headers.items) {
    // Despite its name this holds the canonical form, such as "Content-Length", which is why the
    // comparisons are capitalised.
    const std::string lower = common::http::CanonicalHeaderKey(k);
    if (lower == "Connection" || lower == "Transfer-Encoding" || lower == "Content-Length" || lower == "Keep-Alive")
      continue;
    out.headers.emplace_back(k, v);
  }
  out.body = std::move(resp->body);
  co_return out;
}

}  // namespace

AsyncHandler NewFileServer(std::string root) {
  return [root = std::move(root)](http::ServerRequest req) -> Task<http::ServerResponse> {
    co_return ServeFile(root, req);
  };
}

AsyncHandler NewReverseProxy(http::Url target) {
  return [target = std::move(target)](http::ServerRequest req) -> Task<http::ServerResponse> {
    // The coroutine reads `target` through the closure, so the handler object must outlive every
    // call still running.
    co_return co_await Proxy(target, std::move(req));
  };
}

Result<AsyncHandler> NewMasquerade(const std::string& text) {
  if (text.empty()) return AsyncHandler{};
  auto u = http::ParseUrl(text);
  if (!u) return Fail(Error("parse masquerade URL: " + u.error().Text()));
  if (u->scheme == "file") return NewFileServer(u->path);
  if (u->scheme == "http" || u->scheme == "https") return NewReverseProxy(std::move(*u));
  return Fail(Error("unknown masquerade URL scheme: " + u->scheme));
}

}  // namespace zentra::listener::hysteria2
